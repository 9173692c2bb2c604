# The PDF engine layer over the engine library that the program loads at run time
# (platform/pdfium builds Quilo's own, libpdfium.so in the engine folder `pdfium` beside the
# programs), the PDF page thread, and page images for models. Image codecs: libpng, libjpeg,
# libwebp.
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(JPEG REQUIRED)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)

target_sources(quilo_ingest PRIVATE
  src/pdf/figure_cover.cpp
  src/pdf/figures_files.cpp
  src/pdf/figures_page.cpp
  src/pdf/office_steps.cpp
  src/pdf/image.cpp
  src/pdf/pdfium.cpp
  src/pdf/page_images.cpp
  src/pdf/page_thread.cpp
  src/pdf/text_layer.cpp
  src/pdf/page_lines.cpp
  src/pdf/text_rules.cpp
  src/pdf/layout.cpp
  src/pdf/reading_step.cpp
  src/pdf/extract_tool.cpp
  src/pdf/previews.cpp)
target_link_libraries(quilo_ingest
  PUBLIC quilo_pdfium_api quilo_platform_linux
  PRIVATE PNG::PNG JPEG::JPEG PkgConfig::WEBP)

if(QUILO_BUILD_TESTS)
  # An engine library that lacks one function, for the loader's refusal.
  add_library(quilo_pdfium_stub_engine MODULE tests/pdf/stub_engine.cpp)
  target_link_libraries(quilo_pdfium_stub_engine PRIVATE quilo_pdfium_api)
  set_target_properties(quilo_pdfium_stub_engine PROPERTIES
    OUTPUT_NAME pdfium PREFIX lib SUFFIX .so
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stub-engine)
endif()

quilo_test(quilo_ingest_pdf_tests SOURCES
  tests/pdf/engine_test.cpp
  tests/pdf/figures_test.cpp
  tests/pdf/hostile_test.cpp
  tests/pdf/image_test.cpp
  tests/pdf/loader_test.cpp
  tests/pdf/office_steps_test.cpp
  tests/pdf/objects_test.cpp
  tests/pdf/page_images_test.cpp
  tests/pdf/page_thread_test.cpp
  tests/pdf/pdf_builder.cpp
  tests/pdf/text_test.cpp
  tests/pdf/tools.cpp
  tests/pdf/text_layer_test.cpp
  tests/pdf/page_lines_test.cpp
  tests/pdf/text_rules_test.cpp
  tests/pdf/layout_test.cpp
  tests/pdf/reading_step_test.cpp
  DEPS quilo_ingest quilo_platform_linux_testing ZLIB::ZLIB PkgConfig::WEBP)
if(TARGET quilo_ingest_pdf_tests)
  target_include_directories(quilo_ingest_pdf_tests PRIVATE tests/pdf tests/support)
  target_compile_definitions(quilo_ingest_pdf_tests PRIVATE
    QUILO_PDFIUM_ENGINE_DIR="$<TARGET_FILE_DIR:quilo_pdfium_engine>"
    QUILO_PDFIUM_STUB_DIR="$<TARGET_FILE_DIR:quilo_pdfium_stub_engine>")
  add_dependencies(quilo_ingest_pdf_tests quilo_pdfium_engine quilo_pdfium_stub_engine)
endif()
