#include "latency_probe.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "host_lookup.hpp"
#include "platform/os_error.hpp"
#include "stats_reading.hpp"

namespace tavrisol {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

ProbeOutcome failed(std::string text) {
  return ProbeOutcome{ProbeOutcome::Kind::failed, {}, std::move(text)};
}

// Everything one probe touches, shared between the timed wait and the connection attempt,
// which may outlive the wait when the lookup is still running at the limit. All of it is
// used only on one strand.
struct Attempt {
  explicit Attempt(const Strand& strand) : socket(strand), limit(strand) {}
  tcp::socket socket;
  asio::steady_timer limit;
  std::optional<ProbeOutcome> outcome;
  bool abandoned = false;  // the limit has passed: a late lookup result goes no further
};

std::optional<asio::ip::address> literal_address(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    asio::error_code error;
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
    if (!error) return asio::ip::address(v6);
    return std::nullopt;
  }
  asio::error_code error;
  auto address = asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return address;
}

// The time is taken before the connection is closed; nothing is sent.
ProbeOutcome connected(const std::shared_ptr<Attempt>& attempt, Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  asio::error_code ignored;
  attempt->socket.close(ignored);
  return ProbeOutcome{ProbeOutcome::Kind::connected, elapsed, {}};
}

asio::awaitable<ProbeOutcome> resolve_and_connect(std::shared_ptr<Attempt> attempt,
                                                  std::string host, std::uint16_t port,
                                                  Clock::time_point start) {
  asio::error_code error;
  // A name cannot hold a NUL; the resolver would see only the part before it.
  if (host.find('\0') != std::string::npos) {
    co_return failed(probe_error_text(asio::error::invalid_argument));
  }
  // An empty name would reach getaddrinfo as a null node, which means the local host; the
  // system resolver itself answers an empty name as unknown.
  if (host.empty()) co_return failed(probe_error_text(asio::error::host_not_found));
  // A literal address needs no resolver: the target "host:port" names it directly (an
  // IPv6 address there in brackets).
  if (auto literal = literal_address(host)) {
    co_await attempt->socket.async_connect(tcp::endpoint(*literal, port),
                                           asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return failed(probe_error_text(error));
    co_return connected(attempt, start);
  }
  // No address-configuration filter: every address the resolver gives is tried.
  auto results =
      co_await async_lookup(co_await asio::this_coro::executor, host, std::to_string(port),
                            asio::redirect_error(asio::use_awaitable, error));
  if (attempt->abandoned) co_return ProbeOutcome{ProbeOutcome::Kind::timed_out, {}, {}};
  if (error) co_return failed(probe_error_text(error));
  if (results.empty()) co_return failed(kNoAddressText);
  // Tries the addresses in turn; on failure the error is that of the last one.
  co_await asio::async_connect(attempt->socket, results,
                               asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return failed(probe_error_text(error));
  co_return connected(attempt, start);
}

asio::awaitable<ProbeOutcome> probe_on_strand(Strand strand, std::string host, std::uint16_t port,
                                              Clock::time_point start,
                                              std::chrono::milliseconds limit) {
  auto attempt = std::make_shared<Attempt>(strand);
  attempt->limit.expires_at(start + limit);
  asio::co_spawn(strand, resolve_and_connect(attempt, std::move(host), port, start),
                 [attempt](std::exception_ptr failure, ProbeOutcome outcome) {
                   if (failure) outcome = failed("internal error");
                   attempt->outcome = std::move(outcome);
                   attempt->limit.cancel();
                 });
  asio::error_code ignored;
  co_await attempt->limit.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (attempt->outcome) co_return std::move(*attempt->outcome);
  // Out of time. A lookup cannot be interrupted: its answer is discarded when it comes.
  attempt->abandoned = true;
  attempt->socket.close(ignored);
  co_return ProbeOutcome{ProbeOutcome::Kind::timed_out, {}, {}};
}

// The resolver's own wording (that of the C library's gai_strerror) for the resolver
// errors the runtime reports in its own categories. Windows reports them as system errors.
std::optional<std::string> resolver_message(const asio::error_code& error) {
  if (error.category() == asio::error::get_netdb_category()) {
    switch (error.value()) {
      case asio::error::host_not_found: return "Name or service not known";
      case asio::error::host_not_found_try_again: return "Temporary failure in name resolution";
      case asio::error::no_recovery: return "Non-recoverable failure in name resolution";
      case asio::error::no_data: return "No address associated with hostname";
      default: return std::nullopt;
    }
  }
  if (error.category() == asio::error::get_addrinfo_category()) {
    switch (error.value()) {
      case asio::error::service_not_found: return "Servname not supported for ai_socktype";
      case asio::error::socket_type_not_supported: return "ai_socktype not supported";
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string probe_error_text(const asio::error_code& error) {
  if (error.category() == asio::system_category()) {
    return platform::os_error(error.value()).text();
  }
  if (auto message = resolver_message(error)) return *message;
  return error.message();
}

asio::awaitable<ProbeOutcome> probe_tcp_connect(std::string host, std::uint16_t port,
                                                std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, probe_on_strand(strand, std::move(host), port, start, limit), asio::use_awaitable);
}

asio::awaitable<Expected<std::uint64_t, std::string>> ping_host(const LatencyProbe& probe,
                                                                std::string host,
                                                                std::uint16_t port,
                                                                std::chrono::milliseconds limit) {
  const ProbeOutcome outcome = co_await probe(std::move(host), port, limit);
  switch (outcome.kind) {
    case ProbeOutcome::Kind::connected: co_return whole_milliseconds(outcome.elapsed);
    case ProbeOutcome::Kind::failed: co_return unexpected("Connection failed: " + outcome.error);
    case ProbeOutcome::Kind::timed_out: break;
  }
  co_return unexpected(std::string("Timeout"));
}

}  // namespace tavrisol
