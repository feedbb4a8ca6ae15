// Traffic statistics and the latency probe.
#include <stdexcept>

#include "tunnel_manager.hpp"

namespace tavrisol {

asio::awaitable<TrafficStats> TunnelManager::stats() {
  throw std::runtime_error("vpn_get_stats is not available yet");
  co_return TrafficStats{};
}

asio::awaitable<Expected<std::uint64_t, std::string>> TunnelManager::ping(std::string,
                                                                          std::uint16_t) {
  throw std::runtime_error("vpn_ping is not available yet");
  co_return std::uint64_t{0};
}

}  // namespace tavrisol
