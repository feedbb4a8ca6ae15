#include "host_lookup.hpp"

#include <asio/io_context.hpp>

namespace tavrisol {

void HostLookupService::start(std::string host, std::string port, asio::any_io_executor deliver_to,
                              Completion done) {
  std::lock_guard guard(mutex_);
  if (shut_down_) return;  // the context is going away: the completion is dropped
  // Threads of finished lookups are joined here, so they never pile up.
  for (auto it = lookups_.begin(); it != lookups_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = lookups_.erase(it);
    } else {
      ++it;
    }
  }
  auto lookup = std::make_shared<Lookup>();
  lookups_.push_back(lookup);
  lookup->thread =
      std::thread([this, lookup, host = std::move(host), port = std::move(port),
                   deliver_to = std::move(deliver_to), done = std::move(done)]() mutable {
        asio::error_code error;
        LookupResults results;
        {
          asio::io_context private_context;  // only for the blocking resolve on this thread
          asio::ip::tcp::resolver resolver(private_context);
          results = resolver.resolve(host, port, asio::ip::tcp::resolver::numeric_service, error);
        }
        std::lock_guard guard(mutex_);
        // Posting under the lock: once shutdown has begun nothing more reaches the context.
        if (!shut_down_) {
          asio::post(deliver_to,
                     [done = std::move(done), error, results = std::move(results)]() mutable {
                       done(error, std::move(results));
                     });
        }
        done = nullptr;  // a dropped completion is released here, while shutdown waits
        lookup->finished = true;
      });
}

void HostLookupService::shutdown() {
  std::list<std::shared_ptr<Lookup>> running;
  {
    std::lock_guard guard(mutex_);
    shut_down_ = true;
    running.swap(lookups_);
  }
  for (auto& lookup : running) {
    if (lookup->thread.joinable()) lookup->thread.join();
  }
}

}  // namespace tavrisol
