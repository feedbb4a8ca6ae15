// A platform for the core's sequence tests: nothing touches the system. Every call the
// core makes is recorded as one line of text, in order, and each outcome can be scripted:
// a tool's output or failure, a child that fails to start or has ended by the time the
// core looks, the proxy switch's and the counters' answers, a failed file write.
//
// Recorded lines:
//   folder <path>                      create_folder
//   write <path>                       a private file written (its bytes kept in files())
//   start <program> <args...> [env K=V ...] [in <dir>]
//   run <tool> <args...>
//   terminate <file name of the program>
//   release <file name of the program>  a child released while still running
//   proxy enable | proxy disable | proxy read | proxy restore
//                                      (the setting they act on: proxy_setting())
//   counters
//   rights                             the network rights asked for
//   watch <file name of the program>    the core began to watch a child
//   autostart get | autostart on | autostart off
//   firewall apply | firewall remove       (the rules applied are kept: firewall_rules())
//   end <pid>                          a process outside the run ended if still the same
//
// The crash journal's folder and file (under "<data>/journal") are left out of the lines
// unless show_journal() is called; its writes are kept in order (writes()) either way.
// Written files are also put on disk, where the journal's repair reads them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_services.hpp"

namespace tavrisol::test {

class FakeChild;

struct FakeChildScript {
  std::optional<platform::OsError> start_failure;
  // The child has ended by itself, with this status, before the core first looks.
  std::optional<platform::ExitStatus> exited;
};

class FakeSystem : public std::enable_shared_from_this<FakeSystem> {
 public:
  // Services over this fake, with `app_dir` and `data_dir` as the program's and the data
  // folder (real folders: the core looks for its components there).
  platform::PlatformServices services(std::optional<std::filesystem::path> app_dir,
                                      std::optional<std::filesystem::path> data_dir);

  // Scripts. Tools are matched by their bare name; a tool without a script succeeds with
  // empty output.
  void script_tool(const std::string& tool,
                   Expected<platform::CommandOutput, platform::OsError> outcome);
  // One command line ("route print": the tool and its arguments joined by blanks),
  // before the tool's own script.
  void script_command(const std::string& line,
                      Expected<platform::CommandOutput, platform::OsError> outcome);
  // Children are matched by the file name of their program ("xray", "tun2socks.exe").
  void script_child(const std::string& program_name, FakeChildScript script);
  void script_proxy(Expected<void, std::string> enable, Expected<void, std::string> disable);
  // The system proxy setting: the user's own before the first switch (default: GNOME's,
  // mode "none"). enable makes it ours, disable switches it off, restore writes the record
  // given; a read gives it. A scripted failure changes nothing.
  void script_proxy_setting(platform::ProxySnapshot setting);
  platform::ProxySnapshot proxy_setting() const;
  void script_proxy_read(std::optional<std::string> failure);
  void script_proxy_restore(Expected<void, std::string> outcome);
  // What our own enable leaves in the setting (GNOME's form).
  static platform::ProxySnapshot our_proxy_setting();
  void script_counters(Expected<std::string, platform::OsError> reading);
  void script_write_failure(std::optional<platform::OsError> failure);
  // The answer of the network rights check (default: granted).
  void script_rights(Expected<void, std::string> rights);
  // Whether the adapter's device "Tavrisol" is there (default: it is). Asked without a line.
  void script_device(bool present);
  bool device_present(std::string_view name) const;

  // Ends the newest running child of that program by itself, as a crash would: its watch,
  // if any, is told (on this thread). False when no such child runs.
  bool end_child(const std::string& program_name, platform::ExitStatus status);
  // The autostart registration starts absent; a scripted failure answers every call.
  void script_autostart_failure(std::optional<std::string> failure);
  bool autostart_registered() const;
  // The firewall has the rights unless told otherwise; without them every apply fails.
  void script_firewall_rights(bool has_rights);
  bool firewall_rights() const;
  // The rules in place now (empty when none of ours is).
  // A removal that fails with this text (as without the rights), or succeeds (none).
  void script_firewall_remove_failure(std::optional<std::string> failure);
  std::optional<platform::FirewallRules> firewall_rules() const;
  Expected<void, std::string> firewall_apply(const platform::FirewallRules& rules);
  Expected<void, std::string> firewall_remove();

