// The server's latency while a tunnel is up, measured in the background: one timed TCP
// connection to the server started every interval (the next once the last has ended, never two
// at once), off the manager lock, so that a statistics call reads the latest result at once and
// never waits for the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "latency_probe.hpp"

namespace tavrisol {

class LatencyWatch {
 public:
  // Starts probing `host`:`port` on `executor` at once, each probe within `limit`.
  LatencyWatch(const asio::any_io_executor& executor, LatencyProbe probe, std::string host,
               std::uint16_t port, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval);
  // Stops it without reaching the runtime, which may be gone by then: the probing ends at its
  // next turn and changes nothing any more.
  ~LatencyWatch();
  LatencyWatch(const LatencyWatch&) = delete;
  LatencyWatch& operator=(const LatencyWatch&) = delete;

  // No probe starts after this and none changes the result; a probe under way ends by its
  // limit, unwaited for. Called on the runtime, which must still run.
  void stop();

  // Whole milliseconds of the latest probe that connected; none before the first.
  std::optional<std::uint64_t> latest() const;
  // How many probes have ended, connected or not.
  std::uint64_t probes_ended() const;

  struct Shared;

 private:
  // Nothing of the runtime is held here: the watch may outlive it.
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrisol
