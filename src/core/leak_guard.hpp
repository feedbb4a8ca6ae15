// What the firewall holds over one connection: the IPv6 guard in full-system mode, the
// kill switch when the user has it on, nothing in proxy mode. The connect, the watch on
// the children, the disconnect and the switch tell it what happened; it puts the right
// rule set in place (or takes it away) through the platform's firewall, and says whether
// traffic is being blocked and why not when it cannot block.
//
// Rules are only ever added after `before_rules` has run, and the core service gives the
// guard a firewall that journals each rule set before it is applied (crash_journal.hpp),
// so a crash never leaves the machine closed with nothing to undo it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firewall_plan.hpp"
#include "platform/firewall.hpp"

namespace tavrisol {

class LeakGuardSession {
 public:
  explicit LeakGuardSession(platform::Firewall& firewall,
                            std::function<void()> before_rules = nullptr)
      : firewall_(firewall), before_rules_(std::move(before_rules)) {}

  // The switch's value for the next connect, or changed while connected: the rules follow
  // at once. Gives the firewall's error when the new rules could not be put in place.
  std::optional<std::string> set_kill_switch(bool on);
  bool kill_switch() const { return kill_switch_; }

  // A connect has come up: `full_system` with the server's addresses (literals), or proxy
  // mode. Full-system mode has made the adapter anew, so its rules are put in again even
  // when the same ones are in place. Gives the firewall's error when the rules could not be
  // put in place.
  std::optional<std::string> connected(bool full_system, std::vector<std::string> servers);

  // The tunnel ended by itself. With the kill switch on, the rules stay and traffic is
  // blocked; otherwise they go with the tunnel.
  void tunnel_dropped();

  // The user's disconnect: every rule goes.
  void disconnected();

  // Traffic outside the tunnel is being dropped now (the kill switch holds after the
  // tunnel ended).
  bool blocking() const { return dropped_ && applied_ == LeakGuardMode::kill_switch; }

  // In proxy mode with the switch on, the system proxy stays at the engine's dead port when
  // the engine ends, so programs that honour it fail closed.
  bool keep_proxy_when_engine_dies() const { return kill_switch_ && !full_system_; }

  // The rule set the firewall holds now; nothing when none of ours is in place.
  std::optional<LeakGuardMode> applied() const { return applied_; }

  // The settings row's note: empty when the firewall can be changed.
  std::string rights_note() const;

 private:
  // Puts the set the current state asks for in place, or takes ours away.
  std::optional<std::string> follow();

  platform::Firewall& firewall_;
  std::function<void()> before_rules_;
  bool kill_switch_ = false;
  bool connected_ = false;
  bool full_system_ = false;
  bool dropped_ = false;
  std::vector<std::string> servers_;
  std::optional<LeakGuardMode> applied_;  // what the firewall holds now
  std::vector<std::string> applied_servers_;
  // The adapter was made after the rules in place were applied.
  bool adapter_renewed_ = false;
};

}  // namespace tavrisol