  // The processes the process table knows, by id: each started child while it runs (start
  // time 5000 + its id, its program as image), and those scripted here. This run is
  // kOwnPid, started at 1.
  static constexpr std::int64_t kOwnPid = 4242;
  void script_process(platform::ProcessIdentity identity);
  std::vector<std::int64_t> processes() const;
  std::optional<platform::ProcessIdentity> process(std::int64_t pid) const;
  Expected<platform::EndOutcome, platform::OsError> end_process(
      std::int64_t pid, std::uint64_t start_time,
      const std::vector<std::filesystem::path>& programs);
  void process_gone(std::int64_t pid);
  // Ending a process outside the run fails with this error (another user's, no rights), or
  // goes as scripted (none).
  void script_end_failure(std::optional<platform::OsError> failure);
  // The journal's writes appear in the lines from now on.
  void show_journal();
  bool journal_shown(const std::filesystem::path& path) const;
  // Every write to `path`, in order.
  std::vector<std::string> writes(const std::filesystem::path& path) const;

  // The lines recorded so far, and the same while clearing them.
  std::vector<std::string> calls() const;
  std::vector<std::string> take_calls();
  // The bytes last written to each private file.
  std::map<std::filesystem::path, std::string> files() const;
  // The ids of children started and not yet ended, by program file name.
  std::vector<std::string> running() const;

  // Called by the fake's pieces.
  void record(std::string line);
  Expected<platform::CommandOutput, platform::OsError> tool_outcome(const std::string& tool,
                                                                    const std::string& line) const;
  std::optional<FakeChildScript> child_script(const std::string& program_name) const;
  Expected<void, std::string> proxy_enable();
  Expected<void, std::string> proxy_disable();
  Expected<platform::ProxySnapshot, std::string> proxy_read();
  Expected<void, std::string> proxy_restore(const platform::ProxySnapshot& snapshot);
  Expected<std::string, platform::OsError> counters_outcome() const;
  std::optional<platform::OsError> write_outcome() const;
  Expected<void, std::string> rights_outcome() const;
  void register_child(FakeChild* child);
  void unregister_child(FakeChild* child);
  Expected<bool, std::string> autostart_get();
  Expected<void, std::string> autostart_set(bool enabled);
  void store_file(const std::filesystem::path& path, std::string bytes);
  void child_started(const std::string& name);
  void child_ended(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, Expected<platform::CommandOutput, platform::OsError>> tools_;
  std::map<std::string, Expected<platform::CommandOutput, platform::OsError>> lines_;
  std::map<std::string, FakeChildScript> children_;
  Expected<void, std::string> enable_{Expected<void, std::string>()};
  Expected<void, std::string> disable_{Expected<void, std::string>()};
  platform::ProxySnapshot proxy_setting_;
  std::optional<std::string> read_failure_;
  Expected<void, std::string> restore_{Expected<void, std::string>()};
  Expected<std::string, platform::OsError> counters_{std::string("0|0")};
  std::optional<platform::OsError> write_failure_;
  Expected<void, std::string> rights_{Expected<void, std::string>()};
  bool device_present_ = true;
  // Held while a child is ended from outside, so it cannot go away meanwhile.
  std::mutex children_mutex_;
  std::vector<FakeChild*> live_children_;
  std::map<std::filesystem::path, std::string> files_;
  std::map<std::filesystem::path, std::vector<std::string>> writes_;
  std::map<std::int64_t, platform::ProcessIdentity> processes_;
  bool show_journal_ = false;
  std::vector<std::string> running_;
  bool autostart_ = false;
  bool firewall_rights_ = true;
  std::optional<platform::FirewallRules> firewall_rules_;
  std::optional<std::string> firewall_remove_failure_;
  std::optional<platform::OsError> end_failure_;
  std::optional<std::string> autostart_failure_;
};

}  // namespace tavrisol::test
