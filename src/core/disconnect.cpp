// The user's disconnect.
#include "text.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

asio::awaitable<void> TunnelManager::disconnect() {
  // The user's disconnect: the kill switch's rules go too.
  if (tunnel_.guard.applied()) progress_line("Firewall rules removed");
  tunnel_.guard.disconnected();
  tunnel_.proxy_held_closed = false;
  ++tunnel_.generation;
  take_down();
  // The block the helper's kill switch holds goes too, and a tunnel of ours the helper still
  // runs for an earlier run of the app (one that was killed).
  if (!tunnel_.helper_owned && platform_->full_system) {
    auto now = platform_->full_system->state(timings.helper_limit);
    tunnel_.helper_owned =
        now && now->ours && now->status != platform::HelperTunnelState::Status::disconnected;
  }
  release_helper();
  tunnel_.status = TunnelStatus::disconnected;
  tunnel_.stats = TrafficStats{};
  tunnel_.server_address = std::nullopt;
  tunnel_.system_proxy_left_alone = false;
  tunnel_.last_error = std::nullopt;
  co_return;
}

}  // namespace tavrisol
