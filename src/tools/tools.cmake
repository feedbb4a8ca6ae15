# The asset embedder: compresses the interface's built files into a generated table.
# The Linux shell's build runs it; the Windows cross build does not use it.
if(WIN32)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(TAVRISOL_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::TAVRISOL_BROTLIENC)
