# GIO, for the desktop's proxy settings (GSettings).
find_package(PkgConfig REQUIRED)
pkg_check_modules(TAVRISOL_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(tavrisol_platform PRIVATE PkgConfig::TAVRISOL_GIO)
