/*
 * Runs each tunnel verb through a pipe client that lives for that call alone, and turns the answer
 * into a HelperTunnelState. The public verbs differ only in name and arguments; ask() does the
 * work for them. Until a hello has succeeded, ask() sends one first to learn who this user is, and
 * keeps the result to compare with the owner named in later answers. The mutex guards only that
 * stored id and is not held during pipe traffic, so a slow call does not block another.
 */
#include "helper_tunnel_windows.hpp"
#include "../platform_services.hpp"

#include <algorithm>

namespace tavrisol::platform {

namespace {

using nlohmann::json;

// Needs a JSON object, as value() throws on other types. A missing or unknown status, such as
// "starting", counts as disconnected.
HelperTunnelState::Status status_of(const json& value) {
  const auto status = value.value("status", std::string());
  if (status == "connected") return HelperTunnelState::Status::connected;
  if (status == "error") return HelperTunnelState::Status::error;
  return HelperTunnelState::Status::disconnected;
}

// Keeps the limit within 1 to 600000 ms, so the cast cannot wrap: -5 becomes 1 and 900000 becomes
// 600000.
DWORD milliseconds(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, 600000));
}

}  // namespace

// Looks only for the server process and does not open the pipe; the error text becomes the reason
// for the absence.
std::optional<std::string> HelperServiceTunnel::absent() {
  auto server = options_.expected_server();
  if (!server) return server.error();
  return std::nullopt;
}

Expected<HelperTunnelState, std::string> HelperServiceTunnel::ask(std::string_view verb,
                                                                  const json& args,
                                                                  std::chrono::milliseconds limit) {
  HelperPipeClientOptions options = options_;
  options.answer_limit_ms = milliseconds(limit);
  HelperPipeClient client(std::move(options));
  std::optional<std::string> own;
  {
    std::lock_guard lock(mutex_);
    own = own_sid_;
  }
  // Two threads may both send hello here; the one that finishes last sets the stored id.
  if (!own) {
    auto hello = client.hello();
    if (!hello) return unexpected(hello.error());
    own = hello->value("user", std::string());
    std::lock_guard lock(mutex_);
    own_sid_ = own;
  }
  auto value = client.call(verb, args);
  if (!value) return unexpected(value.error());
  if (!value->is_object()) return unexpected(std::string("the helper's answer is not a state"));
  HelperTunnelState state;
  state.status = status_of(*value);
  // A field that is missing or of another type leaves the state's default in place.
  if (const auto blocking = value->find("kill_switch_blocking");
      blocking != value->end() && blocking->is_boolean())
    state.kill_switch_blocking = blocking->get<bool>();
  if (const auto error = value->find("last_error"); error != value->end() && error->is_string())
    state.last_error = error->get<std::string>();
  // An empty id of our own never matches, even when the answer's owner is empty too.
  if (const auto owner = value->find("owner"); owner != value->end() && owner->is_string())
    state.ours = !own->empty() && owner->get<std::string>() == *own;
  // No statistics API: the counters are the app's engine's.
  return state;
}

Expected<HelperTunnelState, std::string> HelperServiceTunnel::connect(
    const std::string& config_json, bool kill_switch, std::chrono::milliseconds limit) {
  return ask("connect", {{"config_json", config_json}, {"kill_switch", kill_switch}}, limit);
}

Expected<HelperTunnelState, std::string> HelperServiceTunnel::disconnect(
    std::chrono::milliseconds limit) {
  return ask("disconnect", json::object(), limit);
}

Expected<HelperTunnelState, std::string> HelperServiceTunnel::state(
    std::chrono::milliseconds limit) {
  return ask("state", json::object(), limit);
}

Expected<HelperTunnelState, std::string> HelperServiceTunnel::set_kill_switch(
    bool enabled, std::chrono::milliseconds limit) {
  return ask("kill_switch", {{"enabled", enabled}}, limit);
}

std::unique_ptr<FullSystemTunnel> make_full_system_tunnel() {
  return std::make_unique<HelperServiceTunnel>();
}

}  // namespace tavrisol::platform
