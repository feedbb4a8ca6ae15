// Timed TCP connection to a host and port: name resolution with the system resolver, then
// the resolved addresses in turn until one accepts, the whole attempt under one limit.
// The connection is closed at once; nothing is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>

#include "platform/expected.hpp"

namespace tavrisol {

struct ProbeOutcome {
  enum class Kind { connected, failed, timed_out };
  Kind kind = Kind::failed;
  // connected: time from the start of the probe to the accepted connection.
  std::chrono::nanoseconds elapsed{0};
  // failed: the error text of the failing step.
  std::string error;
};

// Connects to `host`:`port` within `limit`, counted from the call. A resolver still busy
// at the limit is abandoned (its late answer is discarded), so the call never outlasts the
// limit by more than scheduling delays.
asio::awaitable<ProbeOutcome> probe_tcp_connect(std::string host, std::uint16_t port,
                                                std::chrono::milliseconds limit);

// How the tunnel manager probes (probe_tcp_connect; tests give one that stays off the
// network).
using LatencyProbe = std::function<asio::awaitable<ProbeOutcome>(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit)>;

// vpn_ping's measurement with `probe`: the latency in whole milliseconds, or "Connection
// failed: " and the error text, or "Timeout" when the limit passed first.
asio::awaitable<Expected<std::uint64_t, std::string>> ping_host(const LatencyProbe& probe,
                                                                std::string host,
                                                                std::uint16_t port,
                                                                std::chrono::milliseconds limit);

// The text for a failed step: a system error as the system's message and " (os error N)";
// a resolver error as the resolver's own message.
std::string probe_error_text(const asio::error_code& error);

// The text when resolution gave no address at all.
inline constexpr char kNoAddressText[] = "could not resolve to any address";

}  // namespace tavrisol
