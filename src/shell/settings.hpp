// The program's built-in identity and window settings.
#pragma once

namespace tavrisol::shell {

inline constexpr char kProductName[] = "Tavrisol";
inline constexpr char kVersion[] = "1.0.0";
inline constexpr char kPackageName[] = "tavrisol";
inline constexpr char kWindowLabel[] = "main";
inline constexpr int kWindowWidth = 900;
inline constexpr int kWindowHeight = 620;
inline constexpr int kWindowMinWidth = 700;
inline constexpr int kWindowMinHeight = 500;

// The app's private origin. Local storage is keyed by it: it never changes.
inline constexpr char kScheme[] = "app";
inline constexpr char kOrigin[] = "app://localhost";
inline constexpr char kStartUrl[] = "app://localhost/";

// Tray.
inline constexpr char kTrayTooltip[] = "Tavrisol";
inline constexpr char kShowItemId[] = "show";
inline constexpr char kShowItemLabel[] = "Открыть Tavrisol";
inline constexpr char kQuitItemId[] = "quit";
inline constexpr char kQuitItemLabel[] = "Выход";

}  // namespace tavrisol::shell
