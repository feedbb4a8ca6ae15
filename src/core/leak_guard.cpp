/*
 * Turns connection events into at most one firewall rule set. Each event only updates the flags
 * and the server list, then follow() derives the wanted set from them and compares it with the one
 * last applied. The recorded state changes only after the firewall reports success, so a failed
 * step is tried again at the next event.
 */
#include "leak_guard.hpp"

namespace tavrisol {

std::optional<std::string> LeakGuardSession::set_kill_switch(bool on) {
  kill_switch_ = on;
  return follow();
}

std::optional<std::string> LeakGuardSession::connected(bool full_system,
                                                       std::vector<std::string> servers) {
  connected_ = true;
  dropped_ = false;
  full_system_ = full_system;
  servers_ = std::move(servers);
  // A full-system connect has made the adapter anew: rules that name the old adapter (the
  // Windows filters hold its LUID) would block the new tunnel, so they are put in again.
  adapter_renewed_ = full_system;
  return follow();
}

void LeakGuardSession::tunnel_dropped() {
  if (!connected_) return;
  dropped_ = true;
  (void)follow();
}

void LeakGuardSession::disconnected() {
  connected_ = false;
  dropped_ = false;
  full_system_ = false;
  servers_.clear();
  (void)follow();
}

std::string LeakGuardSession::rights_note() const {
  return firewall_.has_rights() ? std::string() : std::string(kFirewallRightsText);
}

std::optional<std::string> LeakGuardSession::follow() {
  std::optional<LeakGuardMode> wanted;
  // Turning the switch off after a drop leaves nothing wanted, so the blocking rules are removed.
  if (connected_ && full_system_) {
    if (kill_switch_) {
      wanted = LeakGuardMode::kill_switch;
    } else if (!dropped_) {
      wanted = LeakGuardMode::ipv6_only;
    }
  }
  // With nothing wanted and nothing applied, the server list and the renewed adapter do not count:
  // a proxy-mode connect ends here.
  if (wanted == applied_ && (!wanted || (servers_ == applied_servers_ && !adapter_renewed_))) {
    return std::nullopt;
  }
  if (!wanted) {
    const auto removed = firewall_.remove();
    if (!removed) return removed.error().text();
    applied_.reset();
    return std::nullopt;
  }
  if (before_rules_) before_rules_();
  const auto applied = firewall_.apply(firewall_rules({*wanted, servers_}));
  if (!applied) return applied.error().text();
  applied_ = wanted;
  applied_servers_ = servers_;
  adapter_renewed_ = false;
  return std::nullopt;
}

}  // namespace tavrisol
