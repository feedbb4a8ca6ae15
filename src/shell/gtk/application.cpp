#include "application.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <glib.h>
#include <unistd.h>

#include "embedded_assets.hpp"
#include "platform/paths.hpp"
#include "platform/working_set.hpp"
#include "settings.hpp"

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
  cancel_release();
  // Destroying the window hides it: nothing of this object may hear of that.
  if (window_) g_signal_handlers_disconnect_by_data(window_->window(), this);
  tray_.reset();
  window_.reset();
  window_icon_.reset();
  core_.reset();
}

Expected<void, StartupError> Application::start() {
  const platform::AppPaths& paths = options_.paths ? *options_.paths : system_paths_;

  // The window "main", visible (unless started hidden) and centred, with the interface loading from
  // the embedded table. The bridge reaches the command surface, which exists before the loop runs.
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
  handlers.invoke = [this](std::string command, nlohmann::json args, AnswerCallback answer) {
    if (!core_) {
      answer(CommandAnswer::failure(command + ": missing argument \"state\""));
      return;
    }
    core_->commands().dispatch(command, std::move(args), std::move(answer));
  };
  handlers.open_url = &open_in_browser;
  window_ = std::make_unique<MainWindow>(std::move(config), std::move(handlers));
  window_->on_page_loaded = [this](const std::string& uri) {
    // A page loaded while the window is hidden or minimised starts out quiet.
    window_->tell_page_shown(window_on_screen());
    if (options_.page_loaded) options_.page_loaded(uri);
  };
  window_->load_start_page();
  if (!options_.start_hidden) gtk_widget_show(GTK_WIDGET(window_->window()));

  // The start-up step.
  auto services = std::make_shared<platform::PlatformServices>(platform::make_platform_services());
  services->paths =
      std::make_unique<platform::FixedAppPaths>(paths.resource_dir(), paths.app_data_dir());
  auto core = CoreService::create(std::move(services));
  if (!core) return unexpected(StartupError{core.error()});
  core_ = std::move(*core);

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
  if (!tray) return unexpected(StartupError{"Error running Tavrisol: " + tray.error()});
  tray_ = std::move(*tray);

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
  return {};
}

bool Application::window_on_screen() const {
  return window_ && gtk_widget_get_visible(GTK_WIDGET(window_->window())) && !iconified_;
}

void Application::window_shown() {
  cancel_release();
  if (!window_->view()) {
    window_->recreate_view(std::exchange(kept_page_state_, std::string()));
    return;
  }
  window_->tell_page_shown(window_on_screen());
}

void Application::window_hidden() {
  window_->tell_page_shown(false);
  cancel_release();
  const auto delay = options_.release_delay.value_or(
      std::chrono::milliseconds(std::chrono::seconds(kWebViewReleaseDelaySeconds)));
  release_timer_ = g_timeout_add(
      static_cast<guint>(delay.count()),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Application*>(data);
        self->release_timer_ = 0;
        self->release_view();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Application::window_iconified(bool iconified) {
  iconified_ = iconified;
  if (gtk_widget_get_visible(GTK_WIDGET(window_->window()))) {
    window_->tell_page_shown(window_on_screen());
  }
}

void Application::cancel_release() {
  ++release_round_;
  if (release_timer_) {
    g_source_remove(release_timer_);
    release_timer_ = 0;
  }
  if (trim_timer_) {
    g_source_remove(trim_timer_);
    trim_timer_ = 0;
  }
}

void Application::release_view() {
  if (!window_->view() || gtk_widget_get_visible(GTK_WIDGET(window_->window()))) return;
  const unsigned round = ++release_round_;
  std::weak_ptr<bool> alive = alive_;
  // The page hands over what it shows first; the tunnel is not touched.
  window_->take_page_state([this, alive, round](std::string state) {
    if (alive.expired() || round != release_round_) return;  // shown again meanwhile
    if (gtk_widget_get_visible(GTK_WIDGET(window_->window()))) return;
    kept_page_state_ = std::move(state);
    window_->release_view();
    trim_after_release();
  });
}

void Application::trim_after_release() {
  // Pages this process shares with a running web process are not given back, so the trim
  // waits for those processes to end (within a second or so; at most 10 s).
  constexpr guint kCheckMs = 100;
  trim_checks_ = 0;
  trim_timer_ = g_timeout_add(
      kCheckMs,
      +[](gpointer data) -> gboolean {
        constexpr int kChecks = 100;
        auto* self = static_cast<Application*>(data);
        if (running_web_processes() > 0 && ++self->trim_checks_ < kChecks) {
          return G_SOURCE_CONTINUE;
        }
        self->trim_timer_ = 0;
        platform::trim_working_set();
        if (self->options_.view_released) self->options_.view_released();
        return G_SOURCE_REMOVE;
      },
      this);
}

namespace {

// The ids of a process's children, from all its threads' lists.
std::vector<std::string> child_ids(const std::string& pid) {
  std::vector<std::string> ids;
  GDir* tasks = g_dir_open(("/proc/" + pid + "/task").c_str(), 0, nullptr);
  if (!tasks) return ids;
  while (const char* task = g_dir_read_name(tasks)) {
    gchar* children = nullptr;
    if (!g_file_get_contents(("/proc/" + pid + "/task/" + task + "/children").c_str(), &children,
                             nullptr, nullptr)) {
      continue;
    }
    gchar** list = g_strsplit_set(children, " \n", -1);
    for (gchar** id = list; *id; ++id) {
      if (**id) ids.emplace_back(*id);
    }
    g_strfreev(list);
    g_free(children);
  }
  g_dir_close(tasks);
  return ids;
}

}  // namespace

int running_web_processes() {
  // All descendants: in WebKit's sandbox the web processes run under bubblewrap.
  int count = 0;
  std::vector<std::string> todo = child_ids(std::to_string(getpid()));
  for (std::size_t seen = 0; !todo.empty() && seen < 4096; ++seen) {
    const std::string pid = std::move(todo.back());
    todo.pop_back();
    gchar* name = nullptr;
    if (g_file_get_contents(("/proc/" + pid + "/comm").c_str(), &name, nullptr, nullptr)) {
      if (g_str_has_prefix(name, "WebKit")) ++count;
      g_free(name);
    }
    for (auto& child : child_ids(pid)) todo.push_back(std::move(child));
  }
  return count;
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
