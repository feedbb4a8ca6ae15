// The Win32 shell's own names. Sizes, labels and texts are the shared ones of settings.hpp
// (UTF-8); the Win32 calls take them widened (platform::widen).
#pragma once

#include "settings.hpp"

namespace tavrisol::shell::win32 {

using shell::kProductName;
using shell::kQuitItemId;
using shell::kQuitItemLabel;
using shell::kShowItemId;
using shell::kShowItemLabel;
using shell::kTrayTooltip;
using shell::kWindowHeight;
using shell::kWindowMinHeight;
using shell::kWindowMinWidth;
using shell::kWindowWidth;

inline constexpr wchar_t kMainWindowClass[] = L"TavrisolMainWindow";

}  // namespace tavrisol::shell::win32
