/*
 * Creates the main window and answers its messages. create() passes the object through
 * CreateWindowExW to window_proc, which stores it in the window's user data and sends later
 * messages to handle_message. That method tells the attached web view host about size, visibility,
 * focus and moves, and paints the notice text. Sizes start as logical pixels and become outer
 * window pixels through the DPI helpers.
 */
#include "main_window.hpp"

#include <utility>

#include "icons.hpp"
#include "platform/os_error.hpp"
#include "resource_ids.h"
#include "settings_win32.hpp"
#include "single_instance.hpp"
#include "wide_text.hpp"
#include "window_ops.hpp"

namespace tavrisol::shell::win32 {
namespace {

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;  // title bar, border, resizable, min/max, close
constexpr DWORD kExStyle = WS_EX_APPWINDOW;

// DPI functions of Windows 10: looked up at run time so the program still starts where
// they are missing (the window is then sized at 96 DPI).
template <class Function>
Function user32_function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)))
                : nullptr;
}

UINT system_dpi() {
  using GetDpiForSystemFn = UINT(WINAPI*)();
  static const auto get = user32_function<GetDpiForSystemFn>("GetDpiForSystem");
  if (get) return get();
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

RECT frame_for_client(int width, int height, UINT dpi) {
  // 900 by 620 at 144 DPI gives a client area of 1350 by 930. The frame then grows outwards, so
  // left and top turn negative and callers must take differences, not right and bottom alone.
  RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), 96),
            MulDiv(height, static_cast<int>(dpi), 96)};
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = user32_function<AdjustForDpiFn>("AdjustWindowRectExForDpi");
  if (!adjust || !adjust(&rect, kStyle, FALSE, kExStyle, dpi)) {
    AdjustWindowRectEx(&rect, kStyle, FALSE, kExStyle);
  }
  return rect;
}

}  // namespace

void enable_per_monitor_dpi() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  if (const auto set = user32_function<SetContextFn>("SetProcessDpiAwarenessContext")) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    if (set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)))) return;
  }
  using SetAwareFn = BOOL(WINAPI*)();
  // Reached when the newer function is missing or refuses; this call makes the process aware of
  // the system DPI only, not of each monitor's.
  if (const auto set = user32_function<SetAwareFn>("SetProcessDPIAware")) set();
}

SIZE MainWindow::outer_size(int width, int height, UINT dpi) {
  const RECT frame = frame_for_client(width, height, dpi);
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

UINT MainWindow::dpi() const {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get = user32_function<GetDpiForWindowFn>("GetDpiForWindow");
  // 0 means no function, no window yet or a failed call; the system DPI then stands in.
  const UINT value = get && window_ ? get(window_) : 0;
  return value ? value : system_dpi();
}

Expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(HINSTANCE instance,
                                                                      HMODULE icons, bool visible) {
  std::unique_ptr<MainWindow> main(new MainWindow());
  main->big_icon_.reset(load_icon_of_size(icons, TAVRISOL_IDI_APP, GetSystemMetrics(SM_CXICON)));
  // The window's own icon: the application icon's 16-pixel image.
  main->small_icon_.reset(load_icon_of_size(icons, TAVRISOL_IDI_APP, 16));

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kMainWindowClass;
  window_class.hIcon = main->big_icon_.get();
  window_class.hIconSm = main->small_icon_.get();
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return unexpected("Failed to register the window class: " + platform::last_os_error().text());
  }

  // Centred on the primary screen's work area, at the system DPI (a different DPI of the
  // monitor it lands on is applied by WM_DPICHANGED).
  const UINT dpi = system_dpi();
  const SIZE size = outer_size(kWindowWidth, kWindowHeight, dpi);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    area = monitor.rcWork;
  }
  // The area's own origin counts, since a taskbar at the left or top moves it: an area from 60 to
  // 1920 and a width of 920 give x = 60 + (1860 - 920) / 2 = 530.
  const int x = area.left + ((area.right - area.left) - size.cx) / 2;
  const int y = area.top + ((area.bottom - area.top) - size.cy) / 2;

  // window_proc already sets window_ during this call, as the messages of creation need it. On
  // failure the assignment puts it back to null, so the destructor does not destroy a dead handle.
  main->window_ =
      CreateWindowExW(kExStyle, kMainWindowClass, platform::widen(kProductName).c_str(), kStyle, x,
                      y, size.cx, size.cy, nullptr, nullptr, instance, main.get());
  if (!main->window_) {
    return unexpected("Failed to create the window: " + platform::last_os_error().text());
  }
  // A later copy's hand-over reaches this window even when this copy runs elevated.
  allow_show_request(main->window_);
  if (main->small_icon_) {
    SendMessageW(main->window_, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(main->small_icon_.get()));
  }
  if (main->big_icon_) {
    SendMessageW(main->window_, WM_SETICON, ICON_BIG,
                 reinterpret_cast<LPARAM>(main->big_icon_.get()));
  }
  if (visible) {
    ShowWindow(main->window_, SW_SHOW);
    UpdateWindow(main->window_);
    SetForegroundWindow(main->window_);
  }
  return main;
}

