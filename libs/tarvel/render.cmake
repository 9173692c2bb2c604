# The render package draws through our MuPDF layer and reads Unicode properties from ICU.
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
target_link_libraries(tarvel_render PUBLIC quilo_platform_mupdf quilo_base PRIVATE ICU::uc PkgConfig::FREETYPE)
