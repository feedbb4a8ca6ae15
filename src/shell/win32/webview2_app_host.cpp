// The program's web view host: WebView2 through the loader beside the program, the
// embedded interface, the per-user data folder.
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>

#include "platform/app_paths.hpp"
#include "webview2_host.hpp"
#include "wide_text.hpp"

namespace tavrisol::shell::win32 {

namespace {

// %LOCALAPPDATA%\app.tavrisol.vpn\webview: the web view's data (local storage...) per
// user, never beside the program (Program Files is read-only).
std::wstring user_data_folder() {
  PWSTR base = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base)) && base) {
    out = std::wstring(base) + L"\\" + platform::widen(platform::kAppIdentifier) + L"\\webview";
  }
  if (base) CoTaskMemFree(base);
  return out;
}

}  // namespace

std::unique_ptr<WebViewHost> make_web_view_host(BridgeHandlers handlers,
                                                std::function<void(const std::string&)> fatal) {
  WebView2HostConfig config;
  if (auto loader = load_webview2_loader(program_folder())) {
    config.create_environment = *loader;
  } else {
    std::fprintf(stderr, "[WebView2] %s\n", loader.error().c_str());
  }
  config.assets = embedded_assets();
  config.user_data_folder = user_data_folder();
  config.handlers = std::move(handlers);
  config.fatal = std::move(fatal);
#ifndef NDEBUG
  config.developer_features = true;
#endif
  return std::make_unique<WebView2Host>(std::move(config));
}

bool web_view_available() { return true; }

}  // namespace tavrisol::shell::win32
