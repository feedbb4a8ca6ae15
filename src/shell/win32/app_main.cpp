// The Windows program: the window "main", the tray icon and the core behind the command
// surface. Reads no command line and no environment of its own.
#include <windows.h>

#include <cstdio>
#include <memory>

#include "commands.hpp"
#include "main_window.hpp"
#include "runtime.hpp"
#include "tray_icon.hpp"
#include "tunnel_manager.hpp"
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

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  enable_per_monitor_dpi();

  // The shell's part: the window "main" from the built-in settings, visible and centred.
  auto window = MainWindow::create(instance, instance, true);
  if (!window) fatal("Error running Tavrisol: " + window.error());
  tavrisol::Runtime runtime(2);

  // The start-up step: the one tunnel manager behind the manager lock, then the tray icon.
  tavrisol::SystemAppPaths paths;
  auto manager = tavrisol::TunnelManager::create(paths);
  if (!manager) fatal(manager.error());
  auto state = std::make_shared<tavrisol::ManagerLock>(std::move(*manager));
  tavrisol::CommandSurface commands(runtime.executor(), state);

  auto tray = TrayIcon::create(instance, instance, (*window)->handle(), [] { PostQuitMessage(0); });
  if (!tray) fatal(tray.error());

  auto web_view = make_web_view_host(commands);
  if (auto attached = web_view->attach((*window)->handle()); attached) {
    (*window)->set_content(web_view.get());
  } else {
    const std::wstring text = tavrisol::platform::widen(attached.error());
    (*window)->set_notice(text);
    MessageBoxW((*window)->handle(), text.c_str(), L"Tavrisol", MB_OK | MB_ICONWARNING);
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // Only the tray's "quit" ends the loop. The icon goes and the window hides; the process
  // then ends at once without releasing the state: nothing is disconnected, and the
  // programs a connect started keep running.
  tray->reset();
  ShowWindow((*window)->handle(), SW_HIDE);
  std::fflush(nullptr);
  ExitProcess(0);
}
