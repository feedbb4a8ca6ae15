// The program's built-in identity and window settings.
#pragma once

#include "tavrisol_version.h"

namespace tavrisol::shell {

inline constexpr char kProductName[] = "Tavrisol";
inline constexpr char kVersion[] = TAVRISOL_VERSION;  // the project version in CMakeLists.txt
inline constexpr char kPackageName[] = "tavrisol";
inline constexpr char kWindowLabel[] = "main";
inline constexpr int kWindowWidth = 900;
inline constexpr int kWindowHeight = 620;
inline constexpr int kWindowMinWidth = 700;
inline constexpr int kWindowMinHeight = 500;

// The app's private origin, served only from the embedded table. Local storage is keyed by
// it: it never changes. A development build (CMake option TAVRISOL_UI_DEV_SERVER) loads the
// interface from the interface's development server (`npm run dev`, port 1420) instead, so
// edits show without rebuilding; its storage is then kept under that origin.
inline constexpr char kScheme[] = "app";
#ifdef TAVRISOL_UI_DEV_SERVER_ORIGIN
inline constexpr char kOrigin[] = TAVRISOL_UI_DEV_SERVER_ORIGIN;
#else
inline constexpr char kOrigin[] = "app://localhost";
#endif
inline constexpr char kStartUrl[] = "/";  // joined to kOrigin

// How long the window stays hidden before the web view is destroyed to give its memory
// back (the web and network processes end); showing the window creates it again.
inline constexpr int kWebViewReleaseDelaySeconds = 10 * 60;
// The page's two names for handing its state over a release (ui/src/viewState.ts).
inline constexpr char kPageCaptureGlobal[] = "__tavrisolViewState";
inline constexpr char kPageRestoreGlobal[] = "__TAVRISOL_RESTORE__";

// Tray.
inline constexpr char kTrayTooltip[] = "Tavrisol";
inline constexpr char kShowItemId[] = "show";
inline constexpr char kShowItemLabel[] = "Открыть Tavrisol";
inline constexpr char kQuitItemId[] = "quit";
inline constexpr char kQuitItemLabel[] = "Выход";

}  // namespace tavrisol::shell