MainWindow::~MainWindow() {
  if (window_) {
    // The link is cut first: DestroyWindow still sends messages, and they must go to
    // DefWindowProcW rather than to an object being destroyed. The icons are members, so they
    // outlive the window.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void MainWindow::set_content(WebViewHost* content) {
  // Not owned: the host must stay alive while it is attached, and nullptr detaches it. It gets its
  // bounds at once, since a window that already has its size may send no WM_SIZE.
  content_ = content;
  if (content_) {
    RECT client{};
    GetClientRect(window_, &client);
    content_->resize(client);
    // Started hidden (at login): the web view's hidden time counts from now.
    if (!IsWindowVisible(window_)) {
      content_->set_shown(false);
      content_->set_hidden(true);
    }
  }
}

void MainWindow::set_notice(std::wstring text) {
  notice_ = std::move(text);
  // Erasing the background too removes the former text; the new one appears with the next
  // WM_PAINT.
  InvalidateRect(window_, nullptr, TRUE);
}

LRESULT CALLBACK MainWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* created = static_cast<MainWindow*>(create->lpCreateParams);
    created->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
  }
  auto* main = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages before WM_NCCREATE, such as the first WM_GETMINMAXINFO, and those after the
  // destructor cleared the pointer find no object.
  if (main) return main->handle_message(message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT MainWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      // The close button, Alt+F4 and the system menu hide the window; only the tray's
      // "quit" ends the program.
      ShowWindow(window_, SW_HIDE);
      // DefWindowProcW would destroy the window.
      return 0;
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      // The limit applies to the outer size, so the minimum content is converted at the current
      // DPI: 700 by 500 is 1050 by 750 at 144, plus the frame.
      const SIZE minimum = outer_size(kWindowMinWidth, kWindowMinHeight, dpi());
      limits->ptMinTrackSize.x = minimum.cx;
      limits->ptMinTrackSize.y = minimum.cy;
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The suggested rectangle is already scaled for the new DPI; the resize brings WM_SIZE,
      // which fits the web view.
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SHOWWINDOW:
      if (content_) {
        // This message comes before the visibility changes, so wparam is asked rather than
        // IsWindowVisible. Hidden follows the window alone; shown also needs it not minimized.
        content_->set_hidden(wparam == FALSE);
        content_->set_shown(wparam != FALSE && !IsIconic(window_));
      }
      return DefWindowProcW(window_, message, wparam, lparam);
    case WM_SIZE:
      if (content_) {
        // A minimized window has no useful client area: the host keeps its bounds and is only
        // marked not shown, until the WM_SIZE of the restore.
        if (wparam == SIZE_MINIMIZED) {
          content_->set_shown(false);
          return 0;
        }
        RECT client{};
        GetClientRect(window_, &client);
        content_->resize(client);
        // A hidden window can be resized as well, and that must not mark the web view shown.
        content_->set_shown(IsWindowVisible(window_) != FALSE);
      }
      return 0;
    case WM_SETFOCUS:
      if (content_) content_->focus();
      return 0;
    case WM_MOVE:
      if (content_) content_->parent_moved();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      // Begin and end run even without a notice: they validate the region, or WM_PAINT would keep
      // coming.
      HDC dc = BeginPaint(window_, &paint);
      if (!notice_.empty()) {
        RECT client{};
        GetClientRect(window_, &client);
        const int margin = MulDiv(32, static_cast<int>(dpi()), 96);
        InflateRect(&client, -margin, -margin);
        SetBkMode(dc, TRANSPARENT);
        HGDIOBJ font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        DrawTextW(dc, notice_.c_str(), static_cast<int>(notice_.size()), &client,
                  DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
        SelectObject(dc, font);
      }
      EndPaint(window_, &paint);
      return 0;
    }
    case WM_QUERYENDSESSION:
      // Nothing holds the session; what it takes to end is done once it does end.
      return TRUE;
    case WM_ENDSESSION:
      // The process may be ended at any moment after this returns.
      if (wparam != FALSE && session_end_) std::exchange(session_end_, nullptr)();
      return 0;
    default:
      // The number is known only at run time, so it cannot be a case label. 0 means registration
      // failed and equals WM_NULL, which must not bring the window up.
      if (message == show_request_message() && message != 0) {
        show_and_focus(window_);
        return 0;
      }
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

void MainWindow::on_session_end(std::function<void()> ending) { session_end_ = std::move(ending); }

}  // namespace tavrisol::shell::win32
