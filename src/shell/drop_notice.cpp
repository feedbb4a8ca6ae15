/*
 * Builds the notice for a dropped tunnel, adding the reason after a colon only when there is one.
 */
#include "drop_notice.hpp"

#include "settings.hpp"

namespace tavrisol::shell {

std::optional<DropNotice> drop_notice(bool window_on_screen, std::string_view why) {
  if (window_on_screen) return std::nullopt;
  std::string body = "VPN отключился";
  if (!why.empty()) {
    body += ": ";
    body += why;
  }
  return DropNotice{kProductName, std::move(body)};
}

}  // namespace tavrisol::shell
