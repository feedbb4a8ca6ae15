// The tunnel's status and state, as vpn_get_status and vpn_get_state answer them.
#include "tunnel_manager.hpp"

namespace tavrisol {

asio::awaitable<TunnelStatus> TunnelManager::status() { co_return tunnel_.status; }

asio::awaitable<TunnelManager::State> TunnelManager::state() {
  co_return State{tunnel_.status, tunnel_.mode, kill_switch_blocking(), tunnel_.last_error};
}

}  // namespace tavrisol
