# Fails when a source file outside platform/ includes a header of the operating system.
# Run as: cmake -DROOT=<source folder> -P check_system_headers.cmake
# Every folder counts, tests included: tests reach the system through the platform layer and
# its testing library like the rest of the code.
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
set(pattern "#[ \t]*include[ \t]*<(unistd\\.h|sys/[^>]*|signal\\.h|csignal|fcntl\\.h|pthread\\.h|dlfcn\\.h|poll\\.h|ucontext\\.h|spawn\\.h|dirent\\.h|pwd\\.h|grp\\.h|termios\\.h|linux/[^>]*|netinet/[^>]*|arpa/[^>]*|netdb\\.h|fontconfig/[^>]*)>")
file(GLOB top RELATIVE ${ROOT} ${ROOT}/*)
set(offenders "")
foreach(dir IN LISTS top)
  if(NOT IS_DIRECTORY ${ROOT}/${dir} OR dir STREQUAL "platform" OR dir MATCHES "^(build|\\.)")
    continue()
  endif()
  file(GLOB_RECURSE files ${ROOT}/${dir}/*.c ${ROOT}/${dir}/*.cc ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h
       ${ROOT}/${dir}/*.hpp)
  # Outside code unpacked by ./dev setup (whisper.cpp's sources) is not ours to check.
  list(FILTER files EXCLUDE REGEX "/tools/node_modules/")
  foreach(f IN LISTS files)
    file(STRINGS ${f} hits REGEX "${pattern}")
    if(hits)
      file(RELATIVE_PATH rel ${ROOT} ${f})
      foreach(h IN LISTS hits)
        string(STRIP "${h}" h)
        list(APPEND offenders "${rel}: ${h}")
      endforeach()
    endif()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "operating-system headers belong in platform/ only:\n  ${text}")
endif()
message(STATUS "no operating-system header outside platform/")
