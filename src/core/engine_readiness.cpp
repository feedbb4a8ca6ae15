/*
 * Turns the engine's configuration into loopback TCP endpoints and finds out by connecting whether
 * they answer. local_inbound_endpoints gives the candidates, before_start drops those that already
 * accept, and all_accepting tries the rest and forgets each one that answers. Its result suits the
 * `ready` check of wait_until_ready, which repeats it until a deadline. before_start has to finish
 * before the engine starts, or the engine's own listeners would be dropped too.
 */
#include "engine_readiness.hpp"

#include <algorithm>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include "config_guard.hpp"
#include "engine_stats_config.hpp"
#include "latency_probe.hpp"

namespace tavrisol {
namespace {

using Json = EngineConfig;

// The number is compared at 64 bits before it is narrowed, so 65616 is refused instead of wrapping
// to 80. Negative numbers, fractions and other types give nothing.
std::optional<std::uint16_t> single_port(const Json& value) {
  std::optional<std::uint32_t> port;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= 65535) port = static_cast<std::uint32_t>(number);
  } else if (value.is_string()) {
    port = parse_port_number(value.get_ref<const std::string&>());
  }
  // Needed for the text form, where parse_port_number lets "0" and "99999" through.
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// The literal address to connect to for a loopback "listen" value; nothing for any other.
std::optional<std::string> connect_address(const Json& inbound) {
  const auto listen = inbound.find("listen");
  if (listen == inbound.end()) return std::string("127.0.0.1");
  if (!listen->is_string()) return std::nullopt;
  const std::string& address = listen->get_ref<const std::string&>();
  if (!is_loopback_listen(address)) return std::nullopt;
  if (address == "localhost") return std::string("127.0.0.1");
  if (address == "[::1]") return std::string("::1");
  return address;
}

bool takes_tcp(const Json& inbound) {
  const auto settings = inbound.find("settings");
  if (settings == inbound.end() || !settings->is_object()) return true;
  const auto network = settings->find("network");
  if (network == settings->end() || !network->is_string()) return true;
  // A substring test: "tcp,udp" passes, "udp" does not.
  return network->get_ref<const std::string&>().find("tcp") != std::string::npos;
}

asio::awaitable<bool> accepts(const LocalEndpoint& endpoint) {
  const ProbeOutcome outcome =
      co_await probe_tcp_connect(endpoint.address, endpoint.port, kLocalAttemptLimit);
  co_return outcome.kind == ProbeOutcome::Kind::connected;
}

}  // namespace

std::vector<LocalEndpoint> local_inbound_endpoints(const EngineConfig& config) {
  std::vector<LocalEndpoint> endpoints;
  if (!config.is_object()) return endpoints;
  const auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return endpoints;
  for (const Json& inbound : *inbounds) {
    if (!inbound.is_object() || !takes_tcp(inbound)) continue;
    const auto port_value = inbound.find("port");
    if (port_value == inbound.end()) continue;
    const auto port = single_port(*port_value);
    auto address = connect_address(inbound);
    if (!port || !address) continue;
    LocalEndpoint endpoint{std::move(*address), *port};
    // Two inbounds with the same address and port become one endpoint, so it is probed once.
    if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
      endpoints.push_back(std::move(endpoint));
    }
  }
  return endpoints;
}

asio::awaitable<bool> wait_until_ready(const std::function<asio::awaitable<bool>()>& ready,
                                       std::chrono::milliseconds limit,
                                       std::chrono::milliseconds retry) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The time is checked only between looks, so a look begun just before the deadline still runs to
  // its end.
  while (std::chrono::steady_clock::now() < deadline) {
    if (co_await ready()) co_return true;
    // The pause is cut at the deadline. With a limit of 40 ms, a retry of 15 ms and instant looks,
    // it looks at 0, 15 and 30, then wakes at 40 and gives false.
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + retry));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

asio::awaitable<EngineEndpoints> EngineEndpoints::before_start(
    std::vector<LocalEndpoint> endpoints) {
  EngineEndpoints result;
  for (auto& endpoint : endpoints) {
    if (!co_await accepts(endpoint)) result.pending_.push_back(std::move(endpoint));
  }
  // pending_ is empty both when nothing was left to try and when everything has answered; any_
  // keeps the two apart.
  result.any_ = !result.pending_.empty();
  co_return result;
}

asio::awaitable<bool> EngineEndpoints::all_accepting() {
  if (!any_) co_return false;
  std::vector<LocalEndpoint> still;
  for (auto& endpoint : pending_) {
    // Moving leaves emptied entries in pending_ until the assignment after the loop, so two calls
    // on one object must not overlap.
    if (!co_await accepts(endpoint)) still.push_back(std::move(endpoint));
  }
  pending_ = std::move(still);
  co_return pending_.empty();
}

}  // namespace tavrisol
