// The journalling wrappers around the platform's services, and the repair at start-up.
#include <algorithm>
#include <system_error>

#include "crash_journal.hpp"
#include "proxy_keeper.hpp"
#include "text.hpp"

namespace tavrisol {

namespace fs = std::filesystem;

namespace {

// A child whose entry leaves the journal once it has ended or been ended.
class JournalledChild final : public platform::Child {
 public:
  // The id is read from inner_, not from the parameter, which has been moved from by then; this
  // relies on inner_ being declared before pid_.
  JournalledChild(std::unique_ptr<platform::Child> inner, std::shared_ptr<CrashJournal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)), pid_(inner_->id()) {}
  // The order matters: were the entry dropped first, a crash before the child had ended would
  // leave a running process that no journal names.
  ~JournalledChild() override {
    inner_.reset();  // ends a child still running
    journal_->child_gone(pid_);
  }
  std::int64_t id() const override { return pid_; }
  Expected<std::optional<platform::ExitStatus>, platform::OsError> try_wait() override {
    auto ended = inner_->try_wait();
    // An error and an empty optional both keep the entry, since neither shows that the child has
    // ended; only an exit status removes it.
    if (ended && *ended) journal_->child_gone(pid_);
    return ended;
  }
  Expected<void, platform::OsError> terminate_and_wait() override {
    auto ended = inner_->terminate_and_wait();
    // A failed termination keeps the entry, so a later start can still end the child.
    if (ended) journal_->child_gone(pid_);
    return ended;
  }
  Expected<void, platform::OsError> watch(std::function<void()> ended) override {
    return inner_->watch(std::move(ended));
  }

 private:
  std::unique_ptr<platform::Child> inner_;
  std::shared_ptr<CrashJournal> journal_;
  std::int64_t pid_;
};

// Hands out each started child inside a JournalledChild, so the entry made at the start is also
// removed at the end without the caller taking part.
class JournalledLauncher final : public platform::ProcessLauncher {
 public:
  JournalledLauncher(std::unique_ptr<platform::ProcessLauncher> inner,
                     std::shared_ptr<CrashJournal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}
  Expected<std::unique_ptr<platform::Child>, platform::OsError> start(
      const fs::path& program, const std::vector<std::string>& args,
      const platform::EnvironmentAdditions& extra_env,
      const std::optional<fs::path>& working_dir) override {
    auto child = inner_->start(program, args, extra_env, working_dir);
    if (!child) return child;
    // Its id exists only now; the entry follows at once.
    journal_->child_started((*child)->id(), program);
    return std::unique_ptr<platform::Child>(
        std::make_unique<JournalledChild>(std::move(*child), journal_));
  }

 private:
  std::unique_ptr<platform::ProcessLauncher> inner_;
  std::shared_ptr<CrashJournal> journal_;
};

// Sets the journal's firewall mark before the rules change and clears it only after a removal that
// succeeded, so a crash in between leaves the mark set.
class JournalledFirewall final : public platform::Firewall {
 public:
  JournalledFirewall(std::unique_ptr<platform::Firewall> inner,
                     std::shared_ptr<CrashJournal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}
  bool has_rights() const override { return inner_->has_rights(); }
  Expected<void, platform::OsError> apply(const platform::FirewallRules& rules) override {
    journal_->firewall_applying();
    // A failure here leaves the mark set, since some rules may already be in place; the next
    // successful remove clears it.
    return inner_->apply(rules);
  }
  Expected<void, platform::OsError> remove() override {
    auto removed = inner_->remove();
    if (removed) journal_->firewall_removed();
    return removed;
  }

 private:
  std::unique_ptr<platform::Firewall> inner_;
  std::shared_ptr<CrashJournal> journal_;
};

// Follows the same order as the firewall wrapper. The user's saved setting is not recorded here;
// the journal takes it through proxy_saved, which this class does not call.
class JournalledProxy final : public platform::SystemProxy {
 public:
  JournalledProxy(std::unique_ptr<platform::SystemProxy> inner,
                  std::shared_ptr<CrashJournal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}
  Expected<void, platform::OsError> enable() override {
    journal_->proxy_enabling();
    return inner_->enable();
  }
  Expected<void, platform::OsError> disable() override {
    auto disabled = inner_->disable();
    if (disabled) journal_->proxy_disabled();
    return disabled;
  }
  Expected<platform::ProxySnapshot, platform::OsError> read_current() override {
    return inner_->read_current();
  }
  Expected<void, platform::OsError> restore(const platform::ProxySnapshot& snapshot) override {
    auto restored = inner_->restore(snapshot);
    // Putting the user's setting back also takes ours away, so a restore clears the same mark as
    // disable does.
    if (restored) journal_->proxy_disabled();
    return restored;
  }

