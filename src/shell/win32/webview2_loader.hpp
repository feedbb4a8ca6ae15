// WebView2Loader.dll, the SDK's own loader, taken at run time from the program's folder
// only (MinGW has no import library for it, and a copy found elsewhere on the search path
// must never be loaded in its place).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "WebView2.h"
#include "platform/expected.hpp"

namespace tavrisol::shell::win32 {

inline constexpr wchar_t kWebView2LoaderName[] = L"WebView2Loader.dll";

// CreateCoreWebView2EnvironmentWithOptions: the environment-creating function. The host
// gets it from the loader, its tests give it a fake.
using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed);

// The environment-creating function of `folder`\WebView2Loader.dll; the reason when the
// file is missing, cannot be loaded or lacks the function. The module stays loaded.
Expected<CreateEnvironmentFunction, std::string> load_webview2_loader(
    const std::filesystem::path& folder);

// The folder of the running program.
std::filesystem::path program_folder();

}  // namespace tavrisol::shell::win32
