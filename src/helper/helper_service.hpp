// The helper's verbs: who may call them, what each one does, and the state they share. Pure:
// the machine is reached only through HelperSystem, so the rules (the caller check, the
// owner of a tunnel, the kill switch's block) are tested without root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_answer.hpp"
#include "helper_verbs.hpp"
#include "platform/expected.hpp"
#include "platform/process_identity.hpp"
#include "tools/cmd_request.hpp"

namespace tavrisol::helper {

inline constexpr char kNotAllowedText[] =
    "Not allowed: only root and members of the helper's group may use it";
inline constexpr char kNotOwnerText[] = "Not allowed: the tunnel belongs to another user";

// Who is on the other end of a connection, as the kernel tells (SO_PEERCRED and the
// supplementary groups of the caller's credentials).
struct Caller {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

// Root, or a member of `group` (its primary group or a supplementary one).
bool caller_allowed(const Caller& caller, std::uint32_t group);

// What a connection changed, written before each change so that a helper that was killed
// can undo it at its next start.
struct Journal {
  struct Engine {
    std::int64_t pid = 0;
    std::uint64_t start_time = 0;
    // The program the helper started (resolved). Not read back from the process: the
    // confined unit cannot read another user's /proc/<pid>/exe.
    std::string image;
    // What a wrapper script at `image` replaced itself with, as the system named the
    // process once it was ready; empty when the engine is `image` itself.
    std::string runs;
  };
  std::optional<Engine> engine;
  bool rules = false;        // our table, the mark's rule and the local route may be in place
  bool kill_switch = false;  // the rules stay when the engine ends
  std::optional<std::uint32_t> owner;
  // The rule set in place, so that a kill switch's block comes back after a restart.
  std::string nft_script;
  // The boot it was written in; empty in a journal of an older helper, which did not say.
  std::string boot_id;

  bool empty() const { return !engine && !rules; }
};
nlohmann::json journal_json(const Journal& journal);
// A journalled process as JSON, and back (throws nlohmann::json::exception on another shape).
nlohmann::json process_json(const Journal::Engine& process);
Journal::Engine process_from_json(const nlohmann::json& value);

// The journal's record of the engine started from `started`, with what the system said of
// the process once it was ready (nothing: it was not found).
Journal::Engine engine_record(std::int64_t pid, const std::filesystem::path& started,
                              const std::optional<platform::ProcessIdentity>& seen);
// The programs a process left by an earlier run must run to be its engine.
std::vector<std::filesystem::path> engine_programs(const Journal::Engine& engine);

// Nothing when the text is not a journal.
std::optional<Journal> parse_journal(std::string_view text);

// True when the journal says it was written in a boot other than `boot_id`: its engine is
// gone, and a process with its pid and start time now is another one. A journal that does
// not say (or an unknown boot) is not taken for another boot.
bool from_another_boot(const Journal& journal, std::string_view boot_id);

// The machine, as the verbs reach it.
class HelperSystem {
 public:
  virtual ~HelperSystem() = default;
  // A free TCP and UDP port on loopback for the transparent inbound.
  virtual Expected<std::uint16_t, std::string> free_port() = 0;
  // The literal addresses of a server name (a literal is its own).
  virtual std::vector<std::string> resolve(const std::string& host) = 0;
  // Starts the engine with `config` and waits (bounded) until each of `ports` listens.
  // Gives the engine's identity for the journal.
  virtual Expected<Journal::Engine, std::string> start_engine(
      const std::string& config, const std::vector<std::uint16_t>& ports) = 0;
  // Ends the engine (if one runs) and waits for it.
  virtual void stop_engine() = 0;
  virtual Expected<void, std::string> apply_rules(const std::string& nft_script) = 0;
  // Removes our table and routes; succeeds when there are none.
  virtual Expected<void, std::string> remove_rules() = 0;
  // Replaces the journal (an empty one removes it).
  virtual Expected<void, std::string> write_journal(const Journal& journal) = 0;
  virtual std::uint32_t engine_uid() const = 0;
};

class HelperService {
 public:
  HelperService(HelperSystem& system, std::uint32_t group) : system_(system), group_(group) {}

  // One request of an allowed or refused caller.
  CommandAnswer handle(const Caller& caller, const cmd::CmdRequest& request);

  // The engine ended by itself: `why` is the exit text.
  void engine_ended(const std::string& why);

  // At start: undoes what a journal left by an earlier run says (the engine has been ended
  // by then); a kill switch's block stays, owned as it was. `rebooted`: the journal is of an
  // earlier boot, whose table and routes went with it; a block is put back all the same.
  void repair(const Journal& left, bool rebooted = false);

  // At a requested stop: the engine ends; the rules go unless the kill switch holds them.
  void stop();

  HelperStatus status() const { return status_; }
  nlohmann::json state() const;

 private:
  CommandAnswer connect(const Caller& caller, const nlohmann::json& args);
  CommandAnswer disconnect();
  CommandAnswer set_kill_switch(const nlohmann::json& args);
  // Ends the engine and removes the rules, journalled; the first failure's text.
  std::optional<std::string> take_down();
  Expected<void, std::string> journal();

  HelperSystem& system_;
  std::uint32_t group_;
  HelperStatus status_ = HelperStatus::disconnected;
  Journal journal_;
  std::optional<std::string> last_error_;
  std::vector<std::string> server_addresses_;
  std::uint16_t port_ = 0;
  std::optional<std::uint16_t> api_port_;
  std::vector<std::string> counted_tags_;
};

}  // namespace tavrisol::helper