 private:
  std::unique_ptr<platform::SystemProxy> inner_;
  std::shared_ptr<CrashJournal> journal_;
};

// The platform's file writer and process table, shared with the journal.
class SharedFiles final : public platform::PrivateFiles {
 public:
  // The real writer is co-owned with the journal, so it lives until both this wrapper and the
  // journal have let go of it.
  explicit SharedFiles(std::shared_ptr<platform::PrivateFiles> inner) : inner_(std::move(inner)) {}
  Expected<void, platform::OsError> write(const fs::path& path, std::string_view bytes) override {
    return inner_->write(path, bytes);
  }
  Expected<std::string, platform::OsError> read(const fs::path& path, std::size_t limit) override {
    return inner_->read(path, limit);
  }
  void create_folder(const fs::path& path) override { inner_->create_folder(path); }

 private:
  std::shared_ptr<platform::PrivateFiles> inner_;
};

class SharedProcessTable final : public platform::ProcessTable {
 public:
  explicit SharedProcessTable(std::shared_ptr<platform::ProcessTable> inner)
      : inner_(std::move(inner)) {}
  std::optional<platform::ProcessIdentity> identify(std::int64_t pid) override {
    return inner_->identify(pid);
  }
  platform::ProcessIdentity own_identity() override { return inner_->own_identity(); }
  Expected<platform::EndOutcome, platform::OsError> end_if_same(
      std::int64_t pid, std::uint64_t start_time, const std::vector<fs::path>& programs) override {
    return inner_->end_if_same(pid, start_time, programs);
  }

 private:
  std::shared_ptr<platform::ProcessTable> inner_;
};

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  // The separator goes in only once text holds something: "a" and "b" with ", " give "a, b", and
  // an empty list gives an empty string.
  for (const auto& part : parts) text += (text.empty() ? "" : std::string(separator)) + part;
  return text;
}

std::string child_label(const JournalChild& child) {
  // Going through char8_t makes fs::path read the stored text as UTF-8, whatever the system's
  // narrow encoding. Only the file name is shown, as in "engine (pid 42)".
  return path_text(fs::path(std::u8string(child.program.begin(), child.program.end())).filename()) +
         " (pid " + std::to_string(child.pid) + ")";
}

struct RepairOutcome {
  std::vector<std::string> done;  // what was done or left alone, for the progress line
  RunJournal left;                // what could not be undone, still to do
};

