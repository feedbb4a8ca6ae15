# tavrisol-helper.exe: the LocalSystem service (the service manager's entry, the pipe, the
# caller's token, tun2socks, the system folder's tools and the filters).
add_library(tavrisol_helper_windows STATIC ${CMAKE_CURRENT_LIST_DIR}/helper_pipe.cpp
            ${CMAKE_CURRENT_LIST_DIR}/windows_system.cpp)
target_link_libraries(tavrisol_helper_windows PUBLIC tavrisol_helper_core advapi32 ws2_32 shell32 ole32)

add_executable(tavrisol-helper ${CMAKE_CURRENT_LIST_DIR}/helper_main.cpp)
target_compile_options(tavrisol-helper PRIVATE -municode)
target_link_options(tavrisol-helper PRIVATE -municode)
target_link_libraries(tavrisol-helper PRIVATE tavrisol_helper_windows)
