// The window "main": a GTK window holding the web view that shows the interface from the
// embedded assets under app://localhost, with the native bridge installed in that view.
#pragma once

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

class MainWindow {
 public:
  MainWindow(MainWindowConfig config, BridgeHandlers handlers);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_.get(); }
  // The web view; null while it is released.
  WebKitWebView* view() const { return view_.get(); }

  // Loads the interface's page document.
  void load_start_page();

  // Tells the page whether the window is on screen (a "tavrisol-window" event): the page
  // stops its statistics poll and its animations while it is not. WebKitGTK may keep
  // reporting a hidden window's page as visible, so the page is told.
  void tell_page_shown(bool shown);

  // Asks the page for the state it hands over before the web view is released (see
  // ui/src/viewState.ts); `done` gets the JSON text, or an empty text when the page gave
  // none. Called on the main thread.
  void take_page_state(std::function<void(std::string)> done);

  // Destroys the web view and its web context, so that the web and network processes end
  // and their memory goes back to the system. The window stays (hidden).
  void release_view();
  // Creates the web view again and loads the page; `page_state` (JSON from
  // take_page_state, or empty) is given to the new page before its scripts run.
  void recreate_view(const std::string& page_state);

  // Called on the main thread once per finished page load, with the page's address.
  std::function<void(const std::string& uri)> on_page_loaded;

 private:
  void create_view(const std::string& page_state);
  void destroy_view();
  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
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
};

}  // namespace tavrisol::shell
