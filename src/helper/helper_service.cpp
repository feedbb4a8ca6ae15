/*
 * Carries out the helper's verbs as a state machine around one journal. A request passes the
 * caller check, the request check and the ownership check, and then connect, disconnect or the
 * kill switch changes the machine through HelperSystem. Later calls decide by the journal in
 * memory, and it is written out before new rules are applied, so that repair can work from it in a
 * later run. When the engine ends by itself, the kill switch decides whether the rules stay as a
 * block or are taken down.
 */
#include "helper_service.hpp"

#include <algorithm>

#include "core/config_guard.hpp"
#include "core/engine_stats_config.hpp"
#include "core/server_address.hpp"
#include "tproxy_plan.hpp"

namespace tavrisol::helper {

using nlohmann::json;

bool caller_allowed(const Caller& caller, std::uint32_t group) {
  // The primary group is compared on its own because the supplementary list need not contain it.
  return caller.uid == 0 || caller.gid == group ||
         std::find(caller.groups.begin(), caller.groups.end(), group) != caller.groups.end();
}

json process_json(const Journal::Engine& process) {
  json out = {{"pid", process.pid}, {"start_time", process.start_time}, {"image", process.image}};
  if (!process.runs.empty()) out["runs"] = process.runs;
  return out;
}

Journal::Engine process_from_json(const json& value) {
  return {value.at("pid").get<std::int64_t>(), value.at("start_time").get<std::uint64_t>(),
          value.at("image").get<std::string>(), value.value("runs", std::string())};
}

json journal_json(const Journal& journal) {
  json out = {{"rules", journal.rules}, {"kill_switch", journal.kill_switch}};
  if (journal.engine) out["engine"] = process_json(*journal.engine);
  if (journal.owner) out["owner"] = *journal.owner;
  if (!journal.nft_script.empty()) out["nft"] = journal.nft_script;
  if (!journal.boot_id.empty()) out["boot_id"] = journal.boot_id;
  return out;
}

Journal::Engine engine_record(std::int64_t pid, const std::filesystem::path& started,
                              const std::optional<platform::ProcessIdentity>& seen) {
  Journal::Engine engine{pid, seen ? seen->start_time : 0, started.string(), {}};
  // Only a program that differs from the started one is recorded: a script /a/xray that becomes
  // /b/xray gives image /a/xray and runs /b/xray. With no process seen, the start time is 0 and
  // `runs` stays empty.
  if (seen && !seen->program().empty() && !platform::same_program(seen->program(), {started}))
    engine.runs = seen->program().string();
  return engine;
}

std::vector<std::filesystem::path> engine_programs(const Journal::Engine& engine) {
  std::vector<std::filesystem::path> programs{engine.image};
  if (!engine.runs.empty()) programs.emplace_back(engine.runs);
  return programs;
}

std::optional<Journal> parse_journal(std::string_view text) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and
  // ends on the next line.
  const json value = json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  Journal journal;
  try {
    // These two are required, the rest may be absent. A missing or wrongly typed value throws, and
    // the whole text is then refused rather than half read.
    journal.rules = value.at("rules").get<bool>();
    journal.kill_switch = value.at("kill_switch").get<bool>();
    if (value.contains("engine")) journal.engine = process_from_json(value["engine"]);
    if (value.contains("owner")) journal.owner = value["owner"].get<std::uint32_t>();
    if (value.contains("nft")) journal.nft_script = value["nft"].get<std::string>();
    if (value.contains("boot_id")) journal.boot_id = value["boot_id"].get<std::string>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return journal;
}

bool from_another_boot(const Journal& journal, std::string_view boot_id) {
  return !journal.boot_id.empty() && !boot_id.empty() && journal.boot_id != boot_id;
}

json HelperService::state() const {
  // api_port_ keeps its number after a disconnect, so the status is tested as well before the
  // statistics address is given out.
  return {{"status", status_text(status_)},
          {"kill_switch", journal_.kill_switch},
          {"kill_switch_blocking", status_ == HelperStatus::error && journal_.rules},
          {"owner", journal_.owner ? json(*journal_.owner) : json(nullptr)},
          {"last_error", last_error_ ? json(*last_error_) : json(nullptr)},
          // Where the engine's counters are read while connected.
          {"stats_api", status_ == HelperStatus::connected && api_port_
                            ? json{{"address", "127.0.0.1:" + std::to_string(*api_port_)},
                                   {"counted_tags", counted_tags_}}
                            : json(nullptr)}};
}

CommandAnswer HelperService::handle(const Caller& caller, const cmd::CmdRequest& request) {
  if (!caller_allowed(caller, group_)) return CommandAnswer::failure(kNotAllowedText);
  if (auto problem = request_problem(request)) return CommandAnswer::failure(*problem);
  const auto& verb = request.command;
  const auto& args = request.args;
  if (verb == "hello") return CommandAnswer::success(hello_value("uid", caller.uid));
  // Answered before the ownership check, so every allowed caller can see whose tunnel it is.
  if (verb == "state") return CommandAnswer::success(state());
  // A tunnel (or the block it left) is its owner's to change.
  if (caller.uid != 0 && journal_.owner && *journal_.owner != caller.uid) {
    return CommandAnswer::failure(kNotOwnerText);
  }
  if (verb == "connect") return connect(caller, args);
  if (verb == "disconnect") return disconnect();
  // Whatever verb is left is taken as the kill switch, which relies on request_problem having
  // refused unknown names. A new verb needs its own branch above.
  return set_kill_switch(args);
}

Expected<void, std::string> HelperService::journal() { return system_.write_journal(journal_); }

// Refuses bad arguments and configs before it touches the running engine, so such a request leaves
// an existing connection as it was. From stop_engine on, each failure goes through `fail`.
CommandAnswer HelperService::connect(const Caller& caller, const json& args) {
  auto arguments = connect_arguments(args);
  if (!arguments) return CommandAnswer::failure(arguments.error());
  const bool kill_switch = arguments->kill_switch;
  const auto& config_text = arguments->config_json;

  auto parsed = parse_engine_config(config_text);
  if (!parsed) return CommandAnswer::failure(parsed.error());
  auto guarded = guard_engine_document(parsed->document, parsed->facts);
  if (!guarded) return CommandAnswer::failure(guarded.error());

  // An engine of an earlier connect goes first: it holds the ports. Its rules stay until the
  // new set replaces them, so a kill switch's block has no gap.
  system_.stop_engine();
  journal_.engine.reset();

  auto fail = [&](std::string why) {
    last_error_ = why;
    status_ = HelperStatus::error;
    system_.stop_engine();
    journal_.engine.reset();
    // Both flags are needed to keep a block. On a first connect that fails before the rules are
    // recorded, `rules` is false and the journal is cleared even with the kill switch on; on a
    // reconnect the earlier connection's rules stay if the new request asks for the kill switch.
    if (!journal_.kill_switch || !journal_.rules) {
      (void)system_.remove_rules();
      journal_ = Journal{};
    }
    (void)journal();
    return CommandAnswer::failure(std::move(why));
  };

  // Set before the first step that can fail, because `fail` decides by the new request's kill
  // switch, not the earlier one's.
  journal_.owner = caller.uid;
  journal_.kill_switch = kill_switch;
  // Cleared first, so a config without a server address does not put the previous server's
  // addresses into the new rules.
  server_addresses_.clear();
  if (auto host = server_address_in(parsed->document)) server_addresses_ = system_.resolve(*host);
  auto port = system_.free_port();
  if (!port) return fail(port.error());
  port_ = *port;
  // The statistics API on a port of its own, for the engine's traffic counters.
  api_port_.reset();
  // The engine does not listen on port_ yet, so the same number may come back. It is then dropped
  // and another asked for, at most eight times in all.
  for (int attempt = 0; attempt < 8 && !api_port_; ++attempt) {
    auto api = system_.free_port();
    if (!api) return fail(api.error());
    if (*api != port_) api_port_ = *api;
  }
  if (!api_port_) return fail("No free port on loopback for the statistics API");
  add_transparent_inbound(parsed->document, port_);
  std::string engine_config;
  counted_tags_.clear();
  if (auto counted = add_engine_stats(parsed->document, *api_port_)) {
    counted_tags_ = std::move(*counted);
    engine_config = parsed->document.dump(2);
  } else {
    // Without counters there is no statistics address to report, so state() gives null for
    // stats_api.
    api_port_.reset();
    engine_config = parsed->document.dump();
  }
  // Read after the last additions to the document, so that start_engine waits for the ports of the
  // config it is really given.
  const auto ports = inbound_ports(parsed->document);

  auto engine = system_.start_engine(engine_config, ports);
  if (!engine) return fail(engine.error());
  journal_.engine = *engine;
  // Engine, flag and script are journalled before the rules are applied. A helper killed between
  // the two steps leaves a record that tells the next run what to undo.
  journal_.rules = true;
  journal_.nft_script = tproxy_nft_script({port_, system_.engine_uid(), server_addresses_});
  if (auto written = journal(); !written) return fail(written.error());
  if (auto applied = system_.apply_rules(journal_.nft_script); !applied)
    return fail(applied.error());
  status_ = HelperStatus::connected;
  last_error_.reset();
  auto answer = state();
  answer["config_changes"] = *guarded;
  return CommandAnswer::success(answer);
}

std::optional<std::string> HelperService::take_down() {
  std::optional<std::string> failed;
  system_.stop_engine();
  journal_.engine.reset();
  if (journal_.rules) {
    if (auto removed = system_.remove_rules(); !removed) failed = removed.error();
  }
  // A failed removal keeps the rules, script and owner in the journal, so the same owner can try
  // again with another disconnect.
  if (!failed) journal_ = Journal{};
  if (auto written = journal(); !written && !failed) failed = written.error();
  return failed;
}

// Removes the rules whatever the kill switch says: a disconnect is the owner's own wish, unlike an
// engine that ended by itself.
CommandAnswer HelperService::disconnect() {
  if (auto failed = take_down()) {
    last_error_ = *failed;
    status_ = HelperStatus::error;
    return CommandAnswer::failure(*failed);
  }
  status_ = HelperStatus::disconnected;
  return CommandAnswer::success(state());
}

CommandAnswer HelperService::set_kill_switch(const json& args) {
  auto argument = kill_switch_argument(args);
  if (!argument) return CommandAnswer::failure(argument.error());
  const bool enabled = *argument;
  // While connected only the flag changes; the rules are the same either way, and engine_ended
  // reads the flag later.
  if (status_ == HelperStatus::connected) {
    journal_.kill_switch = enabled;
    if (auto written = journal(); !written) return CommandAnswer::failure(written.error());
  } else if (!enabled && journal_.rules) {
    // The block an ended engine left goes; the error it reported stays.
    if (auto failed = take_down()) return CommandAnswer::failure(*failed);
  }
  return CommandAnswer::success(state());
}

void HelperService::engine_ended(const std::string& why) {
  // A report that arrives after a disconnect or a failed connect is ignored, so it cannot
  // overwrite that outcome.
  if (status_ != HelperStatus::connected) return;
  last_error_ = why;
  status_ = HelperStatus::error;
  system_.stop_engine();
  journal_.engine.reset();
  if (journal_.kill_switch) {
    (void)journal();  // the rules stay: nothing leaves until the owner says so
    return;
  }
  if (auto failed = take_down()) last_error_ = why + "; " + *failed;
}

void HelperService::stop() {
  // A copy, because repair takes a reference and changes journal_ while it still reads from it.
  const Journal now = journal_;
  system_.stop_engine();
  repair(now);
}

void HelperService::repair(const Journal& left, bool rebooted) {
  journal_ = left;
  journal_.engine.reset();
  // Without a script there is nothing to put back, so such a journal goes to take_down like one
  // without the kill switch.
  if (left.rules && left.kill_switch && !left.nft_script.empty()) {
    // The block stays (and comes back after a restart of the machine) until its owner ends it.
    status_ = HelperStatus::error;
    last_error_ = std::string(rebooted ? "The machine" : "The helper") +
                  " was restarted while connected; the kill switch blocks traffic";
    // The script is applied in both cases, after a restart of the helper too. If that fails, the
    // status stays error, the reason is appended and the journal is kept.
    if (auto applied = system_.apply_rules(left.nft_script); !applied)
      last_error_ = *last_error_ + "; " + applied.error();
    (void)journal();
    return;
  }
  if (auto failed = take_down()) {
    status_ = HelperStatus::error;
    last_error_ = *failed;
  }
}

}  // namespace tavrisol::helper
