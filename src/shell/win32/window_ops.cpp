#include "window_ops.hpp"

namespace tavrisol::shell::win32 {

void show_and_focus(HWND window) {
  if (!IsWindow(window)) return;
  ShowWindow(window, SW_SHOW);
  // Only a minimised window is restored: a maximised one stays maximised.
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  SetFocus(window);
}

void toggle_window(HWND window) {
  if (!IsWindow(window)) return;
  if (IsWindowVisible(window)) {
    ShowWindow(window, SW_HIDE);
  } else {
    show_and_focus(window);
  }
}

}  // namespace tavrisol::shell::win32
