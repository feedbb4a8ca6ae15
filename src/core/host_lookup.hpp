// Name resolution with the system resolver, one thread per lookup. The runtime's own
// resolver runs every lookup of an io_context on one thread, so a lookup that hangs (a
// silent DNS server) would hold up every later one, even after its caller has given up on
// it; here each lookup is independent, and an abandoned one only finishes in the background.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

namespace tavrisol {

using LookupResults = asio::ip::tcp::resolver::results_type;

// Owns the lookup threads of one execution context. At the context's shutdown it waits for
// the running lookups (as the runtime's own resolver does) and drops their completions.
class HostLookupService : public asio::execution_context::service {
 public:
  using Completion = std::function<void(asio::error_code, LookupResults)>;
  static inline asio::execution_context::id id;

  explicit HostLookupService(asio::execution_context& owner) : service(owner) {}
  ~HostLookupService() override { shutdown(); }

  // Resolves `host` (numeric `port`) on a new thread; `done` is posted to `deliver_to`.
  void start(std::string host, std::string port, asio::any_io_executor deliver_to, Completion done);

 private:
  struct Lookup {
    std::thread thread;
    bool finished = false;
  };

  void shutdown() override;

  std::mutex mutex_;
  bool shut_down_ = false;
  std::list<std::shared_ptr<Lookup>> lookups_;
};

// Resolves `host`:`port` (all addresses, no address-configuration filter). Completes on
// `executor` with (error, results).
template <class Token>
auto async_lookup(asio::any_io_executor executor, std::string host, std::string port,
                  Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code, LookupResults)>(
      [](auto handler, asio::any_io_executor executor, std::string host, std::string port) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto& context = asio::query(executor, asio::execution::context);
        asio::use_service<HostLookupService>(context).start(
            std::move(host), std::move(port), executor,
            [shared](asio::error_code error, LookupResults results) {
              std::move (*shared)(error, std::move(results));
            });
      },
      token, std::move(executor), std::move(host), std::move(port));
}

}  // namespace tavrisol
