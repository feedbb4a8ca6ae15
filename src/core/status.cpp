// The tunnel's status, as vpn_get_status answers it.
#include "tunnel_manager.hpp"

namespace tavrisol {

asio::awaitable<TunnelStatus> TunnelManager::status() { co_return tunnel_.status; }

}  // namespace tavrisol
