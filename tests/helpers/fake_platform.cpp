/*
 * Builds a set of platform services that all act on one shared FakeSystem, which holds scripted
 * outcomes, the state they change and a log of calls. A test scripts outcomes first, takes the set
 * from services(), runs the code under test and then reads calls(), running(), files() or the
 * other getters. The small Fake classes mostly translate between the platform interfaces and
 * FakeSystem, turning error texts into OsError. FakeChild objects also register themselves, so a
 * test can end one by program name. FakeSystem guards its state with mutex_, and its list of live
 * children with a separate children_mutex_.
 */
#include "fake_platform.hpp"

#include <algorithm>
#include <fstream>
#include <variant>

#include "platform/files.hpp"
#include "text.hpp"

namespace tavrisol::test {
namespace {

using platform::OsError;

// Puts a space before every word, so the result can be appended straight to a program name: {"a",
// "b"} gives " a b" and no words give an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) line += " " + word;
  return line;
}

}  // namespace

// A scripted failure's text as the platform's error.
Expected<void, OsError> as_error(const Expected<void, std::string>& outcome) {
  if (!outcome) return unexpected(platform::text_error(outcome.error()));
  return {};
}

// A child process that exists only as bookkeeping. ended_ decides everything: it is set once,
// under the child's mutex, and whoever sets it does the cleanup in FakeSystem. That mutex is
// released before FakeSystem or a watcher is called. The class stays out of the unnamed namespace
// because FakeSystem's own signatures name it.
class FakeChild final : public platform::Child {
 public:
  // The start time is derived from the id, so id 1001 gets 6001 and each child of a launcher has a
  // distinct one.
  FakeChild(std::shared_ptr<FakeSystem> system, const std::filesystem::path& program,
            std::int64_t id, std::optional<platform::ExitStatus> exited)
      : system_(std::move(system)), name_(path_text(program.filename())), id_(id), ended_(exited) {
    system_->child_started(name_);
    // A child scripted as already exited counts as started and ended at once, and never enters the
    // process table.
    if (ended_)
      system_->child_ended(name_);
    else
      system_->script_process({id_, static_cast<std::uint64_t>(5000 + id_), program});
    // Comes last, because from here on end_child can reach this object.
    system_->register_child(this);
  }
  // Leaves the list of live children first, so that end_child can no longer pick an object being
  // destroyed. A child still running is logged as "release", which tells dropping the handle from
  // terminate_and_wait. Its watcher is not called.
  ~FakeChild() override {
    system_->unregister_child(this);
    if (ended()) return;
    system_->record("release " + name_);
    system_->child_ended(name_);
    system_->process_gone(id_);
  }
  const std::string& name() const { return name_; }
  std::int64_t id() const override { return id_; }
  // Never fails and never waits: an empty optional means the child is still running.
  Expected<std::optional<platform::ExitStatus>, OsError> try_wait() override {
    std::lock_guard guard(mutex_);
    return ended_;
  }
  Expected<void, OsError> terminate_and_wait() override {
    {
      std::lock_guard guard(mutex_);
      // Ending a child twice is harmless: the second call succeeds and logs nothing.
      if (ended_) return {};
      ended_ = platform::ExitStatus{std::nullopt, 9};
      watcher_ = nullptr;  // our own doing: not reported
    }
    // Done after the inner block, with the child's lock released, so that this lock is not held
    // while FakeSystem takes its own.
    system_->record("terminate " + name_);
    system_->child_ended(name_);
    system_->process_gone(id_);
    return {};
  }
  // The callback is either called now or stored, never both, because the choice is made under the
  // lock that end() also takes. A child that ends at that very moment is therefore neither missed
  // nor reported twice. A later watch replaces an earlier one.
  Expected<void, OsError> watch(std::function<void()> ended) override {
    system_->record("watch " + name_);
    std::function<void()> now;
    {
      std::lock_guard guard(mutex_);
      if (ended_)
        now = std::move(ended);  // already gone: told at once, as a pidfd would
      else
        watcher_ = std::move(ended);
    }
    // Called outside the lock, since the callback may well ask this child for its status, and
    // std::mutex cannot be locked again by the same thread.
    if (now) now();
    return {};
  }
  // Ends by itself; false when it had already ended.
  bool end(platform::ExitStatus status) {
    std::function<void()> tell;
    {
      std::lock_guard guard(mutex_);
      if (ended_) return false;
      ended_ = status;
      // Moved out so that the child keeps no callback after its end.
      tell = std::move(watcher_);
    }
    system_->child_ended(name_);
    system_->process_gone(id_);
    // Comes after the bookkeeping, so a watcher that looks at running() or the process table
    // already finds this child gone.
    if (tell) tell();
    return true;
  }
  bool ended() const {
    std::lock_guard guard(mutex_);
    return ended_.has_value();
  }

