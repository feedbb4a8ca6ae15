#include "application.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <glib.h>

#include "drop_notice.hpp"
#include "embedded_assets.hpp"
#include "log_sink.hpp"
#include "platform/paths.hpp"
#include "settings.hpp"
#include "startup.hpp"
#include "text.hpp"

namespace tavrisol::shell {
namespace {

// The icon files are stored compressed like the interface's files.
GdkPixbuf* decode_embedded_icon(std::string_view path, int size) {
  for (const EmbeddedAsset& asset : icon_files()) {
    if (asset.path != path) continue;
    auto bytes = decompress_asset(asset);
    if (!bytes) return nullptr;
    return decode_icon_file(*bytes, size);
  }
  return nullptr;
}

}  // namespace

Application::Application() = default;
Application::Application(Options options) : options_(std::move(options)) {}

Application::~Application() {
  *self_ = nullptr;
  lifecycle_.reset();
  // Destroying the window hides it: nothing of this object may hear of that.
  if (window_) g_signal_handlers_disconnect_by_data(window_->window(), this);
  tray_.reset();
  window_.reset();
  window_icon_.reset();
  if (notifier_) g_signal_handlers_disconnect_by_data(notifier_.get(), this);
  core_.reset();
}

const platform::AppPaths& Application::paths() const {
  return options_.paths ? *options_.paths : system_paths_;
}

Expected<void, StartupError> Application::start() {
  if (auto started = run_startup(*this); !started) return unexpected(StartupError{started.error()});
  return {};
}

Expected<void, std::string> Application::open_window() {
  // The interface loads from the embedded table; the bridge reaches the command surface
  // once it exists, before the loop runs.
  const platform::AppPaths& paths = this->paths();
  MainWindowConfig config;
  config.assets = embedded_assets();
  if (auto data = paths.app_data_dir()) {
    config.data_dir = *data / "webview";
    const char* cache = g_get_user_cache_dir();
    if (cache && *cache)
      config.cache_dir = std::filesystem::path(cache) / platform::kAppIdentifier / "webview";
  }
  window_icon_.reset(decode_embedded_icon("/tavrisol.ico", 16));
  config.icon = window_icon_.get();
  config.composited = options_.rendering == Rendering::composited;
  BridgeHandlers handlers;
  handlers.invoke = core_invoker(core_);
  handlers.open_url = &open_in_browser;
  window_ = std::make_unique<MainWindow>(std::move(config), std::move(handlers));
  WebViewLifecycleOptions lifecycle = default_lifecycle_options();
  if (options_.release_delay) lifecycle.release_delay = *options_.release_delay;
  lifecycle.released = options_.view_released;
  lifecycle_ = std::make_unique<WebViewLifecycle>(*window_, std::move(lifecycle));
  window_->on_page_loaded = [this](const std::string& uri) {
    lifecycle_->page_loaded();
    if (options_.page_loaded) options_.page_loaded(uri);
  };
  window_->on_web_process_ended = [this] { lifecycle_->web_process_ended(WebProcessEnd::page); };
  lifecycle_->start();
  if (!options_.start_hidden) gtk_widget_show(GTK_WIDGET(window_->window()));
  return {};
}

Expected<void, std::string> Application::start_core() {
  const platform::AppPaths& paths = this->paths();
  auto services = std::make_shared<platform::PlatformServices>(platform::make_platform_services());
  services->paths =
      std::make_unique<platform::FixedAppPaths>(paths.resource_dir(), paths.app_data_dir());
  // From the first progress line on (the start-up repair's) the log has its file.
  open_process_log_file(*services->paths);
  auto core = CoreService::create(std::move(services));
  if (!core) return unexpected(core.error());
  core_ = std::move(*core);
  core_->on_tunnel_dropped([this](const std::string& why) { report_tunnel_dropped(why); });
  return {};
}

void Application::report_tunnel_dropped(const std::string& why) {
  struct Posted {
    std::shared_ptr<Application*> self;
    std::string why;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        const auto* posted = static_cast<Posted*>(data);
        if (Application* app = *posted->self) app->tunnel_dropped(posted->why);
        return G_SOURCE_REMOVE;
      },
      new Posted{self_, why}, +[](gpointer data) { delete static_cast<Posted*>(data); });
}

void Application::tunnel_dropped(const std::string& why) {
  const auto notice = drop_notice(window_on_screen(), why);
  if (!notice) return;
  if (!notifier_) {
    platform::GObjectRef<GApplication> made(
        g_application_new(platform::kAppIdentifier, G_APPLICATION_DEFAULT_FLAGS));
    platform::GErrorRef error;
    if (!g_application_register(made.get(), nullptr, error.out())) {
      progress_line(std::string("Notification not shown: ") +
                    (error ? error.get()->message : "no session bus"));
      return;
    }
    // A click on the notification brings the window up.
    g_signal_connect_swapped(made.get(), "activate", G_CALLBACK(+[](Application* self) {
                               if (self->window_) self->show_window();
                             }),
                             this);
    notifier_ = std::move(made);
  }
  platform::GObjectRef<GNotification> notification(g_notification_new(notice->title.c_str()));
  g_notification_set_body(notification.get(), notice->body.c_str());
  g_notification_set_priority(notification.get(), G_NOTIFICATION_PRIORITY_HIGH);
  // One at a time: a later drop replaces the earlier one's notification.
  g_application_send_notification(notifier_.get(), "tunnel-dropped", notification.get());
}

Expected<void, std::string> Application::add_tray() {
  platform::GObjectRef<GdkPixbuf> tray_image(decode_embedded_icon("/tray.ico", 0));
  if (!tray_image) tray_image.reset(decode_embedded_icon("/tavrisol.ico", 0));
  if (!tray_image) {
    // Neither icon file can be decoded: the program cannot go on.
    show_fatal_error("Error running Tavrisol: the tray icon image cannot be decoded",
                     !options_.end_process);
    std::_Exit(1);
  }
  auto tray = create_tray(*this, tray_image.get());
  tray_image.reset();
  if (!tray) return unexpected("Error running Tavrisol: " + tray.error());
  tray_ = std::move(*tray);
  return {};
}

void Application::hide_on_close() {
  // The close rule: closing hides the window.
  g_signal_connect(window_->window(), "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);

  // The page goes quiet while the window is off screen, and after a while hidden the web
  // view is released; showing the window brings it back.
  GtkWidget* widget = GTK_WIDGET(window_->window());
  g_signal_connect_swapped(widget, "show",
                           G_CALLBACK(+[](Application* self) { self->window_shown(); }), this);
  g_signal_connect_swapped(widget, "hide",
                           G_CALLBACK(+[](Application* self) { self->window_hidden(); }), this);
  g_signal_connect(
      widget, "window-state-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
        if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
          static_cast<Application*>(self)->window_iconified(
              (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
        }
        return FALSE;
      }),
      this);
  if (!gtk_widget_get_visible(widget)) window_hidden();
}

bool Application::window_on_screen() const {
  return window_ && gtk_widget_get_visible(GTK_WIDGET(window_->window())) && !iconified_;
}

void Application::window_shown() {
  lifecycle_->window_hidden(false);
  lifecycle_->window_on_screen(window_on_screen());
}

void Application::window_hidden() {
  lifecycle_->window_on_screen(false);
  lifecycle_->window_hidden(true);
}

void Application::window_iconified(bool iconified) {
  iconified_ = iconified;
  lifecycle_->window_on_screen(window_on_screen());
}

int Application::run() {
  gtk_main();
  return 0;
}

void Application::show_window() {
  GtkWindow* window = window_->window();
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void Application::tray_menu_item(std::string_view id) {
  if (id == kShowItemId) {
    if (window_) show_window();
  } else if (id == kQuitItemId) {
    quit(0);
  }
}

void Application::tray_left_click() {
  if (!window_) return;
  // A minimised window is still visible: the click hides it.
  if (gtk_widget_get_visible(GTK_WIDGET(window_->window()))) {
    gtk_widget_hide(GTK_WIDGET(window_->window()));
  } else {
    show_window();
  }
}

void Application::quit(int code) {
  if (options_.end_process) {
    options_.end_process(code);
    return;
  }
  // Ending runs nothing of the program's own: no disconnect, the manager and its children
  // are left as they are (the children outlive the process). The tray icon is removed and
  // the window hidden, then the process ends at once.
  tray_.reset();
  if (window_) gtk_widget_hide(GTK_WIDGET(window_->window()));
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

Expected<void, std::string> open_in_browser(const std::string& url) {
  platform::GErrorRef error;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) return {};
  std::string reason = error ? error.get()->message : "no handler";
  // The desktop's own opener, given the address as one argument (never through a shell).
  // It is not waited for: some openers run the browser in the foreground.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  platform::GErrorRef spawn_error;
  if (g_spawn_async(nullptr, argv, nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, spawn_error.out())) {
    return {};
  }
  if (spawn_error) {
    reason += "; xdg-open: ";
    reason += spawn_error.get()->message;
  }
  return unexpected("Failed to open the address: " + reason);
}

void show_fatal_error(const std::string& text, bool dialog) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (!dialog || !gdk_display_get_default()) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), kProductName);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace tavrisol::shell
