// The Windows program: the window "main", the tray icon and the core behind the command
// surface. Reads two arguments of its own (start hidden; --restore-proxy alone, which does
// only that, proxy_restore.hpp) and no environment of its own.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_service.hpp"
#include "log_sink.hpp"
#include "main_window.hpp"
#include "platform/autostart_entry.hpp"
#include "proxy_restore.hpp"
#include "settings_win32.hpp"
#include "single_instance.hpp"
#include "startup.hpp"
#include "tray_icon.hpp"
#include "web_view_host.hpp"
#include "wide_text.hpp"

namespace {

using namespace tavrisol::shell::win32;

// A start-up failure: the message goes to standard error (which a windowed program
// usually lacks) and to a message box, and the program ends.
[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  MessageBoxW(nullptr, tavrisol::platform::widen(text).c_str(), L"Tavrisol", MB_OK | MB_ICONERROR);
  ExitProcess(1);
}

// Opens an http(s) address (already checked by the bridge) in the user's default browser.
tavrisol::Expected<void, std::string> open_in_browser(const std::string& url) {
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"open", tavrisol::platform::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return {};
  return tavrisol::unexpected("Failed to open the address: error " + std::to_string(result));
}

// The program's own command line after its name, as UTF-8.
std::vector<std::string> program_arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(tavrisol::platform::narrow(words[i]));
  LocalFree(words);
  return arguments;
}

// One copy per user session: a later copy brings the first one's window up and ends
// (single_instance.hpp). True when this copy is the first.
bool first_copy() {
  if (claim_single_instance() == InstanceClaim::first) return true;
  // The first copy may still be creating its window: look for it for a while.
  hand_over(kMainWindowClass, std::chrono::seconds(5));
  return false;
}

// The start's steps on Windows (startup.hpp).
class Win32Startup final : public tavrisol::shell::StartupSteps {
 public:
  Win32Startup(HINSTANCE instance, bool hidden) : instance_(instance), hidden_(hidden) {}

  tavrisol::Expected<void, std::string> open_window() override {
    // The window "main" from the built-in settings, centred; visible unless started hidden
    // (at login), when only the tray icon shows.
    auto window = MainWindow::create(instance_, instance_, !hidden_);
    if (!window) return tavrisol::unexpected("Error running Tavrisol: " + window.error());
    window_ = std::move(*window);
    tavrisol::shell::BridgeHandlers handlers;
    handlers.invoke = tavrisol::shell::core_invoker(core_);
    handlers.open_url = &open_in_browser;
    // A runtime found missing after the start ends the program (exit code 1).
    web_view_ = make_web_view_host(std::move(handlers), [this](const std::string& text) {
      tray_.reset();
      ShowWindow(window_->handle(), SW_HIDE);
      fatal(text);
    });
    if (auto attached = web_view_->attach(window_->handle()); attached) {
      window_->set_content(web_view_.get());
    } else if (web_view_available()) {
      // No runtime: the start goes on without the page, so that the core's start-up repair
      // still puts back what an earlier run left (and reports the components); then the
      // program says what is needed and ends with exit code 1 (missing_web_view).
      window_->set_notice(tavrisol::platform::widen(attached.error()));
      missing_web_view_ = attached.error();
    } else {
      const std::wstring text = tavrisol::platform::widen(attached.error());
      window_->set_notice(text);
      MessageBoxW(window_->handle(), text.c_str(), L"Tavrisol", MB_OK | MB_ICONWARNING);
    }
    return {};
  }

  tavrisol::Expected<void, std::string> start_core() override {
    // A windowed program has no standard error to speak of: the log's file in the data
    // folder (and log_read) hold its progress lines, from the start-up repair's on.
    auto services = std::make_shared<tavrisol::platform::PlatformServices>(
        tavrisol::platform::make_platform_services());
    tavrisol::open_process_log_file(*services->paths);
    auto core = tavrisol::CoreService::create(std::move(services));
    if (!core) return tavrisol::unexpected(core.error());
    core_ = std::move(*core);
    // At logoff or shutdown the engine goes with the session: the user's proxy setting is
    // put back first (the journal repairs the rest at the next start).
    window_->on_session_end([this] {
      if (core_) (void)core_->proxy_keeper().disable();
    });
    return {};
  }

  tavrisol::Expected<void, std::string> add_tray() override {
    auto tray =
        TrayIcon::create(instance_, instance_, window_->handle(), [] { PostQuitMessage(0); });
    if (!tray) return tavrisol::unexpected(tray.error());
    tray_ = std::move(*tray);
    // Told on the runtime; the icon's window shows it on the main thread. Only the window's
    // handle is kept: a post to it after the quit removed the icon does nothing.
    core_->on_tunnel_dropped(
        [window = tray_->window()](const std::string& why) { TrayIcon::post_drop(window, why); });
    return {};
  }

  // The window's own messages hide it on close and tell its content (main_window.cpp).
  void hide_on_close() override {}

  MainWindow* window() const { return window_.get(); }
  void remove_tray() { tray_.reset(); }
  // Why the page cannot be shown (no WebView2 Runtime); none when it can.
  const std::optional<std::string>& missing_web_view() const { return missing_web_view_; }

 private:
  HINSTANCE instance_;
  bool hidden_;
  std::unique_ptr<tavrisol::CoreService> core_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<WebViewHost> web_view_;
  std::unique_ptr<TrayIcon> tray_;
  std::optional<std::string> missing_web_view_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  const std::vector<std::string> words = program_arguments();
  const std::vector<std::string_view> arguments(words.begin(), words.end());
  // The uninstaller's request, when no copy runs any more: the proxy setting alone.
  if (arguments.size() == 1 && arguments[0] == kRestoreProxyArgument) {
    auto restored = restore_left_proxy(std::make_shared<tavrisol::platform::PlatformServices>(
        tavrisol::platform::make_platform_services()));
    if (restored) return 0;
    std::fprintf(stderr, "Failed to put the proxy setting back: %s\n", restored.error().c_str());
    return 1;
  }
  if (!first_copy()) return 0;
  enable_per_monitor_dpi();
  // WebView2 runs its callbacks on this thread, which must be a single-threaded apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  // Never destroyed: the process ends with ExitProcess.
  Win32Startup start(instance, tavrisol::platform::wants_start_hidden(arguments));
  if (auto started = tavrisol::shell::run_startup(start); !started) {
    if (start.window()) ShowWindow(start.window()->handle(), SW_HIDE);
    fatal(started.error());
  }
  if (const auto& missing = start.missing_web_view()) {
    start.remove_tray();
    ShowWindow(start.window()->handle(), SW_HIDE);
    fatal(*missing);
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // Only the tray's "quit" ends the loop. The icon goes and the window hides; the process
  // then ends at once without releasing the state: nothing is disconnected, and the
  // programs a connect started keep running.
  start.remove_tray();
  ShowWindow(start.window()->handle(), SW_HIDE);
  std::fflush(nullptr);
  ExitProcess(0);
}