 private:
  std::shared_ptr<FakeSystem> system_;
  std::string name_;
  std::int64_t id_;
  // Mutable so that the const ended() can lock it.
  mutable std::mutex mutex_;
  std::optional<platform::ExitStatus> ended_;
  std::function<void()> watcher_;
};

namespace {

// Logs each start as one line, then follows the script for the program's file name. With
// everything given, a line reads "start /opt/x run [env A=1] [in /tmp]".
class FakeLauncher final : public platform::ProcessLauncher {
 public:
  explicit FakeLauncher(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  Expected<std::unique_ptr<platform::Child>, OsError> start(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const platform::EnvironmentAdditions& extra_env,
      const std::optional<std::filesystem::path>& working_dir) override {
    std::string line = "start " + path_text(program) + joined(args);
    for (const auto& [name, value] : extra_env) line += " [env " + name + "=" + value + "]";
    if (working_dir) line += " [in " + path_text(*working_dir) + "]";
    // Logged before the script is consulted, so a start that fails still shows up among the calls.
    system_->record(line);
    const std::string name = path_text(program.filename());
    // A program nobody scripted gets a default FakeChildScript, so tests need to script only what
    // matters to them.
    const auto script = system_->child_script(name).value_or(FakeChildScript{});
    if (script.start_failure) return unexpected(*script.start_failure);
    // The id is taken only once the start succeeds, so a failed start uses none up.
    return std::unique_ptr<platform::Child>(
        std::make_unique<FakeChild>(system_, program, ++next_id_, script.exited));
  }

 private:
  std::shared_ptr<FakeSystem> system_;
  // Raised before use, so a launcher's first child is 1001. The count belongs to the launcher, not
  // to FakeSystem.
  std::int64_t next_id_ = 1000;
};

class FakeCommands final : public platform::CommandRunner {
 public:
  explicit FakeCommands(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  Expected<platform::CommandOutput, OsError> run(std::string_view program,
                                                 const std::vector<std::string>& args) override {
    // The same text, without the "run " put before it in the log, is the key script_command
    // expects: program "ip" with {"link", "show"} gives "ip link show".
    const std::string line = std::string(program) + joined(args);
    system_->record("run " + line);
    return system_->tool_outcome(std::string(program), line);
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

// Only converts between the two error types. The log entries for proxy calls are made inside
// FakeSystem, not here.
class FakeProxy final : public platform::SystemProxy {
 public:
  explicit FakeProxy(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  Expected<void, OsError> enable() override { return as_error(system_->proxy_enable()); }
  Expected<void, OsError> disable() override { return as_error(system_->proxy_disable()); }
  Expected<platform::ProxySnapshot, OsError> read_current() override {
    auto read = system_->proxy_read();
    if (!read) return unexpected(platform::text_error(read.error()));
    return *read;
  }
  Expected<void, OsError> restore(const platform::ProxySnapshot& snapshot) override {
    return as_error(system_->proxy_restore(snapshot));
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

class FakeCounters final : public platform::AdapterCounters {
 public:
  explicit FakeCounters(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  Expected<std::string, OsError> read() override {
    system_->record("counters");
    return system_->counters_outcome();
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

class FakeRights final : public platform::NetworkRights {
 public:
  explicit FakeRights(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  Expected<void, std::string> check() override {
    system_->record("rights");
    return system_->rights_outcome();
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

// Asked every few milliseconds while the adapter program starts: not recorded.
class FakeDevices final : public platform::NetworkDevices {
 public:
  explicit FakeDevices(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  bool present(std::string_view name) override { return system_->device_present(name); }

 private:
  std::shared_ptr<FakeSystem> system_;
};

class FakeFiles final : public platform::PrivateFiles {
 public:
  explicit FakeFiles(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  Expected<void, OsError> write(const std::filesystem::path& path,
                                std::string_view bytes) override {
    // The attempt is logged before a scripted failure is returned, while a failed write changes
    // neither the stored copy nor the disk. Writes into the journal folder stay out of the log
    // unless the test asked for them.
    if (system_->journal_shown(path)) system_->record("write " + path_text(path));
    if (auto failure = system_->write_outcome()) return unexpected(*failure);
    // Kept twice: in memory for files() and writes(), and on disk because read() goes to the real
    // file.
    system_->store_file(path, std::string(bytes));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return {};
  }
  // Files are on disk: read as the system reads them.
  Expected<std::string, OsError> read(const std::filesystem::path& path,
                                      std::size_t limit) override {
    // Uses the platform's own reader, so its size limit and its errors are the real ones.
    return platform::read_private_file(path, limit);
  }
  void create_folder(const std::filesystem::path& path) override {
    // journal_shown judges a file by the folder it lies in, so the folder is asked about through a
    // made-up file inside it. For "/data/journal" that is "/data/journal/x", whose parent is the
    // journal folder.
    if (system_->journal_shown(path / "x")) system_->record("folder " + path_text(path));
    // The interface returns nothing here, so a failure shows only when a later write or read
    // misses the folder.
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

class FakeAutostart final : public platform::Autostart {
 public:
  explicit FakeAutostart(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  Expected<bool, OsError> registered() override {
    auto registered = system_->autostart_get();
    if (!registered) return unexpected(platform::text_error(registered.error()));
    return *registered;
  }
  Expected<void, OsError> set(bool enabled) override {
    return as_error(system_->autostart_set(enabled));
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

class FakeFirewall final : public platform::Firewall {
 public:
  explicit FakeFirewall(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  // A plain question that changes nothing, so it leaves no entry in the log.
  bool has_rights() const override { return system_->firewall_rights(); }
  Expected<void, OsError> apply(const platform::FirewallRules& rules) override {
    return as_error(system_->firewall_apply(rules));
  }
  Expected<void, OsError> remove() override { return as_error(system_->firewall_remove()); }

 private:
  std::shared_ptr<FakeSystem> system_;
};

class FakeProcessTable final : public platform::ProcessTable {
 public:
  explicit FakeProcessTable(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  std::optional<platform::ProcessIdentity> identify(std::int64_t pid) override {
    return system_->process(pid);
  }
  // Has to match what FakeSystem::process answers for kOwnPid, or a lookup of this program by pid
  // would seem to find a different process.
  platform::ProcessIdentity own_identity() override {
    return {FakeSystem::kOwnPid, 1, "/opt/tavrisol/tavrisol"};
  }
  Expected<platform::EndOutcome, OsError> end_if_same(
      std::int64_t pid, std::uint64_t start_time,
      const std::vector<std::filesystem::path>& programs) override {
    // Logged whatever the outcome, so the entry shows that an end was asked for, not that a
    // process was ended.
    system_->record("end " + std::to_string(pid));
    return system_->end_process(pid, start_time, programs);
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

}  // namespace

// Needs a FakeSystem already held by a shared_ptr; otherwise shared_from_this throws. Most
// services keep a share of it, so it stays alive as long as they do, even when the test lets go of
// its own.
platform::PlatformServices FakeSystem::services(std::optional<std::filesystem::path> app_dir,
                                                std::optional<std::filesystem::path> data_dir) {
  auto self = shared_from_this();
  platform::PlatformServices services;
  services.processes = std::make_unique<FakeLauncher>(self);
  services.commands = std::make_unique<FakeCommands>(self);
  services.proxy = std::make_unique<FakeProxy>(self);
  services.counters = std::make_unique<FakeCounters>(self);
  services.files = std::make_unique<FakeFiles>(self);
  services.rights = std::make_unique<FakeRights>(self);
  services.devices = std::make_unique<FakeDevices>(self);
  services.autostart = std::make_unique<FakeAutostart>(self);
  services.firewall = std::make_unique<FakeFirewall>(self);
  services.process_table = std::make_unique<FakeProcessTable>(self);
  services.paths =
      std::make_unique<platform::FixedAppPaths>(std::move(app_dir), std::move(data_dir));
  return services;
}

// Sets the outcome for a tool whatever its arguments. A line set through script_command takes
// precedence over it.
void FakeSystem::script_tool(const std::string& tool,
                             Expected<platform::CommandOutput, OsError> outcome) {
  std::lock_guard guard(mutex_);
  tools_.insert_or_assign(tool, std::move(outcome));
}

// The line must match word for word, arguments included. Scripting the same line again replaces
// the earlier outcome.
void FakeSystem::script_command(const std::string& line,
                                Expected<platform::CommandOutput, OsError> outcome) {
  std::lock_guard guard(mutex_);
  lines_.insert_or_assign(line, std::move(outcome));
}

// Keyed by file name without the folder. The script is not used up: every later start of that
// program follows it until it is replaced.
void FakeSystem::script_child(const std::string& program_name, FakeChildScript script) {
  std::lock_guard guard(mutex_);
  children_[program_name] = std::move(script);
}

void FakeSystem::script_proxy(Expected<void, std::string> enable,
                              Expected<void, std::string> disable) {
  std::lock_guard guard(mutex_);
  enable_ = std::move(enable);
  disable_ = std::move(disable);
}

void FakeSystem::script_counters(Expected<std::string, OsError> reading) {
  std::lock_guard guard(mutex_);
  counters_ = std::move(reading);
}

// Every write fails while this is set; an empty optional lets them succeed again.
void FakeSystem::script_write_failure(std::optional<OsError> failure) {
  std::lock_guard guard(mutex_);
  write_failure_ = std::move(failure);
}

void FakeSystem::script_rights(Expected<void, std::string> rights) {
  std::lock_guard guard(mutex_);
  rights_ = std::move(rights);
}

void FakeSystem::script_device(bool present) {
  std::lock_guard guard(mutex_);
  device_present_ = present;
}

bool FakeSystem::device_present(std::string_view name) const {
  std::lock_guard guard(mutex_);
  // Only the adapter's own name can be present; any other device is absent whatever was scripted.
  return device_present_ && name == platform::kAdapterName;
}

Expected<void, std::string> FakeSystem::rights_outcome() const {
  std::lock_guard guard(mutex_);
  return rights_;
}

// Searches from the newest child back, so with 1001 and 1002 both running "xray", 1002 is the one
// that ends. Returns false when no live child has that name.
bool FakeSystem::end_child(const std::string& program_name, platform::ExitStatus status) {
  // Held across end() and so across the watcher that end() calls. The bookkeeping end() does takes
  // the other mutex, which is why the two are separate.
  std::lock_guard guard(children_mutex_);
  for (auto it = live_children_.rbegin(); it != live_children_.rend(); ++it) {
    if ((*it)->name() == program_name && !(*it)->ended()) return (*it)->end(status);
  }
  return false;
}

void FakeSystem::register_child(FakeChild* child) {
  std::lock_guard guard(children_mutex_);
  live_children_.push_back(child);
}

void FakeSystem::unregister_child(FakeChild* child) {
  std::lock_guard guard(children_mutex_);
  live_children_.erase(std::remove(live_children_.begin(), live_children_.end(), child),
                       live_children_.end());
}

std::vector<std::string> FakeSystem::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

// Hands over the log and leaves it empty in one step under the lock, so the next look shows only
// later calls and none is lost between.
std::vector<std::string> FakeSystem::take_calls() {
  std::lock_guard guard(mutex_);
  return std::exchange(calls_, {});
}

std::map<std::filesystem::path, std::string> FakeSystem::files() const {
  std::lock_guard guard(mutex_);
  return files_;
}

std::vector<std::string> FakeSystem::running() const {
  std::lock_guard guard(mutex_);
  return running_;
}

void FakeSystem::record(std::string line) {
  std::lock_guard guard(mutex_);
  calls_.push_back(std::move(line));
}

// The exact line wins over the tool, and a command scripted in neither way gets a default
// CommandOutput, not an error.
Expected<platform::CommandOutput, OsError> FakeSystem::tool_outcome(const std::string& tool,
                                                                    const std::string& line) const {
  std::lock_guard guard(mutex_);
  if (auto it = lines_.find(line); it != lines_.end()) return it->second;
  if (auto it = tools_.find(tool); it != tools_.end()) return it->second;
  return platform::CommandOutput{};
}

std::optional<FakeChildScript> FakeSystem::child_script(const std::string& program_name) const {
  std::lock_guard guard(mutex_);
  if (auto it = children_.find(program_name); it != children_.end()) return it->second;
  return std::nullopt;
}

void FakeSystem::script_proxy_setting(platform::ProxySnapshot setting) {
  std::lock_guard guard(mutex_);
  proxy_setting_ = std::move(setting);
}

platform::ProxySnapshot FakeSystem::proxy_setting() const {
  std::lock_guard guard(mutex_);
  return proxy_setting_;
}

// While a text is set, every reading fails with it; the stored setting is left as it is.
void FakeSystem::script_proxy_read(std::optional<std::string> failure) {
  std::lock_guard guard(mutex_);
  read_failure_ = std::move(failure);
}

void FakeSystem::script_proxy_restore(Expected<void, std::string> outcome) {
  std::lock_guard guard(mutex_);
  restore_ = std::move(outcome);
}

// What a successful enable leaves behind, always in the GNOME form, even if a Windows snapshot was
// scripted before. Tests can compare proxy_setting() with it.
platform::ProxySnapshot FakeSystem::our_proxy_setting() {
  platform::GnomeProxySnapshot ours;
  ours.mode = "manual";
  ours.http = {"127.0.0.1", 10809};
  ours.https = {"127.0.0.1", 10809};
  return {ours};
}

Expected<void, std::string> FakeSystem::proxy_enable() {
  // record() locks mutex_ itself, so it is called before the guard below. The other logging
  // methods keep the same order.
  record("proxy enable");
  std::lock_guard guard(mutex_);
  // The setting changes only when the scripted outcome is a success, so a failed enable leaves the
  // earlier proxy in place.
  if (enable_) proxy_setting_ = our_proxy_setting();
  return enable_;
}

Expected<void, std::string> FakeSystem::proxy_disable() {
  record("proxy disable");
  std::lock_guard guard(mutex_);
  // Switches the proxy off in whichever desktop form is stored and keeps its hosts and ports, so
  // the setting afterwards is "off" and not the one from before enable. Putting that one back is
  // the work of proxy_restore.
  if (disable_) {
    if (auto* gnome = std::get_if<platform::GnomeProxySnapshot>(&proxy_setting_.setting)) {
      gnome->mode = "none";
    } else {
      std::get<platform::WindowsProxySnapshot>(proxy_setting_.setting).proxy_enable = 0;
    }
  }
  return disable_;
}

Expected<platform::ProxySnapshot, std::string> FakeSystem::proxy_read() {
  record("proxy read");
  std::lock_guard guard(mutex_);
  if (read_failure_) return unexpected(*read_failure_);
  return proxy_setting_;
}

Expected<void, std::string> FakeSystem::proxy_restore(const platform::ProxySnapshot& snapshot) {
  record("proxy restore");
  std::lock_guard guard(mutex_);
  // As with enable, a scripted failure leaves the current setting untouched.
  if (restore_) proxy_setting_ = snapshot;
  return restore_;
}

Expected<std::string, OsError> FakeSystem::counters_outcome() const {
  std::lock_guard guard(mutex_);
  return counters_;
}

std::optional<OsError> FakeSystem::write_outcome() const {
  std::lock_guard guard(mutex_);
  return write_failure_;
}

// files_ holds just the latest content of a path, writes_ every content in order. The copy into
// writes_ must come first, because the next line moves the bytes away.
void FakeSystem::store_file(const std::filesystem::path& path, std::string bytes) {
  std::lock_guard guard(mutex_);
  writes_[path].push_back(bytes);
  files_[path] = std::move(bytes);
}

// A path never written gives an empty list.
std::vector<std::string> FakeSystem::writes(const std::filesystem::path& path) const {
  std::lock_guard guard(mutex_);
  auto it = writes_.find(path);
  return it == writes_.end() ? std::vector<std::string>{} : it->second;
}

void FakeSystem::show_journal() {
  std::lock_guard guard(mutex_);
  show_journal_ = true;
}

// Hides files lying directly in a folder named "journal", until show_journal is called, so that
// tests about other things need not list them.
bool FakeSystem::journal_shown(const std::filesystem::path& path) const {
  std::lock_guard guard(mutex_);
  return show_journal_ || path.parent_path().filename() != "journal";
}

void FakeSystem::script_process(platform::ProcessIdentity identity) {
  std::lock_guard guard(mutex_);
  processes_[identity.pid] = std::move(identity);
}

std::vector<std::int64_t> FakeSystem::processes() const {
  std::lock_guard guard(mutex_);
  std::vector<std::int64_t> pids;
  for (const auto& [pid, identity] : processes_) pids.push_back(pid);
  return pids;
}

// This program is answered for here without being in the table, so processes() does not list it
// and every caller gets the same fixed identity.
std::optional<platform::ProcessIdentity> FakeSystem::process(std::int64_t pid) const {
  std::lock_guard guard(mutex_);
  if (pid == kOwnPid) return platform::ProcessIdentity{kOwnPid, 1, "/opt/tavrisol/tavrisol"};
  auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}

void FakeSystem::script_end_failure(std::optional<platform::OsError> failure) {
  std::lock_guard guard(mutex_);
  end_failure_ = std::move(failure);
}

// Asks in a fixed order: a missing pid is not_running even when a failure is scripted, and the
// failure comes before any comparison. Only an entry with the same start time and an image among
// the programs is removed. For child 1001, started at 6001, a request with 6002 gives
// other_process and keeps the entry.
Expected<platform::EndOutcome, OsError> FakeSystem::end_process(
    std::int64_t pid, std::uint64_t start_time,
    const std::vector<std::filesystem::path>& programs) {
  std::lock_guard guard(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return platform::EndOutcome::not_running;
  if (end_failure_) return unexpected(*end_failure_);
  if (it->second.start_time != start_time ||
      std::find(programs.begin(), programs.end(), it->second.image) == programs.end()) {
    return platform::EndOutcome::other_process;
  }
  // Touches the process table alone: running() and a FakeChild with this pid do not notice.
  processes_.erase(it);
  return platform::EndOutcome::ended;
}

// A pid no longer in the table is fine, as when end_process removed it before its child ended.
void FakeSystem::process_gone(std::int64_t pid) {
  std::lock_guard guard(mutex_);
  processes_.erase(pid);
}

// Makes both reading and changing the entry fail until it is cleared; the stored value survives
// the failure.
void FakeSystem::script_autostart_failure(std::optional<std::string> failure) {
  std::lock_guard guard(mutex_);
  autostart_failure_ = std::move(failure);
}

bool FakeSystem::autostart_registered() const {
  std::lock_guard guard(mutex_);
  return autostart_;
}

Expected<bool, std::string> FakeSystem::autostart_get() {
  record("autostart get");
  std::lock_guard guard(mutex_);
  if (autostart_failure_) return unexpected(*autostart_failure_);
  return autostart_;
}

Expected<void, std::string> FakeSystem::autostart_set(bool enabled) {
  record(enabled ? "autostart on" : "autostart off");
  std::lock_guard guard(mutex_);
  if (autostart_failure_) return unexpected(*autostart_failure_);
  autostart_ = enabled;
  return {};
}

void FakeSystem::script_firewall_rights(bool has_rights) {
  std::lock_guard guard(mutex_);
  firewall_rights_ = has_rights;
}

bool FakeSystem::firewall_rights() const {
  std::lock_guard guard(mutex_);
  return firewall_rights_;
}

std::optional<platform::FirewallRules> FakeSystem::firewall_rules() const {
  std::lock_guard guard(mutex_);
  return firewall_rules_;
}

// Without rights the attempt is still logged, but fails and keeps the rules applied earlier. On
// success the new rules replace the old ones whole.
Expected<void, std::string> FakeSystem::firewall_apply(const platform::FirewallRules& rules) {
  record("firewall apply");
  std::lock_guard guard(mutex_);
  if (!firewall_rights_) return unexpected(std::string("Operation not permitted"));
  firewall_rules_ = rules;
  return {};
}

void FakeSystem::script_firewall_remove_failure(std::optional<std::string> failure) {
  std::lock_guard guard(mutex_);
  firewall_remove_failure_ = std::move(failure);
}

// Removing when nothing was applied succeeds. After a scripted failure the rules stay, so
// firewall_rules() still shows them.
Expected<void, std::string> FakeSystem::firewall_remove() {
  record("firewall remove");
  std::lock_guard guard(mutex_);
  if (firewall_remove_failure_) return unexpected(*firewall_remove_failure_);
  firewall_rules_.reset();
  return {};
}

void FakeSystem::child_started(const std::string& name) {
  std::lock_guard guard(mutex_);
  running_.push_back(name);
}

void FakeSystem::child_ended(const std::string& name) {
  std::lock_guard guard(mutex_);
  // Takes out one entry only, since a name is listed once for each running child: when one of two
  // "xray" children ends, one stays. A name not listed is ignored.
  if (auto it = std::find(running_.begin(), running_.end(), name); it != running_.end()) {
    running_.erase(it);
  }
}

}  // namespace tavrisol::test
