// The crash journal: what a run has changed on the machine and not yet undone (the
// children it started, the routes of full-system mode, our firewall rules, the system
// proxy), written before each change so that a run ending without its clean-up (a crash,
// a kill, a power cut, the tray's quit) is repaired at the next start.
//
// Each run keeps its own file, "<pid>.json" in the journal folder of the user's data; it
// names the run that writes it, so a start repairs only the files of runs that are gone.
// The file is replaced as a whole (temporary file and rename; the owner's alone) and
// removed once nothing is left to undo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"
#include "platform/platform_services.hpp"
#include "platform/proxy_snapshot.hpp"
#include "routing_plan.hpp"

namespace tavrisol {

inline constexpr int kJournalVersion = 1;
inline constexpr char kJournalFolder[] = "journal";
// A journal holds a few entries; a file larger than this is not one.
inline constexpr std::size_t kJournalSizeLimit = 1 << 20;

// A child as it was started: its id, its start time and program, and the program file it
// ran when last looked at (a wrapper script may have replaced itself with the real program).
struct JournalChild {
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
  std::string program;
  std::string image;
  friend bool operator==(const JournalChild&, const JournalChild&) = default;
};

struct RunJournal {
  // The run that writes the journal.
  std::int64_t owner_pid = 0;
  std::uint64_t owner_start_time = 0;
  std::vector<JournalChild> children;
  // Present once the full-system routes are being added: the addresses given a host route
  // (the two split routes go with them).
  std::optional<std::vector<std::string>> routes;
  // Our firewall rules are (or are being) put in place.
  bool firewall = false;
  // The system proxy was switched to the engine by this run.
  bool proxy_enabled = false;
  // The user's own setting from before that switch, to be put back.
  std::optional<platform::ProxySnapshot> proxy_saved;

  bool empty() const {
    return children.empty() && !routes && !firewall && !proxy_enabled && !proxy_saved;
  }
  friend bool operator==(const RunJournal&, const RunJournal&) = default;
};

nlohmann::json journal_to_json(const RunJournal& journal);
// The file's text; names that are not UTF-8 are written with replacement characters (such a
// child then no longer matches and is left alone).
std::string journal_text(const RunJournal& journal);
// The error says what is wrong (a torn or foreign file, a newer version).
Expected<RunJournal, std::string> journal_from_json(const nlohmann::json& json);
Expected<RunJournal, std::string> parse_journal(std::string_view text);

// What undoing a journal takes, in this order: the children ended (each only after its
// identity is checked), the routes removed with the take-down's own command lines, our
// firewall rules removed, the user's proxy setting put back (or, with none saved, our own
// setting switched off).
//
// The journal is only trusted so far: a child is ended only when it was started from one
// of our own component programs, and a host route is removed only for an IPv4 address
// written as such; the rest is left alone and said so.
struct RepairPlan {
  std::vector<JournalChild> children;
  CommandPlan routes;
  bool firewall = false;
  bool proxy_off = false;
  std::optional<platform::ProxySnapshot> proxy_restore;
  // Children whose program is none of ours; host routes that are no address.
  std::vector<JournalChild> not_ours;
  std::vector<std::string> refused_routes;
  friend bool operator==(const RepairPlan&, const RepairPlan&) = default;
};

// A host route's address as a journal may give it: an IPv4 literal (four decimal parts, no
// leading zeros) of one host, not 0.0.0.0, the broadcast address or a multicast group.
bool is_host_route_address(std::string_view text);

// `components`: the engine and adapter programs this build uses.
RepairPlan repair_plan(const RunJournal& journal, const RoutingPlans& routing,
                       const std::vector<std::filesystem::path>& components);

// One run's journal, kept in step with the machine. Any thread.
class CrashJournal {
 public:
  // The journal shares the file writer and the process table with the platform: children
  // it outlives may still report their end.
  CrashJournal(std::shared_ptr<platform::PrivateFiles> files,
               std::shared_ptr<platform::ProcessTable> processes, std::filesystem::path file,
               const platform::ProcessIdentity& owner);

  const std::filesystem::path& file() const { return file_; }
  RunJournal current() const;

  // A child has just started (nothing is recorded for one already gone).
  void child_started(std::int64_t pid, const std::filesystem::path& program);
  // A child has ended or been ended.
  void child_gone(std::int64_t pid);
  // Notes which program each child runs now.
  void refresh_images();
  // Before the full-system routes go up; after the take-down has removed them.
  void routes_adding(const std::vector<std::string>& servers);
  void routes_removed();
  // Before our firewall rules are put in place; after they have been taken away.
  void firewall_applying();
  void firewall_removed();
  // Before the system proxy is switched to the engine; after it has been switched off.
  void proxy_enabling();
  void proxy_disabled();
  // The user's setting as the proxy keeper holds it (none once it has been put back).
  void proxy_saved(const std::optional<platform::ProxySnapshot>& saved);

 private:
  // Writes the journal, or removes the file once nothing is left to undo.
  void save_locked();

  std::shared_ptr<platform::PrivateFiles> files_;
  std::shared_ptr<platform::ProcessTable> processes_;
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  RunJournal state_;
  bool on_disk_ = false;
  bool failure_reported_ = false;
};

// Starts this run's journal, "<own pid>.json" in `folder`, and puts journalling wrappers
// around the platform's launcher, firewall and proxy switch, so every child, rule set and
// proxy change is journalled whoever makes it. Needs the platform's process table.
std::shared_ptr<CrashJournal> start_journal(platform::PlatformServices& platform,
                                            const std::filesystem::path& folder);

// At start-up: undoes the journal of every run in `folder` that is no longer running, with
// one progress line per repair. What could not be undone (a start without the network
// rights cannot remove routes or firewall rules, nor end a privileged child) stays in the
// folder, said so in a progress line, and is tried again by every start until one can; the
// rest of the journal goes. An unreadable journal (a foreign file, a link, a FIFO, one too
// large) is reported and removed; nothing here stops the start or waits on a file.
// `components`: the engine and adapter programs this build uses, the only ones ended.
void repair_unclean_exits(const std::shared_ptr<platform::PlatformServices>& platform,
                          const std::filesystem::path& folder,
                          const std::vector<std::filesystem::path>& components);

}  // namespace tavrisol
