// What the tray does to the main window. Every step may fail; failures are ignored and
// the next click tries again.
#pragma once

#include <windows.h>

namespace tavrisol::shell::win32 {

// Show the window, restore it when minimised, and give it the keyboard focus.
void show_and_focus(HWND window);

// Hide a visible window (a minimised one counts as visible); otherwise show_and_focus.
void toggle_window(HWND window);

}  // namespace tavrisol::shell::win32
