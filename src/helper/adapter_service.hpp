// The helper's verbs where full-system mode is an adapter program (Windows): the caller's
// engine stays its own, in proxy mode on loopback; the helper owns the adapter program
// (tun2socks with Wintun), the routes, the adapter's address and DNS, and the firewall's
// filters. Pure: the machine is reached only through AdapterSystem, so the caller check,
// the owner of a tunnel, the kill switch's block, the journal and its repair are tested on
// any host.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_answer.hpp"
#include "core/routing_plan.hpp"
#include "helper_service.hpp"
#include "helper_verbs.hpp"
#include "platform/expected.hpp"
#include "platform/firewall.hpp"
#include "tools/cmd_request.hpp"

namespace tavrisol::helper {

inline constexpr char kNotRecordedText[] =
    "Not allowed: only the users recorded when the helper was installed may use it";
// The service's own account: always allowed, owner of nothing it is refused.
inline constexpr char kSystemSid[] = "S-1-5-18";

// Who is on the other end of a pipe: the user's SID from the caller's token.
struct PipeCaller {
  std::string sid;
};

// The users recorded at install, or the system account.
bool pipe_caller_allowed(const PipeCaller& caller, const std::set<std::string>& users);

// What a connection changed, written before each change.
struct AdapterJournal {
  std::optional<Journal::Engine> adapter;  // the adapter program
  bool routes = false;                     // the host and split routes may be in place
  std::vector<std::string> routed_servers;
  bool firewall = false;  // our filters may be in place
  bool kill_switch = false;
  std::optional<std::string> owner;

  bool empty() const { return !adapter && !routes && !firewall; }
};
nlohmann::json adapter_journal_json(const AdapterJournal& journal);
std::optional<AdapterJournal> parse_adapter_journal(std::string_view text);

// The machine, as the verbs reach it.
class AdapterSystem {
 public:
  virtual ~AdapterSystem() = default;
  // The IPv4 literals of a server name (a literal is its own); empty when it has none.
  virtual std::vector<std::string> resolve_ipv4(const std::string& host) = 0;
  // Starts the adapter program and waits (bounded) for its adapter; its identity.
  virtual Expected<Journal::Engine, std::string> start_adapter() = 0;
  // Ends the adapter program (if one runs) and waits for it.
  virtual void stop_adapter() = 0;
  // The IPv4 default gateway before our routes.
  virtual std::string default_gateway() = 0;
  // Runs one command line (a bare tool name first); its standard output, or why it failed.
  virtual Expected<std::string, std::string> run(const CommandLine& line) = 0;
  virtual Expected<void, std::string> apply_firewall(const platform::FirewallRules& rules) = 0;
  virtual Expected<void, std::string> remove_firewall() = 0;
  // Replaces the journal (an empty one removes it).
  virtual Expected<void, std::string> write_journal(const AdapterJournal& journal) = 0;
};

class AdapterService {
 public:
  AdapterService(AdapterSystem& system, std::set<std::string> users)
      : system_(system), users_(std::move(users)) {}

  CommandAnswer handle(const PipeCaller& caller, const cmd::CmdRequest& request);

  // The adapter program ended by itself: `why` is the exit text.
  void adapter_ended(const std::string& why);

  // At start: undoes what a journal left by an earlier run says (its adapter program has
  // been ended by then); a kill switch's block is put back, owned as it was.
  void repair(const AdapterJournal& left);

  // At a requested stop: the routes go; the filters too unless the kill switch holds them.
  void stop();

  HelperStatus status() const { return status_; }
  nlohmann::json state() const;

 private:
  CommandAnswer connect(const PipeCaller& caller, const nlohmann::json& args);
  CommandAnswer set_kill_switch(const nlohmann::json& args);
  platform::FirewallRules filters() const;
  // Ends the adapter program and removes the routes, and the filters unless `keep_block`
  // (the kill switch's); journalled. The first failure's text.
  std::optional<std::string> take_down(bool keep_block);
  Expected<void, std::string> journal() { return system_.write_journal(journal_); }

  AdapterSystem& system_;
  std::set<std::string> users_;
  HelperStatus status_ = HelperStatus::disconnected;
  AdapterJournal journal_;
  std::optional<std::string> last_error_;
  std::string resolved_name_;
  std::vector<std::string> resolved_ipv4_;
};

}  // namespace tavrisol::helper
