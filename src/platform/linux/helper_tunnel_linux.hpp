// Full-system mode through tavrisol-helper's Unix socket: one JSON request line and one
// answer line per connection, each round trip bounded by its limit.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "../full_system_tunnel.hpp"

namespace tavrisol::platform {

inline constexpr char kInstalledHelperSocket[] = "/run/tavrisol/helper.sock";

class HelperTunnel final : public FullSystemTunnel {
 public:
  // The socket from TAVRISOL_HELPER_SOCKET, else the installed one.
  HelperTunnel();
  explicit HelperTunnel(std::filesystem::path socket) : socket_(std::move(socket)) {}

  Expected<HelperTunnelState, std::string> connect(const std::string& config_json, bool kill_switch,
                                                   std::chrono::milliseconds limit) override;
  Expected<HelperTunnelState, std::string> disconnect(std::chrono::milliseconds limit) override;
  Expected<HelperTunnelState, std::string> state(std::chrono::milliseconds limit) override;
  Expected<HelperTunnelState, std::string> set_kill_switch(
      bool enabled, std::chrono::milliseconds limit) override;

 private:
  // One request; the state its answer gives, or the helper's error text, or why none came.
  Expected<HelperTunnelState, std::string> ask(const char* verb, nlohmann::json args,
                                               std::chrono::milliseconds limit) const;

  std::filesystem::path socket_;
};

}  // namespace tavrisol::platform
