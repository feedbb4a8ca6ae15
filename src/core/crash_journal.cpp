/*
 * Keeps a record on disk of what the running program has changed on the machine: child processes,
 * routes, firewall and system proxy. A change updates the state under the mutex and rewrites the
 * whole file, which is removed again once the state is empty. Journal text can be parsed back into
 * a RunJournal, and repair_plan turns that into the things to undo. The text is checked on the
 * way: a malformed field refuses the whole journal, and programs and route addresses are sorted
 * once more before they enter the plan.
 */
#include "crash_journal.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "firewall_plan.hpp"
#include "text.hpp"

namespace tavrisol {

namespace fs = std::filesystem;
using nlohmann::json;

std::string journal_text(const RunJournal& journal) {
  // The replace handler puts a substitute character where a text is not valid UTF-8, as a path may
  // be; the default handler would throw and nothing would be written.
  return journal_to_json(journal).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

template <class T>
Expected<T, std::string> member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return unexpected(std::string("\"") + key + "\" missing");
  // The bool case must come before the unsigned one, because std::is_unsigned is true for bool as
  // well. Numbers are checked by kind: an unsigned field refuses both -1 and 1.5, while a signed
  // one takes -1.
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return unexpected(std::string("\"") + key + "\" is not text");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return unexpected(std::string("\"") + key + "\" is not true or false");
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned())
      return unexpected(std::string("\"") + key + "\" is not a number");
  } else {
    if (!it->is_number_integer()) return unexpected(std::string("\"") + key + "\" is not a number");
  }
  return it->get<T>();
}

}  // namespace

json journal_to_json(const RunJournal& journal) {
  json children = json::array();
  for (const auto& child : journal.children) {
    children.push_back({{"pid", child.pid},
                        {"start_time", child.start_time},
                        {"program", child.program},
                        {"image", child.image}});
  }
  json out = {{"version", kJournalVersion},
              {"owner", {{"pid", journal.owner_pid}, {"start_time", journal.owner_start_time}}},
              {"children", std::move(children)},
              {"firewall", journal.firewall},
              {"proxy_enabled", journal.proxy_enabled}};
  // An optional part that is not set is left out, not written as null, and the reader tests for
  // the key. Recorded routes with an empty address list still write "routes", which differs from
  // no routes at all.
  if (journal.routes) out["routes"] = {{"host", *journal.routes}, {"split", true}};
  if (journal.proxy_saved) out["proxy_saved"] = platform::to_json(*journal.proxy_saved);
  return out;
}

Expected<RunJournal, std::string> journal_from_json(const json& in) {
  if (!in.is_object()) return unexpected(std::string("not a JSON object"));
  auto version = member<std::int64_t>(in, "version");
  if (!version) return unexpected(version.error());
  // The version is settled before the other fields are read, since their meaning is known for
  // kJournalVersion alone.
  if (*version != kJournalVersion) {
    return unexpected("version " + std::to_string(*version) + " is not known");
  }
  RunJournal journal;
  const auto owner = in.find("owner");
  if (owner == in.end() || !owner->is_object()) return unexpected(std::string("\"owner\" missing"));
  auto owner_pid = member<std::int64_t>(*owner, "pid");
  if (!owner_pid) return unexpected(owner_pid.error());
  auto owner_start = member<std::uint64_t>(*owner, "start_time");
  if (!owner_start) return unexpected(owner_start.error());
  journal.owner_pid = *owner_pid;
  journal.owner_start_time = *owner_start;

  const auto children = in.find("children");
  if (children == in.end() || !children->is_array()) {
    return unexpected(std::string("\"children\" is not a list"));
  }
  for (const auto& item : *children) {
    if (!item.is_object()) return unexpected(std::string("a child is not a JSON object"));
    auto pid = member<std::int64_t>(item, "pid");
    auto start = member<std::uint64_t>(item, "start_time");
    auto program = member<std::string>(item, "program");
    auto image = member<std::string>(item, "image");
    // The errors are gathered in field order and the first one present is reported: with "pid" and
    // "image" both missing, the message names "pid".
    for (const auto* error :
         {pid ? nullptr : &pid.error(), start ? nullptr : &start.error(),
          program ? nullptr : &program.error(), image ? nullptr : &image.error()}) {
      if (error) return unexpected("child: " + *error);
    }
    journal.children.push_back({*pid, *start, std::move(*program), std::move(*image)});
  }

  if (const auto routes = in.find("routes"); routes != in.end()) {
    const auto host = routes->is_object() ? routes->find("host") : routes->end();
    if (!routes->is_object() || host == routes->end() || !host->is_array()) {
      return unexpected(std::string("\"routes\" has no list of host routes"));
    }
    std::vector<std::string> servers;
    for (const auto& address : *host) {
      if (!address.is_string()) return unexpected(std::string("a host route is not text"));
      servers.push_back(address.get<std::string>());
    }
    journal.routes = std::move(servers);
  }
  auto firewall = member<bool>(in, "firewall");
  if (!firewall) return unexpected(firewall.error());
  auto proxy = member<bool>(in, "proxy_enabled");
  if (!proxy) return unexpected(proxy.error());
  journal.firewall = *firewall;
  journal.proxy_enabled = *proxy;
  if (const auto saved = in.find("proxy_saved"); saved != in.end()) {
    auto snapshot = platform::proxy_snapshot_from_json(*saved);
    if (!snapshot) return unexpected("\"proxy_saved\": " + snapshot.error());
    journal.proxy_saved = std::move(*snapshot);
  }
  return journal;
}

