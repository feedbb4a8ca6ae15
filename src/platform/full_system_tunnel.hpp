// Full-system mode set up by the privileged helper (tavrisol-helper) on the core's behalf:
// the helper runs the engine and sends the machine's traffic through it; the core asks with
// the helper's fixed verbs and needs no rights of its own. Linux has one; the Windows build
// has none (its adapter and routes are the core's own).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "expected.hpp"

namespace tavrisol::platform {

// The helper's tunnel as its answers tell it.
struct HelperTunnelState {
  enum class Status { disconnected, connected, error };
  Status status = Status::disconnected;
  // The engine ended with the kill switch on: the helper's rules stay and nothing leaves.
  bool kill_switch_blocking = false;
  std::optional<std::string> last_error;
  // The tunnel (or the block) is this user's.
  bool ours = false;
  // Where the engine's counters are read while connected (its statistics API on loopback);
  // 0: none.
  std::uint16_t stats_port = 0;
  std::vector<std::string> counted_tags;
};

// Each call is one request and its answer within `limit`. The error is the helper's own
// text when it refuses, otherwise why no helper answered.
class FullSystemTunnel {
 public:
  virtual ~FullSystemTunnel() = default;
  virtual Expected<HelperTunnelState, std::string> connect(const std::string& config_json,
                                                           bool kill_switch,
                                                           std::chrono::milliseconds limit) = 0;
  virtual Expected<HelperTunnelState, std::string> disconnect(std::chrono::milliseconds limit) = 0;
  virtual Expected<HelperTunnelState, std::string> state(std::chrono::milliseconds limit) = 0;
  virtual Expected<HelperTunnelState, std::string> set_kill_switch(
      bool enabled, std::chrono::milliseconds limit) = 0;
};

}  // namespace tavrisol::platform
