# The WebView2 SDK: the NuGet package Microsoft.Web.WebView2 at a pinned version, restored by
# `dotnet restore` into the build tree at configure time (never into the sources). Sets
# WEBVIEW2_SDK_DIR to the package's build/native folder when it is there; a folder given by
# hand (-DWEBVIEW2_SDK_DIR=...) is used as it is. Without dotnet the build says so and has no
# web view.
set(TAVRISOL_WEBVIEW2_VERSION 1.0.4314.35)
set(WEBVIEW2_SDK_DIR "" CACHE PATH
    "Folder of the WebView2 SDK (the Microsoft.Web.WebView2 package's build/native); restored by the build when empty")

if(NOT WEBVIEW2_SDK_DIR)
  set(restore_dir "${CMAKE_BINARY_DIR}/webview2-sdk")
  set(restored "${restore_dir}/packages/microsoft.web.webview2/${TAVRISOL_WEBVIEW2_VERSION}/build/native")
  if(NOT EXISTS "${restored}/include/WebView2.h")
    find_program(TAVRISOL_DOTNET dotnet)
    if(TAVRISOL_DOTNET)
      message(STATUS "Restoring Microsoft.Web.WebView2 ${TAVRISOL_WEBVIEW2_VERSION} (dotnet restore)")
      configure_file("${CMAKE_CURRENT_LIST_DIR}/webview2_sdk.csproj.in"
                     "${restore_dir}/webview2-sdk.csproj" @ONLY)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
                DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
                "${TAVRISOL_DOTNET}" restore webview2-sdk.csproj --packages packages
        WORKING_DIRECTORY "${restore_dir}"
        RESULT_VARIABLE restore_result OUTPUT_VARIABLE restore_output ERROR_VARIABLE restore_output)
      if(NOT restore_result EQUAL 0)
        message(WARNING "dotnet restore of Microsoft.Web.WebView2 failed (${restore_result}):\n${restore_output}")
      endif()
    else()
      message(WARNING "dotnet was not found: the WebView2 SDK cannot be restored. This build's "
                      "tavrisol.exe shows a message in place of the interface. Install the .NET "
                      "SDK (dotnet) or set WEBVIEW2_SDK_DIR to the SDK's build/native folder.")
    endif()
  endif()
  if(EXISTS "${restored}/include/WebView2.h")
    set(WEBVIEW2_SDK_DIR "${restored}")
  endif()
endif()

if(WEBVIEW2_SDK_DIR AND NOT EXISTS "${WEBVIEW2_SDK_DIR}/include/WebView2.h")
  message(WARNING "WEBVIEW2_SDK_DIR (${WEBVIEW2_SDK_DIR}) has no include/WebView2.h: no web view")
  set(WEBVIEW2_SDK_DIR "")
endif()

if(WEBVIEW2_SDK_DIR)
  # MinGW names the header the SDK includes as EventToken.h in lower case.
  set(TAVRISOL_WEBVIEW2_COMPAT_DIR "${CMAKE_BINARY_DIR}/webview2-compat")
  file(WRITE "${TAVRISOL_WEBVIEW2_COMPAT_DIR}/EventToken.h" "#include <eventtoken.h>\n")
  # The runtime version this SDK targets, from the header of the SDK's own options class.
  file(STRINGS "${WEBVIEW2_SDK_DIR}/include/WebView2EnvironmentOptions.h" target_line
       REGEX "#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
  string(REGEX MATCH "L\"[0-9.]+\"" TAVRISOL_WEBVIEW2_TARGET_VERSION "${target_line}")
  if(NOT TAVRISOL_WEBVIEW2_TARGET_VERSION)
    message(FATAL_ERROR "No CORE_WEBVIEW_TARGET_PRODUCT_VERSION in ${WEBVIEW2_SDK_DIR}/include/WebView2EnvironmentOptions.h")
  endif()
  get_filename_component(TAVRISOL_WEBVIEW2_PACKAGE_DIR "${WEBVIEW2_SDK_DIR}/../.." ABSOLUTE)
  # For the tests' folder, which generates its stand-ins from the header.
  set_property(GLOBAL PROPERTY TAVRISOL_WEBVIEW2_SDK_DIR "${WEBVIEW2_SDK_DIR}")
  add_library(tavrisol_webview2_sdk INTERFACE)
  target_include_directories(tavrisol_webview2_sdk SYSTEM INTERFACE
                             "${WEBVIEW2_SDK_DIR}/include" "${TAVRISOL_WEBVIEW2_COMPAT_DIR}")
endif()
