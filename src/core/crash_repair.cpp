// The journalling wrappers around the platform's services, and the repair at start-up.
#include <algorithm>
#include <fstream>
#include <iterator>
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
  JournalledChild(std::unique_ptr<platform::Child> inner, std::shared_ptr<CrashJournal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)), pid_(inner_->id()) {}
  ~JournalledChild() override {
    inner_.reset();  // ends a child still running
    journal_->child_gone(pid_);
  }
  std::int64_t id() const override { return pid_; }
  Expected<std::optional<platform::ExitStatus>, platform::OsError> try_wait() override {
    auto ended = inner_->try_wait();
    if (ended && *ended) journal_->child_gone(pid_);
    return ended;
  }
  Expected<void, platform::OsError> terminate_and_wait() override {
    auto ended = inner_->terminate_and_wait();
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

class JournalledFirewall final : public platform::Firewall {
 public:
  JournalledFirewall(std::unique_ptr<platform::Firewall> inner,
                     std::shared_ptr<CrashJournal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}
  bool has_rights() const override { return inner_->has_rights(); }
  Expected<void, std::string> apply(const platform::FirewallRules& rules) override {
    journal_->firewall_applying();
    return inner_->apply(rules);
  }
  Expected<void, std::string> remove() override {
    auto removed = inner_->remove();
    if (removed) journal_->firewall_removed();
    return removed;
  }

 private:
  std::unique_ptr<platform::Firewall> inner_;
  std::shared_ptr<CrashJournal> journal_;
};

class JournalledProxy final : public platform::SystemProxy {
 public:
  JournalledProxy(std::unique_ptr<platform::SystemProxy> inner,
                  std::shared_ptr<CrashJournal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}
  Expected<void, std::string> enable() override {
    journal_->proxy_enabling();
    return inner_->enable();
  }
  Expected<void, std::string> disable() override {
    auto disabled = inner_->disable();
    if (disabled) journal_->proxy_disabled();
    return disabled;
  }
  Expected<platform::ProxySnapshot, std::string> save() override { return inner_->save(); }
  Expected<void, std::string> restore(const platform::ProxySnapshot& snapshot) override {
    auto restored = inner_->restore(snapshot);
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
  explicit SharedFiles(std::shared_ptr<platform::PrivateFiles> inner) : inner_(std::move(inner)) {}
  Expected<void, platform::OsError> write(const fs::path& path, std::string_view bytes) override {
    return inner_->write(path, bytes);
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
  for (const auto& part : parts) text += (text.empty() ? "" : std::string(separator)) + part;
  return text;
}

std::string child_label(const JournalChild& child) {
  return path_text(fs::path(std::u8string(child.program.begin(), child.program.end())).filename()) +
         " (pid " + std::to_string(child.pid) + ")";
}

// Carries out a repair plan; gives what was done, for the progress line.
std::vector<std::string> carry_out(const RepairPlan& plan,
                                   const std::shared_ptr<platform::PlatformServices>& services) {
  platform::PlatformServices& platform = *services;
  std::vector<std::string> done;
  std::vector<std::string> ended, left;
  for (const auto& child : plan.children) {
    const std::vector<fs::path> programs = {
        fs::path(std::u8string(child.program.begin(), child.program.end())),
        fs::path(std::u8string(child.image.begin(), child.image.end()))};
    auto outcome = platform.process_table->end_if_same(child.pid, child.start_time, programs);
    if (!outcome) {
      left.push_back(child_label(child) + " could not be ended: " + outcome.error().text());
    } else if (*outcome == platform::EndOutcome::ended) {
      ended.push_back(child_label(child));
    } else if (*outcome == platform::EndOutcome::other_process) {
      left.push_back(child_label(child) + " left alone: the id now belongs to another program");
    }
  }
  if (!ended.empty()) done.push_back("ended " + joined(ended, ", "));
  for (auto& line : left) done.push_back(std::move(line));
  if (!plan.routes.empty()) {
    for (const auto& line : plan.routes) {
      if (!line.empty()) {
        (void)platform.commands->run(line.front(),
                                     std::vector<std::string>(line.begin() + 1, line.end()));
      }
    }
    done.push_back("routes removed");
  }
  if (plan.firewall && platform.firewall) {
    auto removed = platform.firewall->remove();
    done.push_back(removed ? std::string("firewall rules removed")
                           : "firewall rules not removed: " + removed.error());
  }
  // The keeper changes the setting only while it is still ours: one the user has set since
  // stays.
  if (plan.proxy_restore) {
    auto restored = ProxyKeeper(services).recover(*plan.proxy_restore);
    done.push_back(restored ? std::string("system proxy setting put back")
                            : "system proxy setting not put back: " + restored.error());
  } else if (plan.proxy_off) {
    auto disabled = ProxyKeeper(services).disable();
    done.push_back(disabled ? std::string("system proxy switched off")
                            : "system proxy not switched off: " + disabled.error());
  }
  return done;
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::shared_ptr<CrashJournal> start_journal(platform::PlatformServices& platform,
                                            const fs::path& folder) {
  std::shared_ptr<platform::PrivateFiles> files = std::move(platform.files);
  std::shared_ptr<platform::ProcessTable> processes = std::move(platform.process_table);
  platform.files = std::make_unique<SharedFiles>(files);
  platform.process_table = std::make_unique<SharedProcessTable>(processes);
  files->create_folder(folder);
  const platform::ProcessIdentity self = processes->own_identity();
  auto journal = std::make_shared<CrashJournal>(
      files, processes, folder / (std::to_string(self.pid) + ".json"), self);
  platform.processes = std::make_unique<JournalledLauncher>(std::move(platform.processes), journal);
  if (platform.firewall) {
    platform.firewall = std::make_unique<JournalledFirewall>(std::move(platform.firewall), journal);
  }
  platform.proxy = std::make_unique<JournalledProxy>(std::move(platform.proxy), journal);
  return journal;
}

void repair_unclean_exits(const std::shared_ptr<platform::PlatformServices>& services,
                          const fs::path& folder) {
  platform::PlatformServices& platform = *services;
  std::error_code error;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  const RoutingPlans& routing = routing_plans(platform.routing);
  for (const auto& file : files) {
    const auto text = read_text(file);
    if (!text) continue;
    auto journal = parse_journal(*text);
    if (!journal) {
      progress_line("Crash journal " + quoted_path(file) + " unreadable (" + journal.error() +
                    ") \u2014 removed without repair");
      fs::remove(file, error);
      continue;
    }
    // A run that is still going (another copy of the program) keeps its journal.
    if (const auto owner = platform.process_table->identify(journal->owner_pid);
        owner && owner->start_time == journal->owner_start_time) {
      continue;
    }
    const auto done = carry_out(repair_plan(*journal, routing), services);
    if (!done.empty()) progress_line("Repaired after an unclean exit: " + joined(done, "; "));
    fs::remove(file, error);
  }
}

}  // namespace tavrisol