// Carries out a repair plan of `journal`.
RepairOutcome carry_out(const RunJournal& journal, const RepairPlan& plan,
                        const std::shared_ptr<platform::PlatformServices>& services) {
  platform::PlatformServices& platform = *services;
  RepairOutcome outcome;
  // left_file builds its name from these two, and the next start compares them with the running
  // processes before it repairs what is left.
  outcome.left.owner_pid = journal.owner_pid;
  outcome.left.owner_start_time = journal.owner_start_time;
  std::vector<std::string>& done = outcome.done;
  std::vector<std::string> ended, left;
  for (const auto& child : plan.children) {
    const std::vector<fs::path> programs = {
        fs::path(std::u8string(child.program.begin(), child.program.end())),
        fs::path(std::u8string(child.image.begin(), child.image.end()))};
    // The start time goes along with the id because the system can give a dead child's id to an
    // unrelated process.
    auto ending = platform.process_table->end_if_same(child.pid, child.start_time, programs);
    // Only an error keeps the child for another try. A child ended here, or an id now held by
    // another program, is settled; any further outcome adds no line.
    if (!ending) {
      left.push_back(child_label(child) + " could not be ended: " + ending.error().text());
      outcome.left.children.push_back(child);
    } else if (*ending == platform::EndOutcome::ended) {
      ended.push_back(child_label(child));
    } else if (*ending == platform::EndOutcome::other_process) {
      left.push_back(child_label(child) + " left alone: the id now belongs to another program");
    }
  }
  // These children are only reported and not copied to outcome.left, so they alone never cause a
  // journal to be kept.
  for (const auto& child : plan.not_ours) {
    left.push_back(child_label(child) + " left alone: not one of our components");
  }
  if (!ended.empty()) done.push_back("ended " + joined(ended, ", "));
  for (auto& line : left) done.push_back(std::move(line));
  for (const auto& address : plan.refused_routes) {
    done.push_back("host route \"" + address + "\" left alone: not an IPv4 address");
  }
  // Neither this branch nor a completed removal sets outcome.left.routes, so in both cases the
  // routes no longer hold the journal back from being deleted.
  if (journal.routes && !platform.components.adapter) {
    // A run from before the helper set up full-system mode here (Linux): its adapter and the
    // split routes on it went when its adapter program ended, and this program has no plans
    // for the routes of that one.
    done.push_back("routes left alone: no adapter here");
  } else if (journal.routes) {
    // Without the rights the deletions would fail one by one; they wait for a start that
    // has them.
    auto rights = platform.rights ? platform.rights->check() : Expected<void, std::string>();
    if (!rights) {
      done.push_back("routes not removed: " + rights.error());
      // Refused addresses are taken out, as no start would remove them: of three addresses with
      // one refused, two are kept. A list emptied this way still counts as present for
      // RunJournal::empty(), so the split routes are still tried again.
      outcome.left.routes = *journal.routes;
      std::erase_if(*outcome.left.routes, [&](const std::string& address) {
        return std::find(plan.refused_routes.begin(), plan.refused_routes.end(), address) !=
               plan.refused_routes.end();
      });
    } else {
      // The first element of a line is the program and the rest are its arguments; an empty line
      // has no front() to read. The result is dropped, so one failed deletion does not stop the
      // next.
      for (const auto& line : plan.routes) {
        if (!line.empty()) {
          (void)platform.commands->run(line.front(),
                                       std::vector<std::string>(line.begin() + 1, line.end()));
        }
      }
      done.push_back("routes removed");
    }
  }
  if (plan.firewall) {
    // Starts as a failure, so that a platform without a firewall object keeps the mark in
    // outcome.left instead of reporting rules as removed.
    Expected<void, platform::OsError> removed =
        unexpected(platform::text_error("no firewall in this program"));
    if (platform.firewall) removed = platform.firewall->remove();
    done.push_back(removed ? std::string("firewall rules removed")
                           : "firewall rules not removed: " + removed.error().text());
    outcome.left.firewall = !removed;
  }
  // The keeper changes the setting only while it is still ours: one the user has set since
  // stays.
  if (plan.proxy_restore) {
    // A saved setting takes precedence over proxy_off: putting it back already replaces ours, so
    // switching off is for a plan without one.
    auto restored = ProxyKeeper(services).recover(*plan.proxy_restore);
    done.push_back(restored ? std::string("system proxy setting put back")
                            : "system proxy setting not put back: " + restored.error());
    // The flag and the snapshot are both carried over, so the next start can try the same restore.
    if (!restored) {
      outcome.left.proxy_enabled = journal.proxy_enabled;
      outcome.left.proxy_saved = plan.proxy_restore;
    }
  } else if (plan.proxy_off) {
    auto disabled = ProxyKeeper(services).disable();
    done.push_back(disabled ? std::string("system proxy switched off")
                            : "system proxy not switched off: " + disabled.error());
    outcome.left.proxy_enabled = !disabled;
  }
  return outcome;
}

// What is still to undo, for the progress line.
std::string left_text(const RunJournal& left) {
  std::vector<std::string> parts;
  for (const auto& child : left.children) parts.push_back(child_label(child));
  if (left.routes) parts.push_back("routes");
  if (left.firewall) parts.push_back("firewall rules");
  // Either field alone means the setting is still to undo, as in RunJournal::empty().
  if (left.proxy_enabled || left.proxy_saved) parts.push_back("system proxy setting");
  return joined(parts, ", ");
}

// Where what is left of a journal is kept: a name no running program writes ("<pid>.json"
// is a run's own), so a new run given the dead run's id keeps its own file apart.
fs::path left_file(const fs::path& folder, const RunJournal& left) {
  // Owner 4120 with start time 987 gives "4120-987.json". The extension keeps the file within the
  // scan of the next start, and the same owner gives the same name again, so repeated attempts do
  // not pile up files.
  return folder /
         (std::to_string(left.owner_pid) + "-" + std::to_string(left.owner_start_time) + ".json");
}

}  // namespace

