/*
 * Finds the folder of the running executable, and separately takes the environment-creating
 * function out of the loader DLL in whatever folder the caller passes. Both report failure by
 * value: the lookup with an empty path, the loading with a text that starts with the DLL's path.
 */
#include "webview2_loader.hpp"

#include <vector>

#include "platform/os_error.hpp"
#include "wide_text.hpp"

namespace tavrisol::shell::win32 {

Expected<CreateEnvironmentFunction, std::string> load_webview2_loader(
    const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kWebView2LoaderName;
  // A full path is loaded from there or not at all; its own imports come from its folder
  // and the system folder only.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    return unexpected(platform::narrow(path.native()) + ": " + platform::last_os_error().text());
  }
  auto* function = GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions");
  if (!function) {
    FreeLibrary(module);
    return unexpected(platform::narrow(path.native()) +
                      " has no CreateCoreWebView2EnvironmentWithOptions");
  }
  return reinterpret_cast<CreateEnvironmentFunction>(reinterpret_cast<void*>(function));
}

std::filesystem::path program_folder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A truncated name reports the whole buffer size, so only a smaller length is a complete path.
    // Otherwise the buffer doubles: 260 characters at first, 33280 on the eighth try.
    if (length < buffer.size()) {
      return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace tavrisol::shell::win32
