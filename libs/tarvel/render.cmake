# The render package draws through our MuPDF layer; Unicode properties come from quilo_base.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
target_link_libraries(tarvel_render PUBLIC quilo_platform_mupdf quilo_base PRIVATE PkgConfig::FREETYPE)

# The tool's `text` subcommand needs this package; the tool folder is added after this file.
function(tarvel_render_link_tool)
  if(TARGET tarvel_tool)
    target_link_libraries(tarvel_tool PRIVATE tarvel_render)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL tarvel_render_link_tool)