std::shared_ptr<CrashJournal> start_journal(platform::PlatformServices& platform,
                                            const fs::path& folder) {
  std::shared_ptr<platform::PrivateFiles> files = std::move(platform.files);
  std::shared_ptr<platform::ProcessTable> processes = std::move(platform.process_table);
  platform.files = std::make_unique<SharedFiles>(files);
  platform.process_table = std::make_unique<SharedProcessTable>(processes);
  // The folder has to exist before the journal first saves into it, which the wrappers installed
  // below can cause.
  files->create_folder(folder);
  const platform::ProcessIdentity self = processes->own_identity();
  auto journal = std::make_shared<CrashJournal>(
      files, processes, folder / (std::to_string(self.pid) + ".json"), self);
  platform.processes = std::make_unique<JournalledLauncher>(std::move(platform.processes), journal);
  // A missing firewall stays null: a wrapper around nothing would pass the null checks made
  // elsewhere, such as the one in carry_out, and then fail on use.
  if (platform.firewall) {
    platform.firewall = std::make_unique<JournalledFirewall>(std::move(platform.firewall), journal);
  }
  platform.proxy = std::make_unique<JournalledProxy>(std::move(platform.proxy), journal);
  return journal;
}

void repair_unclean_exits(const std::shared_ptr<platform::PlatformServices>& services,
                          const fs::path& folder, const std::vector<fs::path>& components) {
  platform::PlatformServices& platform = *services;
  std::error_code error;
  // A journal folder reached through a link is someone else's folder: nothing in it is
  // read or removed.
  for (const fs::path& own : {folder, folder.parent_path()}) {
    // symlink_status looks at the link itself instead of following it. The parent is checked too,
    // since a link one level up would redirect the folder just the same.
    if (fs::is_symlink(fs::symlink_status(own, error))) {
      progress_line("Crash journal folder " + quoted_path(folder) +
                    " is reached through a link \u2014 left alone");
      return;
    }
  }
  // The names are collected first because the loop further down removes and writes files in this
  // folder, and a directory iterator need not cope with that.
  std::vector<fs::path> files;
  // The error_code forms do not throw on a file system error: a missing folder simply gives no
  // files, and a failure midway ends the list with those found so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives the same repair order at every start. It goes by
  // name, not number, so "10.json" comes before "9.json".
  std::sort(files.begin(), files.end());
  // The routes in a plan come from these command lines, but carry_out runs them only where the
  // platform has an adapter.
  const RoutingPlans& routing = kWindowsRouting;
  for (const auto& file : files) {
    // Never through a link, never waiting on a FIFO, never more than a journal can hold.
    const auto text = platform.files->read(file, kJournalSizeLimit);
    // A failed read and a failed parse become the same kind of error, so one branch below handles
    // both.
    Expected<RunJournal, std::string> journal =
        text ? parse_journal(*text)
             : Expected<RunJournal, std::string>(unexpected(text.error().text()));
    if (!journal) {
      progress_line("Crash journal " + quoted_path(file) + " unreadable (" + journal.error() +
                    ") \u2014 removed without repair");
      // For a link this removes the link itself, not the file it points to.
      fs::remove(file, error);
      continue;
    }
    // A run that is still going (another copy of the program) keeps its journal.
    if (const auto owner = platform.process_table->identify(journal->owner_pid);
        owner && owner->start_time == journal->owner_start_time) {
      // Id and start time must both match: a live process that merely got the dead run's id has
      // another start time, and that journal is repaired.
      continue;
    }
    const auto outcome = carry_out(*journal, repair_plan(*journal, routing, components), services);
    // Nothing is printed when, for example, the only entries were children that turned out to be
    // gone already.
    if (!outcome.done.empty()) {
      progress_line("Repaired after an unclean exit: " + joined(outcome.done, "; "));
    }
    // empty() does not look at the owner fields, so having filled them in does not keep the file.
    if (outcome.left.empty()) {
      fs::remove(file, error);
      continue;
    }
    // Kept, so that a start with the rights undoes it.
    const fs::path keep = left_file(folder, outcome.left);
    auto written = platform.files->write(keep, journal_text(outcome.left));
    // The old file goes only after the new one is written, so a crash between the two steps loses
    // no work. On a repeated attempt keep is the file just rewritten and must not be deleted.
    if (written && keep != file) fs::remove(file, error);
    progress_line("Not undone after an unclean exit: " + left_text(outcome.left) +
                  (written ? " \u2014 kept for a start with the rights to undo it"
                           : " \u2014 not kept: " + written.error().text()));
  }
}

}  // namespace tavrisol