Expected<RunJournal, std::string> parse_journal(std::string_view text) {
  // The last argument turns exceptions off, so cut-off or broken text gives a discarded value and
  // then an ordinary error.
  json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return unexpected(std::string("not valid JSON"));
  return journal_from_json(parsed);
}

// Filters what repair_plan passes on for route removal: host names, IPv6 addresses and IPv4
// addresses that cannot stand for one server are refused. Multicast is a first byte from 224 to
// 239, so 223 and 240 pass that test.
bool is_host_route_address(std::string_view text) {
  const auto address = parse_ip_literal(text);
  if (!address || address->family != IpAddress::Family::v4) return false;
  const auto& b = address->bytes;
  const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  const bool multicast = b[0] >= 224 && b[0] <= 239;
  return !unspecified && !broadcast && !multicast;
}

namespace {

fs::path journal_path(const std::string& text) {
  // Going through u8string makes the bytes count as UTF-8 on every platform; on Windows a narrow
  // string would be read in the system code page.
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The same file, named as the journal names it or resolved (a link to the program).
bool same_file(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  // The textual comparison needs no file on disk, so it comes first. The second one resolves
  // links, and an error on either side counts as "not the same".
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code error_a, error_b;
  const fs::path resolved_a = fs::weakly_canonical(a, error_a);
  const fs::path resolved_b = fs::weakly_canonical(b, error_b);
  return !error_a && !error_b && resolved_a == resolved_b;
}

}  // namespace

RepairPlan repair_plan(const RunJournal& journal, const RoutingPlans& routing,
                       const std::vector<fs::path>& components) {
  RepairPlan plan;
  for (const auto& child : journal.children) {
    const bool ours =
        std::any_of(components.begin(), components.end(), [&](const fs::path& component) {
          return same_file(journal_path(child.program), component);
        });
    (ours ? plan.children : plan.not_ours).push_back(child);
  }
  if (journal.routes) {
    std::vector<std::string> servers;
    for (const auto& address : *journal.routes) {
      (is_host_route_address(address) ? servers : plan.refused_routes).push_back(address);
    }
    // This runs even when no address was accepted, because the journal still says that routes were
    // being set.
    plan.routes = tear_down_for(routing, servers);
  }
  plan.firewall = journal.firewall;
  plan.proxy_restore = journal.proxy_saved;
  // Restoring wins over switching off: a saved setting is restored whether or not the proxy was
  // enabled, and the proxy is switched off when it was enabled and nothing was saved.
  plan.proxy_off = journal.proxy_enabled && !journal.proxy_saved;
  return plan;
}

CrashJournal::CrashJournal(std::shared_ptr<platform::PrivateFiles> files,
                           std::shared_ptr<platform::ProcessTable> processes, fs::path file,
                           const platform::ProcessIdentity& owner)
    : files_(std::move(files)), processes_(std::move(processes)), file_(std::move(file)) {
  state_.owner_pid = owner.pid;
  state_.owner_start_time = owner.start_time;
}

RunJournal CrashJournal::current() const {
  std::lock_guard guard(mutex_);
  return state_;
}

void CrashJournal::child_started(std::int64_t pid, const fs::path& program) {
  // The lookup is done before the lock is taken. A process that cannot be identified is not
  // recorded: without a start time, its pid could later mean another process.
  const auto identity = processes_->identify(pid);
  if (!identity) return;
  std::lock_guard guard(mutex_);
  state_.children.push_back(
      {pid, identity->start_time, path_text(program), path_text(identity->image)});
  save_locked();
}

void CrashJournal::child_gone(std::int64_t pid) {
  std::lock_guard guard(mutex_);
  const auto before = state_.children.size();
  std::erase_if(state_.children, [pid](const JournalChild& child) { return child.pid == pid; });
  if (state_.children.size() != before) save_locked();
}

void CrashJournal::refresh_images() {
  // Works on a copy so that the process lookups run without the lock. The results are merged by
  // pid and start time: a child removed meanwhile does not come back, and one added meanwhile
  // keeps its own image.
  std::vector<JournalChild> children = current().children;
  bool changed = false;
  for (auto& child : children) {
    const auto identity = processes_->identify(child.pid);
    // A different start time means the pid now belongs to another process, whose image must not be
    // recorded for this child.
    if (!identity || identity->start_time != child.start_time) continue;
    std::string image = path_text(identity->image);
    if (!image.empty() && image != child.image) {
      child.image = std::move(image);
      changed = true;
    }
  }
  if (!changed) return;
  std::lock_guard guard(mutex_);
  for (auto& child : state_.children) {
    for (const auto& seen : children) {
      if (seen.pid == child.pid && seen.start_time == child.start_time) child.image = seen.image;
    }
  }
  save_locked();
}

void CrashJournal::routes_adding(const std::vector<std::string>& servers) {
  std::lock_guard guard(mutex_);
  // An optional is compared with a list here: "no routes" differs from an empty list, so even an
  // empty list is journalled.
  if (state_.routes == servers) return;
  state_.routes = servers;
  save_locked();
}

void CrashJournal::routes_removed() {
  std::lock_guard guard(mutex_);
  if (!state_.routes) return;
  state_.routes.reset();
  save_locked();
}

void CrashJournal::firewall_applying() {
  std::lock_guard guard(mutex_);
  // Writing on a change of the flag alone keeps repeated calls from rewriting the file.
  if (state_.firewall) return;
  state_.firewall = true;
  save_locked();
}

void CrashJournal::firewall_removed() {
  std::lock_guard guard(mutex_);
  if (!state_.firewall) return;
  state_.firewall = false;
  save_locked();
}

void CrashJournal::proxy_enabling() {
  std::lock_guard guard(mutex_);
  if (state_.proxy_enabled) return;
  state_.proxy_enabled = true;
  save_locked();
}

void CrashJournal::proxy_disabled() {
  std::lock_guard guard(mutex_);
  if (!state_.proxy_enabled) return;
  state_.proxy_enabled = false;
  save_locked();
}

void CrashJournal::proxy_saved(const std::optional<platform::ProxySnapshot>& saved) {
  std::lock_guard guard(mutex_);
  // An empty `saved` clears the record. It is kept apart from proxy_enabled, and repair_plan
  // weighs the two together.
  if (state_.proxy_saved == saved) return;
  state_.proxy_saved = saved;
  save_locked();
}

// The caller must hold mutex_, since state_ and on_disk_ are used here without locking.
void CrashJournal::save_locked() {
  if (state_.empty()) {
    if (!on_disk_) return;
    std::error_code ignored;
    fs::remove(file_, ignored);
    on_disk_ = false;
    return;
  }
  if (auto written = files_->write(file_, journal_text(state_)); !written) {
    // The change goes ahead all the same; the user hears once that a crash cannot be
    // repaired.
    if (!std::exchange(failure_reported_, true)) {
      progress_line("Crash journal not written: " + written.error().text());
    }
    // on_disk_ keeps its value after a failed write, so a file from an earlier successful write is
    // still removed once the state is empty.
    return;
  }
  on_disk_ = true;
}

}  // namespace tavrisol
