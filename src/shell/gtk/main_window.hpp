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

namespace tavrisol::shell {

struct MainWindowConfig {
  std::span<const EmbeddedAsset> assets;
  // Where the web view keeps its persistent data (local storage...). Empty: nothing is
  // kept beyond the run.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  GdkPixbuf* icon = nullptr;  // borrowed
};

class MainWindow {
 public:
  MainWindow(MainWindowConfig config, BridgeHandlers handlers);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Loads the interface's page document.
  void load_start_page();

  // Called on the main thread once per finished page load, with the page's address.
  std::function<void(const std::string& uri)> on_page_loaded;

 private:
  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);

  MainWindowConfig config_;
  Bridge bridge_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace tavrisol::shell
