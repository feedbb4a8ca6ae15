// The web view inside the main window, behind the one interface the shell uses. The
// WebView2 host implements it where the WebView2 SDK was present at build time; without the
// SDK the build has only a host that reports what is missing.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/expected.hpp"

namespace tavrisol {
class CommandSurface;
}

namespace tavrisol::shell::win32 {

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // Creates the web view over the client area of `parent` and loads the interface from
  // the embedded assets; the error text when no web view can be created.
  virtual Expected<void, std::string> attach(HWND parent) = 0;
  // Fits the web view to the parent's new client area.
  virtual void resize(const RECT& client) = 0;
};

// The web view host this build has. `commands` answers the page's command calls.
std::unique_ptr<WebViewHost> make_web_view_host(CommandSurface& commands);

// Whether this build has a real web view.
bool web_view_available();

}  // namespace tavrisol::shell::win32
