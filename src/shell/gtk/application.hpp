// The application: the window "main", the one tunnel manager behind the manager lock, the
// command surface the bridge hands calls to, and the tray.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core_service.hpp"
#include "main_window.hpp"
#include "platform/app_paths.hpp"
#include "platform/expected.hpp"
#include "platform/linux/gobject_ref.hpp"
#include "rendering.hpp"
#include "startup.hpp"
#include "tray.hpp"

namespace tavrisol::shell {

// A start-up failure: its text, and whether the program shows it as a "running" error
// ("Error running Tavrisol: " + text) or as it is.
struct StartupError {
  std::string text;
};

class Application final : public TrayActions, private StartupSteps {
 public:
  struct Options {
    // Where the manager's folders come from; the system's when null.
    const platform::AppPaths* paths = nullptr;
    // Replaces the ending of the process when the user quits (tests); it gets the exit code.
    std::function<void(int)> end_process;
    // Told of each finished page load.
    std::function<void(const std::string& uri)> page_loaded;
    // How long the window stays hidden before the web view is released; the build's
    // setting when empty (tests give a short one).
    std::optional<std::chrono::milliseconds> release_delay;
    // Told each time the web view has been released and its memory given back.
    std::function<void()> view_released;
    // How the web view draws (see rendering.hpp); start_gtk was called with the same.
    Rendering rendering = Rendering::composited;
    // Started at login: the window stays hidden, the tray shows.
    bool start_hidden = false;
  };

  Application();
  explicit Application(Options options);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the start (startup.hpp): the window with the interface loading, then the
  // start-up step: the manager and the managed state, the tray, the close rule. On
  // failure the text to show.
  Expected<void, StartupError> start();

  // Runs the event loop; returns only in tests (the quit item ends the process).
  int run();

  // The window operations behind the tray (main thread).
  void tray_menu_item(std::string_view id) override;
  void tray_left_click() override;

  // A tunnel went down by itself with `why` (the core's listener, any thread): handled on
  // the main thread, where the window's state is known.
  void report_tunnel_dropped(const std::string& why);

  MainWindow* main_window() const { return window_.get(); }
  Tray* tray() const { return tray_.get(); }
  CoreService* core() const { return core_.get(); }

 private:
  Expected<void, std::string> open_window() override;
  Expected<void, std::string> start_core() override;
  Expected<void, std::string> add_tray() override;
  void hide_on_close() override;
  const platform::AppPaths& paths() const;
  void quit(int code);
  void show_window();
  // The window's own changes, whatever caused them (close button, tray, minimise).
  void window_shown();
  void window_hidden();
  void window_iconified(bool iconified);
  bool window_on_screen() const;
  // A tunnel went down by itself (main thread): told as a system notification when the
  // window is off screen.
  void tunnel_dropped(const std::string& why);

  Options options_;
  platform::SystemAppPaths system_paths_;
  std::unique_ptr<CoreService> core_;
  std::unique_ptr<MainWindow> window_;
  platform::GObjectRef<GdkPixbuf> window_icon_;
  std::unique_ptr<Tray> tray_;
  // The web view's release, restore and crash recovery; goes before the window.
  std::unique_ptr<WebViewLifecycle> lifecycle_;
  bool iconified_ = false;
  // Sends the system notifications: made and registered under kAppIdentifier at the first
  // one (the desktop entry's name), kept for the run.
  platform::GObjectRef<GApplication> notifier_;
  // What a drop posted from the runtime finds on the main thread: null once this is gone.
  std::shared_ptr<Application*> self_ = std::make_shared<Application*>(this);
};

// Opens an http(s) address in the user's default browser: GIO's default handler for the
// address, else xdg-open given the address as its one argument.
Expected<void, std::string> open_in_browser(const std::string& url);

// Writes the text to standard error and shows it in a message box (when a display is
// open), before the program ends.
void show_fatal_error(const std::string& text, bool dialog = true);

}  // namespace tavrisol::shell
