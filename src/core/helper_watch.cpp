/*
 * Polls the helper's tunnel state on one thread until the tunnel is no longer connected, too many
 * questions fail in a row, or the destructor stops it; only the first two call `ended`.
 */
#include "helper_watch.hpp"

namespace tavrisol {

HelperWatch::HelperWatch(platform::FullSystemTunnel& helper, std::chrono::milliseconds interval,
                         std::chrono::milliseconds limit, Ended ended) {
  thread_ = std::thread([this, &helper, interval, limit, ended = std::move(ended)] {
    run(helper, interval, limit, ended);
  });
}

HelperWatch::~HelperWatch() {
  {
    // Under the mutex, so the change cannot slip between the thread's check of stop_ and its sleep
    // and lose the wake-up.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_changed_.notify_all();
  thread_.join();
}

void HelperWatch::run(platform::FullSystemTunnel& helper, std::chrono::milliseconds interval,
                      std::chrono::milliseconds limit, Ended ended) {
  using Status = platform::HelperTunnelState::Status;
  int misses = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stop_changed_.wait_for(lock, interval, [this] { return stop_; })) return;
    }
    auto state = helper.state(limit);
    if (!state) {
      // With three allowed, misses one and two wait another interval; the third reports.
      if (++misses < kMissesAllowed) continue;
      ended("the helper stopped answering (" + state.error() + ")", false);
      return;
    }
    misses = 0;
    if (state->status == Status::connected) continue;
    ended(state->last_error.value_or("the helper's tunnel ended"), state->kill_switch_blocking);
    return;
  }
}

}  // namespace tavrisol
