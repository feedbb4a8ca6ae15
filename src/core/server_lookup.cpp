/*
 * Turns a host into lists of IPv4 and IPv6 address texts within a time limit. A literal address is
 * answered at once; a name goes to a strand of its own, where resolve_on_strand starts the lookup
 * and waits on a timer. The lookup's completion stores its result in the shared Attempt and
 * cancels the timer, so the waiting coroutine wakes on the answer or at the limit, whichever comes
 * first.
 */
#include "server_lookup.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "host_lookup.hpp"
#include "latency_probe.hpp"

namespace tavrisol {
namespace {

using Outcome = Expected<ServerAddresses, std::string>;
// The runtime's completions need a value that can be made empty.
struct Found {
  ServerAddresses addresses;
  std::string error;  // empty on success
  Outcome outcome() && {
    if (!error.empty()) return unexpected(std::move(error));
    return std::move(addresses);
  }
};
using Strand = asio::strand<asio::any_io_executor>;

void add(ServerAddresses& addresses, const asio::ip::address& address) {
  auto& list = address.is_v4() ? addresses.ipv4 : addresses.ipv6;
  const std::string text = address.to_string();
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// Shared by the timed wait and the lookup, which may outlive it; used on one strand.
struct Attempt {
  explicit Attempt(const Strand& strand) : limit(strand) {}
  asio::steady_timer limit;
  std::optional<Found> found;
};

asio::awaitable<Found> resolve(std::string host) {
  asio::error_code error;
  auto results = co_await async_lookup(co_await asio::this_coro::executor, host, "443",
                                       asio::redirect_error(asio::use_awaitable, error));
  Found found;
  if (error) {
    found.error = probe_error_text(error);
    co_return found;
  }
  // The resolver can list one address more than once; add keeps the first and so the order.
  for (const auto& entry : results) add(found.addresses, entry.endpoint().address());
  // A lookup that succeeds without entries becomes an error, so an empty error text means at least
  // one address.
  if (found.addresses.ipv4.empty() && found.addresses.ipv6.empty()) found.error = kNoAddressText;
  co_return found;
}

asio::awaitable<Found> resolve_on_strand(Strand strand, std::string host,
                                         std::chrono::milliseconds limit) {
  auto attempt = std::make_shared<Attempt>(strand);
  attempt->limit.expires_after(limit);
  asio::co_spawn(strand, resolve(std::move(host)),
                 [attempt](std::exception_ptr failure, Found found) {
                   if (failure) found.error = "internal error";
                   attempt->found = std::move(found);
                   attempt->limit.cancel();
                 });
  asio::error_code ignored;
  co_await attempt->limit.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // The stored result decides, not the timer's error code: an answer that arrives just as the
  // limit expires is still used.
  if (attempt->found) co_return std::move(*attempt->found);
  // A lookup cannot be interrupted: its late answer is dropped.
  co_return Found{{}, "Timeout"};
}

}  // namespace

asio::awaitable<Outcome> lookup_server_addresses(std::string host,
                                                 std::chrono::milliseconds limit) {
  asio::error_code error;
  const auto literal = asio::ip::make_address(host, error);
  if (!error) {
    ServerAddresses addresses;
    add(addresses, literal);
    co_return addresses;
  }
  // A name cannot hold a NUL (the resolver would see only the part before it).
  if (host.empty() || host.find('\0') != std::string::npos) {
    co_return unexpected(probe_error_text(asio::error::host_not_found));
  }
  // The strand keeps the completion and the waiting coroutine from running at the same time on two
  // workers, so Attempt needs no lock.
  const Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  Found found = co_await asio::co_spawn(strand, resolve_on_strand(strand, std::move(host), limit),
                                        asio::use_awaitable);
  co_return std::move(found).outcome();
}

}  // namespace tavrisol
