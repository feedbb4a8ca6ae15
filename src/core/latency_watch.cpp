#include "latency_watch.hpp"

#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "stats_reading.hpp"

namespace tavrisol {

// The probing's pause between two probes, on its own strand of the runtime; owned by the
// probing alone (the runtime's objects must not outlive it), reached by the watch through a
// weak pointer.
struct Pause {
  explicit Pause(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

// What the watch and its probing share.
struct LatencyWatch::Shared {
  mutable std::mutex mutex;
  bool stopped = false;
  std::optional<std::uint64_t> latest;
  std::uint64_t ended = 0;
  std::weak_ptr<Pause> pause;

  bool is_stopped() const {
    std::lock_guard guard(mutex);
    return stopped;
  }
};

namespace {

asio::awaitable<void> keep_probing(std::shared_ptr<LatencyWatch::Shared> shared,
                                   std::shared_ptr<Pause> pause, LatencyProbe probe,
                                   std::string host, std::uint16_t port,
                                   std::chrono::milliseconds limit,
                                   std::chrono::milliseconds interval) {
  while (!shared->is_stopped()) {
    const auto started = std::chrono::steady_clock::now();
    const ProbeOutcome outcome = co_await probe(host, port, limit);
    {
      std::lock_guard guard(shared->mutex);
      if (shared->stopped) break;
      ++shared->ended;
      // A probe that failed keeps the last result.
      if (outcome.kind == ProbeOutcome::Kind::connected) {
        shared->latest = whole_milliseconds(outcome.elapsed);
      }
    }
    pause->timer.expires_at(started + interval);
    asio::error_code cancelled;
    co_await pause->timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

}  // namespace

LatencyWatch::LatencyWatch(const asio::any_io_executor& executor, LatencyProbe probe,
                           std::string host, std::uint16_t port, std::chrono::milliseconds limit,
                           std::chrono::milliseconds interval)
    : shared_(std::make_shared<Shared>()) {
  auto pause = std::make_shared<Pause>(executor);
  shared_->pause = pause;
  const auto strand = pause->strand;
  asio::co_spawn(strand,
                 keep_probing(shared_, std::move(pause), std::move(probe), std::move(host), port,
                              limit, interval),
                 asio::detached);
}

LatencyWatch::~LatencyWatch() {
  std::lock_guard guard(shared_->mutex);
  shared_->stopped = true;
}

void LatencyWatch::stop() {
  {
    std::lock_guard guard(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
  }
  // Wakes the probing from its pause between two probes, so it ends now.
  if (auto pause = shared_->pause.lock()) {
    asio::post(pause->strand, [pause] { pause->timer.cancel(); });
  }
}

std::optional<std::uint64_t> LatencyWatch::latest() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->latest;
}

std::uint64_t LatencyWatch::probes_ended() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->ended;
}

}  // namespace tavrisol
