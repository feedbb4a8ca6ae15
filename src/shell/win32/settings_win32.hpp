// The program's identity and window settings in the wide text the Win32 API takes.
#pragma once

namespace tavrisol::shell::win32 {

inline constexpr wchar_t kProductName[] = L"Tavrisol";
inline constexpr wchar_t kWindowTitle[] = L"Tavrisol";
inline constexpr wchar_t kTrayTooltip[] = L"Tavrisol";
inline constexpr wchar_t kMainWindowClass[] = L"TavrisolMainWindow";
inline constexpr int kWindowWidth = 900;  // logical pixels, client area
inline constexpr int kWindowHeight = 620;
inline constexpr int kWindowMinWidth = 700;
inline constexpr int kWindowMinHeight = 500;

// Tray menu items: id and label.
inline constexpr char kShowItemId[] = "show";
inline constexpr wchar_t kShowItemLabel[] = L"Открыть Tavrisol";
inline constexpr char kQuitItemId[] = "quit";
inline constexpr wchar_t kQuitItemLabel[] = L"Выход";

}  // namespace tavrisol::shell::win32
