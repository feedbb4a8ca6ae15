/*
 * Runs one io_context on at least two threads; stop() empties the worker list, so the destructor's
 * later call finds nothing to join.
 */
#include "runtime.hpp"

#include <algorithm>

namespace tavrisol {

Runtime::Runtime(unsigned workers) : work_(asio::make_work_guard(context_)) {
  workers = std::max(workers, 2u);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace tavrisol
