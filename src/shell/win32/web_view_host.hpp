// The web view inside the main window, behind the one interface the shell uses. The
// WebView2 host implements it where the WebView2 SDK was present at build time; without the
// SDK the build has only a host that reports what is missing.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "bridge.hpp"
#include "platform/expected.hpp"

namespace tavrisol::shell::win32 {

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // Creates the web view over the client area of `parent` and loads the interface from
  // the embedded assets; the error text when no web view can be created.
  virtual Expected<void, std::string> attach(HWND parent) = 0;
  // Fits the web view to the parent's new client area.
  virtual void resize(const RECT& client) = 0;
  // The parent window got the keyboard focus: the web view takes it.
  virtual void focus() {}
  // The parent window moved on the screen.
  virtual void parent_moved() {}
  // The parent window was hidden or minimised (false), or is on screen again (true): a
  // web view out of sight stops drawing and its page's timers are suspended.
  virtual void set_shown(bool shown) { (void)shown; }
  // The parent window was hidden (closed to the tray: true) or shown again (false). After
  // a while hidden the web view is released to give its memory back; showing the window
  // makes it again.
  virtual void set_hidden(bool hidden) { (void)hidden; }
};

// The web view host this build has. `handlers` answer the page's calls; `fatal` is told,
// on the main thread, when the web view turns out to be impossible after attach returned
// (the program then shows the text and ends).
std::unique_ptr<WebViewHost> make_web_view_host(BridgeHandlers handlers,
                                                std::function<void(const std::string&)> fatal);

// Whether this build has a real web view.
bool web_view_available();

}  // namespace tavrisol::shell::win32
