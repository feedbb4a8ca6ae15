// Bounded waits for a child that has just been started to be ready: the engine once its local
// inbounds accept connections, the adapter program once its device is there. Each wait looks
// every few milliseconds and ends early when the child ends, so the connect learns of a child
// that exits at once while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "config_guard.hpp"

namespace tavrisol {

// How often a wait looks again.
inline constexpr std::chrono::milliseconds kReadinessRetry{15};
// The longest one connection attempt to a local endpoint may take (a loopback connection is
// accepted or refused at once; only a listener whose queue is full keeps it waiting).
inline constexpr std::chrono::milliseconds kLocalAttemptLimit{50};

// A TCP endpoint of the engine's own: the literal loopback address and the port of one inbound.
struct LocalEndpoint {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const LocalEndpoint&) const = default;
};

// The TCP endpoints that the engine opens for a configuration as it is given to the engine:
// one per inbound with a loopback "listen" (absent: 127.0.0.1; "localhost" as 127.0.0.1) and
// one port (a number or a decimal text, 1 to 65535). Left out, since a TCP connection cannot
// tell whether they are open: Unix sockets, port ranges, and inbounds whose "settings"
// "network" names no "tcp" (UDP only). Nothing when the configuration is not an object.
std::vector<LocalEndpoint> local_inbound_endpoints(const EngineConfig& config);

// Looks with `ready` at once and then every `retry` until it gives true or `limit` has passed
// since the call; true when it gave true. A limit of zero looks nothing up and gives false.
asio::awaitable<bool> wait_until_ready(const std::function<asio::awaitable<bool>()>& ready,
                                       std::chrono::milliseconds limit,
                                       std::chrono::milliseconds retry = kReadinessRetry);

// Which of the engine's endpoints have accepted a connection since its start.
class EngineEndpoints {
 public:
  // Taken just before the engine starts: an endpoint that accepts already belongs to another
  // program (a port in use), so its answer would say nothing about the engine and it is left
  // out (the engine then fails to listen and exits, which the wait sees).
  static asio::awaitable<EngineEndpoints> before_start(std::vector<LocalEndpoint> endpoints);

  // True once each endpoint has accepted one connection (each is tried until it has); never
  // true when none was left to try. The connections are closed at once; nothing is sent.
  asio::awaitable<bool> all_accepting();

 private:
  std::vector<LocalEndpoint> pending_;
  bool any_ = false;  // some endpoint was left to try
};

}  // namespace tavrisol
