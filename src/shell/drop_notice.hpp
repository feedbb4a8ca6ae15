// The system notification of a tunnel that went down by itself: the user is told only when
// the window is off screen (hidden to the tray or minimised); on screen the page shows it.
// The same on every system; the shells show it (GNotification, the tray balloon).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrisol::shell {

struct DropNotice {
  std::string title;
  std::string body;
};

// `why`: the reason the core gives for the drop (its "Tunnel dropped: " line's).
std::optional<DropNotice> drop_notice(bool window_on_screen, std::string_view why);

}  // namespace tavrisol::shell
