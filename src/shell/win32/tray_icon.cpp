#include "tray_icon.hpp"

#include <shellapi.h>

#include <cwchar>
#include <memory>

#include "drop_notice.hpp"
#include "icons.hpp"
#include "platform/os_error.hpp"
#include "resource_ids.h"
#include "settings_win32.hpp"
#include "wide_text.hpp"
#include "window_ops.hpp"

namespace tavrisol::shell::win32 {
namespace {

constexpr wchar_t kTrayWindowClass[] = L"TavrisolTrayWindow";

std::string failure(const char* step) {
  return std::string(step) + ": " + platform::last_os_error().text();
}

}  // namespace

// Sent to top-level windows when Explorer (and with it the notification area) restarts.
UINT TrayIcon::taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

Expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(HINSTANCE instance, HMODULE icons,
                                                                  HWND main_window,
                                                                  std::function<void()> quit,
                                                                  Notify notify) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->main_window_ = main_window;
  tray->quit_ = std::move(quit);
  tray->notify_ = notify ? std::move(notify) : Notify([](DWORD action, NOTIFYICONDATAW* data) {
    return Shell_NotifyIconW(action, data);
  });

  // The two items and the menu, in this order.
  tray->menu_ = CreatePopupMenu();
  if (!tray->menu_) return unexpected(failure("Failed to create the tray menu"));
  if (!AppendMenuW(tray->menu_, MF_STRING, kShowCommand, platform::widen(kShowItemLabel).c_str()) ||
      !AppendMenuW(tray->menu_, MF_STRING, kQuitCommand, platform::widen(kQuitItemLabel).c_str())) {
    return unexpected(failure("Failed to create a tray menu item"));
  }

  // The image: the tray icon's largest image, else the application icon's.
  tray->image_.reset(load_largest_icon(icons, TAVRISOL_IDI_TRAY));
  if (!tray->image_) tray->image_.reset(load_largest_icon(icons, TAVRISOL_IDI_APP));
  if (!tray->image_) return unexpected(std::string("Failed to decode the tray icon image"));

  // A hidden window receives the icon's notifications and the menu's commands.
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kTrayWindowClass;
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return unexpected(failure("Failed to register the tray window class"));
  }
  taskbar_created_message();
  tray->window_ =
      CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, platform::widen(kProductName).c_str(),
                      WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, tray.get());
  if (!tray->window_) return unexpected(failure("Failed to create the tray window"));
  // An elevated copy would otherwise never hear of a new taskbar: the message comes from
  // Explorer, a process of lower integrity.
  if (const UINT created = taskbar_created_message()) {
    ChangeWindowMessageFilterEx(tray->window_, created, MSGFLT_ALLOW, nullptr);
  }

  // Not there yet (no taskbar): TaskbarCreated brings it.
  tray->add_icon();
  return tray;
}

TrayIcon::~TrayIcon() {
  if (added_) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    notify_(NIM_DELETE, &data);
  }
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (menu_) DestroyMenu(menu_);
}

bool TrayIcon::add_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = image_.get();
  wcsncpy(data.szTip, platform::widen(kTrayTooltip).c_str(),
          sizeof data.szTip / sizeof data.szTip[0] - 1);
  // A taskbar that still holds the icon (TaskbarCreated without a restart) refuses a second
  // one with the same id: it is updated instead.
  added_ = notify_(NIM_ADD, &data) != FALSE || notify_(NIM_MODIFY, &data) != FALSE;
  return added_;
}

void TrayIcon::on_menu_item(std::string_view id) {
  if (id == kShowItemId) {
    show_and_focus(main_window_);
  } else if (id == kQuitItemId) {
    if (quit_) quit_();
  }
}

void TrayIcon::on_icon_event(UINT mouse_message) {
  // Presses, other buttons, double-click events and pointer moves are ignored; the right
  // button's menu is opened by the window procedure, not here.
  if (mouse_message != WM_LBUTTONUP) return;
  toggle_window(main_window_);
}

void TrayIcon::post_drop(HWND tray_window, const std::string& why) {
  auto text = std::make_unique<std::string>(why);
  if (PostMessageW(tray_window, kDropMessage, 0, reinterpret_cast<LPARAM>(text.get())))
    (void)text.release();
}

void TrayIcon::on_drop(const std::string& why) {
  const bool on_screen = IsWindowVisible(main_window_) && !IsIconic(main_window_);
  const auto notice = drop_notice(on_screen, why);
  if (!notice || !added_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_WARNING;
  wcsncpy(data.szInfoTitle, platform::widen(notice->title).c_str(),
          sizeof data.szInfoTitle / sizeof data.szInfoTitle[0] - 1);
  wcsncpy(data.szInfo, platform::widen(notice->body).c_str(),
          sizeof data.szInfo / sizeof data.szInfo[0] - 1);
  notify_(NIM_MODIFY, &data);
}

void TrayIcon::open_menu() {
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(window_);
  TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window_, nullptr);
  PostMessageW(window_, WM_NULL, 0, 0);
}

LRESULT CALLBACK TrayIcon::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* tray = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == kDropMessage) {
    // The text is this window's whether or not the icon is still there.
    const std::unique_ptr<std::string> why(reinterpret_cast<std::string*>(lparam));
    if (tray && why) tray->on_drop(*why);
    return 0;
  }
  if (tray) {
    if (message == kCallbackMessage && wparam == kIconId) {
      const UINT mouse_message = LOWORD(lparam);
      if (mouse_message == WM_RBUTTONUP || mouse_message == WM_CONTEXTMENU) {
        tray->open_menu();
      } else {
        tray->on_icon_event(mouse_message);
      }
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {
      switch (LOWORD(wparam)) {
        case kShowCommand: tray->on_menu_item(kShowItemId); return 0;
        case kQuitCommand: tray->on_menu_item(kQuitItemId); return 0;
      }
    }
    if (message == taskbar_created_message() && message != 0) {
      tray->add_icon();
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace tavrisol::shell::win32
