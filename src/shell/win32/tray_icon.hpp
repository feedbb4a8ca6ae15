// The tray icon: tooltip "Tavrisol", a left click toggles the main window, a right click
// opens the two-item menu. Lives on the main thread from start-up to the end of the program.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/windows/win_handles.hpp"

namespace tavrisol::shell::win32 {

class TrayIcon {
 public:
  // The notification the icon sends to its window, with the mouse message in lParam.
  static constexpr UINT kCallbackMessage = WM_APP + 1;
  static constexpr UINT kIconId = 1;
  // A tunnel that went down by itself, posted to the icon's window with the reason (a heap
  // std::string the window takes) in lParam.
  static constexpr UINT kDropMessage = WM_APP + 2;
  // Menu command ids of the items "show" and "quit".
  static constexpr UINT kShowCommand = 1001;
  static constexpr UINT kQuitCommand = 1002;

  // Shell_NotifyIconW (tests: one that fails).
  using Notify = std::function<BOOL(DWORD action, NOTIFYICONDATAW* data)>;

  // Builds the menu, decodes the image from `icons` (the largest image of the tray icon,
  // else of the application icon) and adds the icon. An icon the notification area does
  // not take yet (at login it may not be ready) is no failure: it is added again each
  // time the taskbar is (re)created. `main_window` is the window the handlers act on;
  // `quit` asks the shell to end the program.
  static Expected<std::unique_ptr<TrayIcon>, std::string> create(HINSTANCE instance, HMODULE icons,
                                                                 HWND main_window,
                                                                 std::function<void()> quit,
                                                                 Notify notify = nullptr);
  // Removes the icon.
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  HWND window() const { return window_; }
  HMENU menu() const { return menu_; }
  HICON image() const { return image_.get(); }
  // Whether the notification area holds the icon.
  bool shown() const { return added_; }
  // The message Explorer broadcasts when the taskbar is (re)created.
  static UINT taskbar_created_message();

  // The menu handler: "show" brings the main window to the front, "quit" ends the program.
  void on_menu_item(std::string_view id);
  // The icon handler: only a released left button acts (toggling the main window).
  void on_icon_event(UINT mouse_message);
  // Tells the icon's window (from any thread) that the tunnel went down by itself with
  // `why`; the window shows it in a balloon when the main window is off screen (hidden or
  // minimised). Nothing happens once the icon's window is gone.
  static void post_drop(HWND tray_window, const std::string& why);
  // The drop's balloon, on the icon's own thread.
  void on_drop(const std::string& why);

 private:
  TrayIcon() = default;
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  bool add_icon();
  void open_menu();

  HWND window_ = nullptr;
  HWND main_window_ = nullptr;
  HMENU menu_ = nullptr;
  platform::UniqueIcon image_;
  bool added_ = false;
  std::function<void()> quit_;
  Notify notify_;
};

}  // namespace tavrisol::shell::win32
