// The server's addresses for its host routes: a literal address as it is, a host name
// resolved with the system resolver under a limit (as the latency probe does), so the
// routes never go up with a name in place of an address.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/expected.hpp"

namespace tavrisol {

struct ServerAddresses {
  std::vector<std::string> ipv4;  // in the resolver's order, without repeats
  std::vector<std::string> ipv6;
};

// The addresses of `host` within `limit`; an error text when there are none: the
// resolver's own text, "could not resolve to any address", or "Timeout".
asio::awaitable<Expected<ServerAddresses, std::string>> lookup_server_addresses(
    std::string host, std::chrono::milliseconds limit);

using ServerLookup = std::function<asio::awaitable<Expected<ServerAddresses, std::string>>(
    std::string host, std::chrono::milliseconds limit)>;

}  // namespace tavrisol
