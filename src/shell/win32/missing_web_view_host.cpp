// The web view host of a build made without the WebView2 SDK: it creates nothing and says
// why, so the program shows that text instead of the interface.
#include "web_view_host.hpp"

namespace tavrisol::shell::win32 {
namespace {

class MissingWebViewHost final : public WebViewHost {
 public:
  Expected<void, std::string> attach(HWND) override {
    return unexpected(std::string(
        "The WebView2 SDK is needed for the complete Windows app. This build of Tavrisol was "
        "made without it, so it cannot show its interface: build it again with "
        "WEBVIEW2_SDK_DIR set to the WebView2 SDK folder."));
  }
  void resize(const RECT&) override {}
};

}  // namespace

std::unique_ptr<WebViewHost> make_web_view_host(BridgeHandlers,
                                                std::function<void(const std::string&)>) {
  return std::make_unique<MissingWebViewHost>();
}

bool web_view_available() { return false; }

}  // namespace tavrisol::shell::win32
