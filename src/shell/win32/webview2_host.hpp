// The WebView2 host: the interface served from the embedded asset table at the app's own
// origin (app://localhost, through WebResourceRequested; nothing is unpacked to disk), the
// bridge over chrome.webview messages, and the navigation, window and download rules.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "WebView2.h"
#include "bridge.hpp"
#include "com_ptr.hpp"
#include "embedded_assets.hpp"
#include "web_view_host.hpp"
#include "web_view_lifecycle.hpp"
#include "webview2_loader.hpp"

namespace tavrisol::shell::win32 {

// Shown when no WebView2 runtime (or none new enough) can be had; the program then ends
// with exit code 1.
inline constexpr char kWebViewRuntimeMissingText[] =
    "Для работы Tavrisol нужен Microsoft Edge WebView2 Runtime. Он не установлен или "
    "устарел. Установите его со страницы "
    "https://developer.microsoft.com/microsoft-edge/webview2/ (Evergreen Runtime) и "
    "запустите Tavrisol снова.";

struct WebView2HostConfig {
  // The loader's CreateCoreWebView2EnvironmentWithOptions (tests: a fake); null when the
  // loader could not be had.
  CreateEnvironmentFunction create_environment = nullptr;
  std::span<const EmbeddedAsset> assets;
  std::wstring user_data_folder;
  BridgeHandlers handlers;
  // The web view cannot be had after attach returned: the text to show before ending.
  std::function<void(const std::string& text)> fatal;
  // Dev tools (and with them the context menu's "Inspect"), browser accelerator keys and
  // zoom: debug builds only.
  bool developer_features = false;
  // How long the window stays hidden before the web view is released (tests: shorter);
  // kWebViewReleaseDelaySeconds when not set.
  std::optional<std::chrono::milliseconds> release_delay;
};

// WebView2 as the transport of the web view's lifecycle (web_view_lifecycle.hpp), which
// says when the view is made, released and loaded again.
class WebView2Host final : public WebViewHost, public WebViewTransport {
 public:
  explicit WebView2Host(WebView2HostConfig config);
  ~WebView2Host() override;
  WebView2Host(const WebView2Host&) = delete;
  WebView2Host& operator=(const WebView2Host&) = delete;

  Expected<void, std::string> attach(HWND parent) override;
  void resize(const RECT& client) override;
  void focus() override;
  void parent_moved() override;
  void set_shown(bool shown) override;
  void set_hidden(bool hidden) override;

  // The web view once it exists (tests).
  ICoreWebView2* web_view() const { return web_view_.get(); }

 private:
  // The lifecycle's transport.
  void create_view(const std::string& page_state) override;
  void destroy_view() override;
  bool view_ready() const override { return web_view_.get() != nullptr; }
  void run_page_script(const std::string& script,
                       std::function<void(std::string value)> done) override;
  void reload_page() override;
  void show_page(bool on_screen) override;
  int running_view_processes() const override { return 0; }
  void start_timer(std::chrono::milliseconds delay, std::function<void()> fire) override;
  void stop_timer() override;

  static LRESULT CALLBACK reply_window_proc(HWND window, UINT message, WPARAM, LPARAM);
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  // Loads the start page, once the document scripts are in place.
  void load_start_page();
  void apply_settings();
  void add_handlers();
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void fail(const std::string& text);
  // No runtime to make the view with: attach's answer while it runs, else fatal.
  void no_runtime();

  WebView2HostConfig config_;
  Bridge bridge_;
  HWND parent_ = nullptr;
  // A message-only window that carries the bridge's replies and the timer to this thread.
  HWND reply_window_ = nullptr;
  // Counts the app page's documents: a reply meant for an earlier document is not sent
  // to a later one.
  std::uint64_t document_ = 0;
  // Counts the views made and ended: a completion meant for an ended view does nothing.
  std::uint64_t view_ = 0;
  // Whether the page is on screen; the web view is made visible only then.
  bool shown_ = true;
  // The page's state for the view being made (empty: none).
  std::string page_state_;
  // While attach runs, a failure to make the view is its answer.
  bool attaching_ = false;
  std::optional<std::string> attach_error_;
  std::function<void()> timer_fire_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> web_view_;
  std::unique_ptr<WebViewLifecycle> lifecycle_;
};

}  // namespace tavrisol::shell::win32
