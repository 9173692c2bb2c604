# Shared helpers for the project's targets.

function(quilo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(QUILO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# quilo_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public headers live in include/ beside its CMakeLists.txt. A
# library quilo_<x> lives in libs/<x> (a platform layer quilo_platform_<x> in platform/<x>)
# with its headers in include/quilo/<x>/ (docs/architecture.md, "How a library is laid out").
function(quilo_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QUILO_LIBRARIES ${name})
  if(name MATCHES "^quilo_(platform_)?(.+)$")
    # A library of a folder may carry a suffix (quilo_net_testing in libs/net); the Linux
    # platform layer, the system itself, keeps its headers in include/quilo/platform/.
    set(short ${CMAKE_MATCH_2})
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(headers ${folder})
    if(CMAKE_MATCH_1 AND folder STREQUAL "linux")
      set(headers platform)
    endif()
    if(NOT (short STREQUAL folder OR short MATCHES "^${folder}_")
       OR NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/quilo/${headers})
      message(FATAL_ERROR "${name} must live in a folder named ${folder} with its headers in "
        "include/quilo/${headers}/ (docs/architecture.md)")
    endif()
  endif()
  if(NOT Q_SOURCES)
    # A library whose sources are still to come: headers only for now.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  quilo_warnings(${name})
endfunction()

# quilo_test(NAME SOURCES ... [DEPS ...])
# A GoogleTest executable registered with CTest. Tests find their fixtures through
# QUILO_TEST_DATA (the tests/data folder beside the test sources) and may write below
# QUILO_TEST_TMP; headers shared by a library's tests live in its tests/support folder.
function(quilo_test name)
  if(NOT QUILO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT Q_SOURCES)
    return()
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
  endif()
  target_compile_definitions(${name} PRIVATE
    QUILO_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    QUILO_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp")
  quilo_warnings(${name})
  # A suite named ...Child runs only inside a child process that one of the other tests starts
  # with its own environment; on its own it has nothing to check, so CTest does not list it.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
    TEST_FILTER "-*Child.*"
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# quilo_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark executable, built with QUILO_BUILD_BENCH.
function(quilo_bench name)
  if(NOT QUILO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} benchmark::benchmark)
  quilo_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY QUILO_BENCHES ${name})
endfunction()

# quilo_fuzzer(NAME SOURCES ... [DEPS ...]): a libFuzzer executable, built with QUILO_BUILD_FUZZ.
function(quilo_fuzzer name)
  if(NOT QUILO_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${Q_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUILO_FUZZERS ${name})
endfunction()

# Writes FILE with each library's direct link dependencies on the project's own libraries,
# one line per library: "name: dep dep ...". Run once every target exists.
function(quilo_write_library_dependencies file)
  get_property(libraries GLOBAL PROPERTY QUILO_LIBRARIES)
  set(text "")
  foreach(library IN LISTS libraries)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${library} LINK_LIBRARIES)
    endif()
    set(deps "")
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link IN_LIST libraries AND NOT link IN_LIST deps)
        list(APPEND deps ${link})
      endif()
    endforeach()
    list(JOIN deps " " deps)
    string(APPEND text "${library}: ${deps}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
