# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread model, so that
# std::thread and std::mutex exist). Programs are linked statically: they need no MinGW
# runtime DLLs beside them, which keeps them runnable under Wine and on a bare Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVRISOL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVRISOL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRISOL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRISOL_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TAVRISOL_MINGW_TRIPLET}-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${TAVRISOL_MINGW_TRIPLET}-ranlib CACHE FILEPATH "" FORCE)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVRISOL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Unicode Win32 API throughout; no min/max macros from <windows.h>.
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN")
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN")

# The header-only libraries (standalone asio, nlohmann-json) come from the build machine's
# /usr/include, which must never be on the cross compiler's include path as a whole (it
# holds glibc's headers). They are reached through a folder that holds only them.
set(TAVRISOL_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
if(NOT EXISTS "${TAVRISOL_HOST_HEADERS}/include/asio.hpp")
  file(MAKE_DIRECTORY "${TAVRISOL_HOST_HEADERS}/include")
  foreach(entry asio asio.hpp nlohmann)
    if(EXISTS "/usr/include/${entry}")
      file(CREATE_LINK "/usr/include/${entry}" "${TAVRISOL_HOST_HEADERS}/include/${entry}" SYMBOLIC)
    endif()
  endforeach()
  file(WRITE "${TAVRISOL_HOST_HEADERS}/nlohmann_jsonConfig.cmake"
    "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
    "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
    "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
    "    INTERFACE_INCLUDE_DIRECTORIES \"${TAVRISOL_HOST_HEADERS}/include\")\n"
    "endif()\n"
    "set(nlohmann_json_FOUND TRUE)\n")
  file(WRITE "${TAVRISOL_HOST_HEADERS}/nlohmann_jsonConfigVersion.cmake"
    "set(PACKAGE_VERSION 3.11.2)\n"
    "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
    "if(PACKAGE_FIND_VERSION_MAJOR AND NOT PACKAGE_FIND_VERSION_MAJOR EQUAL 3)\n"
    "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
    "endif()\n")
endif()
set(ASIO_INCLUDE_DIR "${TAVRISOL_HOST_HEADERS}/include" CACHE PATH "Standalone asio headers")
set(nlohmann_json_DIR "${TAVRISOL_HOST_HEADERS}" CACHE PATH "nlohmann-json package folder")
