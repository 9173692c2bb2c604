# The render package draws through our MuPDF layer and reads Unicode properties from ICU.
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
target_link_libraries(tarvel_render PUBLIC quilo_platform_mupdf quilo_base PRIVATE ICU::uc PkgConfig::FREETYPE)

# The tool's `text` subcommand needs this package; the tool folder is added after this file.
function(tarvel_render_link_tool)
  if(TARGET tarvel_tool)
    target_link_libraries(tarvel_tool PRIVATE tarvel_render)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL tarvel_render_link_tool)
