// The helper's tunnel while it is up: its state asked for every interval on a thread of its
// own, off the manager lock, so that an engine that ended (the helper's state "error") or a
// helper that went away is seen within about a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/full_system_tunnel.hpp"

namespace tavrisol {

class HelperWatch {
 public:
  // Told once, on the watch's thread, why the tunnel is no longer up and whether the helper's
  // kill switch blocks traffic now.
  using Ended = std::function<void(const std::string& why, bool blocking)>;

  // Starts asking `helper` at once; each question within `limit`. `helper` outlives the watch.
  HelperWatch(platform::FullSystemTunnel& helper, std::chrono::milliseconds interval,
              std::chrono::milliseconds limit, Ended ended);
  // Stops it and waits for a question under way (at most its limit).
  ~HelperWatch();
  HelperWatch(const HelperWatch&) = delete;
  HelperWatch& operator=(const HelperWatch&) = delete;

  // Helper questions in a row that may fail before the helper counts as gone.
  static constexpr int kMissesAllowed = 3;

 private:
  void run(platform::FullSystemTunnel& helper, std::chrono::milliseconds interval,
           std::chrono::milliseconds limit, Ended ended);

  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavrisol
