// The window labelled "main": "Tavrisol", 900 by 620 logical pixels of content, centred,
// never smaller than 700 by 500; asking it to close hides it.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/expected.hpp"
#include "platform/windows/win_handles.hpp"
#include "web_view_host.hpp"

namespace tavrisol::shell::win32 {

class MainWindow {
 public:
  // Creates the window centred on the primary screen's work area, shown and focused when
  // `visible`. Icons come from the resources of `icons`.
  static Expected<std::unique_ptr<MainWindow>, std::string> create(HINSTANCE instance,
                                                                   HMODULE icons, bool visible);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND handle() const { return window_; }

  // The web view that fills the window; it is told about every new size.
  void set_content(WebViewHost* content);
  // A text the window shows in place of the web view.
  void set_notice(std::wstring text);
  // Runs `ending` once when the user's session ends (logoff, shutdown, restart), before the
  // system ends the process. A session end that another program cancels runs nothing.
  void on_session_end(std::function<void()> ending);

  // The outer size of a window whose content is `width` by `height` logical pixels at
  // `dpi` (96 = 100 %).
  static SIZE outer_size(int width, int height, UINT dpi);
  // The DPI the window is shown at.
  UINT dpi() const;

 private:
  MainWindow() = default;
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);

  HWND window_ = nullptr;
  platform::UniqueIcon big_icon_;
  platform::UniqueIcon small_icon_;
  WebViewHost* content_ = nullptr;
  std::wstring notice_;
  std::function<void()> session_end_;
};

// Makes the process aware of each monitor's DPI, so the window is sized in logical pixels
// and drawn sharp. Call before any window exists.
void enable_per_monitor_dpi();

}  // namespace tavrisol::shell::win32
