// Full-system mode through the Windows helper service: its verbs over the service's pipe,
// one connection per call (each bounded by its limit), the server end checked as the
// service's own process every time. The engine stays the app's.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "../full_system_tunnel.hpp"
#include "helper_pipe_client.hpp"

namespace tavrisol::platform {

class HelperServiceTunnel final : public FullSystemTunnel {
 public:
  // The installed service's pipe and process unless told another (the tests' helper).
  explicit HelperServiceTunnel(HelperPipeClientOptions options = {})
      : options_(std::move(options)) {}

  bool runs_engine() const override { return false; }
  std::optional<std::string> absent() override;

  Expected<HelperTunnelState, std::string> connect(const std::string& config_json, bool kill_switch,
                                                   std::chrono::milliseconds limit) override;
  Expected<HelperTunnelState, std::string> disconnect(std::chrono::milliseconds limit) override;
  Expected<HelperTunnelState, std::string> state(std::chrono::milliseconds limit) override;
  Expected<HelperTunnelState, std::string> set_kill_switch(
      bool enabled, std::chrono::milliseconds limit) override;

 private:
  Expected<HelperTunnelState, std::string> ask(std::string_view verb, const nlohmann::json& args,
                                               std::chrono::milliseconds limit);

  HelperPipeClientOptions options_;
  std::mutex mutex_;
  // This user's SID as the service's hello names it, once asked.
  std::optional<std::string> own_sid_;
};

}  // namespace tavrisol::platform
