// The window "main": a GTK window holding the web view that shows the interface from the
// embedded assets under app://localhost, with the native bridge installed in that view.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "bridge.hpp"
#include "embedded_assets.hpp"
#include "platform/expected.hpp"
#include "platform/linux/gobject_ref.hpp"
#include "web_view_lifecycle.hpp"

namespace tavrisol::shell {

using UserScriptRef =
    platform::UniqueHandle<platform::GFreeTraits<WebKitUserScript, webkit_user_script_unref>>;

struct MainWindowConfig {
  std::span<const EmbeddedAsset> assets;
  // Where the web view keeps its persistent data (local storage...). Empty: nothing is
  // kept beyond the run.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  GdkPixbuf* icon = nullptr;  // borrowed
  // False: the page is painted without GL layers (software rendering, see rendering.hpp).
  bool composited = true;
};

// The window and its web view: WebKitGTK as the transport of the web view's lifecycle
// (web_view_lifecycle.hpp), which says when the view is made, released and loaded again.
class MainWindow final : public WebViewTransport {
 public:
  // The window, without its web view: the lifecycle makes it.
  MainWindow(MainWindowConfig config, BridgeHandlers handlers);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_.get(); }
  // The web view; null while it is released.
  WebKitWebView* view() const { return view_.get(); }

  // The lifecycle's transport. show_page tells the page with a "tavrisol-window" event
  // (WebKitGTK may keep reporting a hidden window's page as visible); destroy_view ends
  // the view and its web context, so that the web and network processes end.
  void create_view(const std::string& page_state) override;
  void destroy_view() override;
  bool view_ready() const override { return view_.get() != nullptr; }
  void run_page_script(const std::string& script,
                       std::function<void(std::string value)> done) override;
  void reload_page() override;
  void show_page(bool on_screen) override;
  int running_view_processes() const override;
  void start_timer(std::chrono::milliseconds delay, std::function<void()> fire) override;
  void stop_timer() override;

  // Called on the main thread once per finished page load, with the page's address.
  std::function<void(const std::string& uri)> on_page_loaded;
  // Called on the main thread when the view's web process ended by itself.
  std::function<void()> on_web_process_ended;

 private:
  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);

  MainWindowConfig config_;
  Bridge bridge_;
  // Declared in the order they are made; destroy_view lets the view's go in reverse.
  platform::GObjectRef<GtkWindow> window_;
  platform::GObjectRef<WebKitWebContext> context_;
  platform::GObjectRef<WebKitUserContentManager> content_;
  // The handed-back state's script: it runs for the first load of a re-created view only.
  UserScriptRef restore_script_;
  platform::GObjectRef<WebKitWebView> view_;
  guint timer_ = 0;
  std::function<void()> timer_fire_;
};

// How many of this process's descendants are web view processes (WebKit's web and network
// processes).
int running_web_processes();

}  // namespace tavrisol::shell
