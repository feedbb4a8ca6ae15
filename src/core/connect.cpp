// Connect and disconnect sequences.
#include <stdexcept>

#include "tunnel_manager.hpp"

namespace tavrisol {

asio::awaitable<Expected<void, std::string>> TunnelManager::connect(std::string) {
  throw std::runtime_error("vpn_connect is not available yet");
  co_return Expected<void, std::string>{};
}

asio::awaitable<void> TunnelManager::disconnect() {
  throw std::runtime_error("vpn_disconnect is not available yet");
  co_return;
}

}  // namespace tavrisol
