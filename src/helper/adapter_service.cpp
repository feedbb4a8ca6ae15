/*
 * Serves the helper's pipe commands and keeps the adapter, routes and firewall filters in step
 * with a journal. handle() checks the caller, the request and the ownership, then passes a change
 * to connect(), take_down() or set_kill_switch(). The journal is written before routes or filters
 * are put in place, so repair() can undo them from it or keep a kill switch's block. take_down()
 * is the shared way back for disconnects, failed connects, ended adapters and repairs. filters()
 * reads the journal, so its fields must be set before the filters are applied.
 */
#include "adapter_service.hpp"

#include "core/config_guard.hpp"
#include "core/firewall_plan.hpp"
#include "core/server_address.hpp"

namespace tavrisol::helper {

using nlohmann::json;

// `users` holds SIDs, compared exactly; the system account passes without being listed.
bool pipe_caller_allowed(const PipeCaller& caller, const std::set<std::string>& users) {
  return caller.sid == kSystemSid || users.count(caller.sid) > 0;
}

json adapter_journal_json(const AdapterJournal& journal) {
  json out = {{"routes", journal.routes},
              {"routed_servers", journal.routed_servers},
              {"firewall", journal.firewall},
              {"kill_switch", journal.kill_switch}};
  // The keys for the adapter and the owner are left out when unset; parse_adapter_journal()
  // accepts their absence but requires the other four.
  if (journal.adapter) out["adapter"] = process_json(*journal.adapter);
  if (journal.owner) out["owner"] = *journal.owner;
  return out;
}

std::optional<AdapterJournal> parse_adapter_journal(std::string_view text) {
  const json value = json::parse(text, nullptr, false);
  // Malformed text gives a discarded value, which is not an object either, so both cases end here.
  if (!value.is_object()) return std::nullopt;
  AdapterJournal journal;
  try {
    journal.routes = value.at("routes").get<bool>();
    journal.routed_servers = value.at("routed_servers").get<std::vector<std::string>>();
    journal.firewall = value.at("firewall").get<bool>();
    journal.kill_switch = value.at("kill_switch").get<bool>();
    if (value.contains("adapter")) journal.adapter = process_from_json(value["adapter"]);
    if (value.contains("owner")) journal.owner = value["owner"].get<std::string>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // Only literal addresses ever reach a route's command line.
  for (const auto& server : journal.routed_servers) {
    if (!parse_ip_literal(server)) return std::nullopt;
  }
  return journal;
}

// "kill_switch_blocking" is true only in the error state with filters still recorded: while
// connected the same filters guard a working tunnel.
json AdapterService::state() const {
  return {{"status", status_text(status_)},
          {"kill_switch", journal_.kill_switch},
          {"kill_switch_blocking", status_ == HelperStatus::error && journal_.firewall},
          {"owner", journal_.owner ? json(*journal_.owner) : json(nullptr)},
          {"last_error", last_error_ ? json(*last_error_) : json(nullptr)}};
}

CommandAnswer AdapterService::handle(const PipeCaller& caller, const cmd::CmdRequest& request) {
  if (!pipe_caller_allowed(caller, users_)) return CommandAnswer::failure(kNotRecordedText);
  if (auto problem = request_problem(request)) return CommandAnswer::failure(*problem);
  const auto& verb = request.command;
  // hello and state change nothing, so they are answered before the ownership check and any
  // recorded user may ask.
  if (verb == "hello") return CommandAnswer::success(hello_value("user", caller.sid));
  if (verb == "state") return CommandAnswer::success(state());
  // A tunnel (or the block it left) is its owner's to change.
  if (caller.sid != kSystemSid && journal_.owner && *journal_.owner != caller.sid)
    return CommandAnswer::failure(kNotOwnerText);
  if (verb == "connect") return connect(caller, request.args);
  if (verb == "disconnect") {
    if (auto failed = take_down(false)) {
      last_error_ = *failed;
      status_ = HelperStatus::error;
      return CommandAnswer::failure(*failed);
    }
    status_ = HelperStatus::disconnected;
    return CommandAnswer::success(state());
  }
  // Whatever verb is left at this point is handled as the kill switch command.
  return set_kill_switch(request.args);
}

platform::FirewallRules AdapterService::filters() const {
  return firewall_rules(
      {journal_.kill_switch ? LeakGuardMode::kill_switch : LeakGuardMode::ipv6_only,
       journal_.routed_servers});
}

CommandAnswer AdapterService::connect(const PipeCaller& caller, const json& args) {
  auto arguments = connect_arguments(args);
  if (!arguments) return CommandAnswer::failure(arguments.error());
  const bool kill_switch = arguments->kill_switch;
  // The engine is the caller's: its configuration only names the server that keeps a host
  // route through the old gateway.
  auto parsed = parse_engine_config(arguments->config_json);
  if (!parsed) return CommandAnswer::failure(parsed.error());
  // Stays empty when the configuration names no server; then no host route is set up for one.
  std::vector<std::string> servers;
  if (auto host = server_address_in(parsed->document); host && !host->empty()) {
    // Under the kill switch's block no lookup leaves the machine: the addresses found
    // before it went up (the ones it lets through) serve the same name.
    if (journal_.firewall && journal_.kill_switch && *host == resolved_name_) {
      servers = resolved_ipv4_;
    } else {
      servers = system_.resolve_ipv4(*host);
      if (servers.empty()) return CommandAnswer::failure("Could not resolve the server " + *host);
      // Remembered for a later connect to the same name under the block, when a lookup is not
      // possible.
      resolved_name_ = *host;
      resolved_ipv4_ = servers;
    }
  }

  // An earlier connect's adapter and routes go first; a kill switch's filters stay until
  // the new set replaces them, so its block has no gap.
  if (auto failed = take_down(journal_.firewall)) return CommandAnswer::failure(*failed);

  // Records the reason, then undoes what this connect has set up. Filters recorded under the kill
  // switch stay; otherwise they are removed and the journal is cleared. An error during the
  // undoing is appended to last_error_, while the caller gets only the first reason.
  auto fail = [&](std::string why) {
    last_error_ = why;
    status_ = HelperStatus::error;
    if (auto failed = take_down(journal_.kill_switch && journal_.firewall))
      last_error_ = why + "; " + *failed;
    return CommandAnswer::failure(std::move(why));
  };

  // Set after take_down(), which clears the whole journal when no filters stay.
  journal_.owner = caller.sid;
  journal_.kill_switch = kill_switch;
  auto adapter = system_.start_adapter();
  if (!adapter) return fail(adapter.error());
  journal_.adapter = *adapter;

  std::string gateway = system_.default_gateway();
  if (gateway.empty()) gateway = std::string(kFallbackGateway);
  // Recorded before the first route command runs, so an interruption in between still leaves a
  // journal that names the routes to remove.
  journal_.routes = true;
  journal_.routed_servers = servers;
  if (auto written = journal(); !written) return fail(written.error());
  // The results of the commands are ignored because the route table, read back below, decides
  // whether the setup worked.
  for (const auto& line : set_up_for(kWindowsRouting, servers, gateway)) (void)system_.run(line);
  auto listing = system_.run(kWindowsRouting.route_query());
  // A listing that failed counts as an empty table, so the expected routes are reported missing
  // and the connect fails.
  const auto missing = missing_routes(
      listing ? kWindowsRouting.routes_from_output(*listing) : std::vector<RouteEntry>{},
      expected_routes(servers, gateway));
  if (!missing.empty()) {
    std::string why = "routes missing: ";
    for (std::size_t i = 0; i < missing.size(); ++i) why += (i ? ", " : "") + missing[i];
    return fail(why);
  }

  // As with the routes, the journal says the filters are up before they are applied.
  journal_.firewall = true;
  if (auto written = journal(); !written) return fail(written.error());
  if (auto applied = system_.apply_firewall(filters()); !applied) return fail(applied.error());
  for (const auto& line : windows_firewall::dns_set_up()) (void)system_.run(line);
  status_ = HelperStatus::connected;
  last_error_.reset();
  return CommandAnswer::success(state());
}

// Undoes a connect as far as it can and returns the first error, if any; an error does not stop
// the later steps. With `keep_block` the filters stay, and the journal keeps the owner, the kill
// switch and the servers.
std::optional<std::string> AdapterService::take_down(bool keep_block) {
  std::optional<std::string> failed;
  system_.stop_adapter();
  journal_.adapter.reset();
  if (journal_.routes) {
    for (const auto& line : tear_down_for(kWindowsRouting, journal_.routed_servers))
      (void)system_.run(line);
    journal_.routes = false;
  }
  if (keep_block) {
    // The filters stay, and with them the servers they let through.
  } else if (journal_.firewall) {
    if (auto removed = system_.remove_firewall(); !removed) failed = removed.error();
  }
  // If the filters could not be removed, the journal still lists them and their owner, so a later
  // disconnect tries again. Clearing it also ends the ownership, and any recorded user may connect
  // next.
  if (!keep_block && !failed) journal_ = AdapterJournal{};
  if (auto written = journal(); !written && !failed) failed = written.error();
  return failed;
}

CommandAnswer AdapterService::set_kill_switch(const json& args) {
  auto argument = kill_switch_argument(args);
  if (!argument) return CommandAnswer::failure(argument.error());
  const bool enabled = *argument;
  // Only a connected tunnel takes the new setting. Enabling it at other times changes nothing
  // here, since each connect brings its own value.
  if (status_ == HelperStatus::connected) {
    journal_.kill_switch = enabled;
    if (auto written = journal(); !written) return CommandAnswer::failure(written.error());
    // The two guards are different filter sets.
    if (auto applied = system_.apply_firewall(filters()); !applied)
      return CommandAnswer::failure(applied.error());
  } else if (!enabled && journal_.firewall) {
    // The block an ended adapter left goes; the error it reported stays.
    if (auto failed = take_down(false)) return CommandAnswer::failure(*failed);
  }
  return CommandAnswer::success(state());
}

void AdapterService::adapter_ended(const std::string& why) {
  // An adapter's end matters only while connected; after a disconnect or a failed connect the
  // state is already settled and must not be overwritten.
  if (status_ != HelperStatus::connected) return;
  last_error_ = why;
  status_ = HelperStatus::error;
  // With the kill switch on, the filters stay and block traffic; otherwise they go and the journal
  // is cleared.
  if (auto failed = take_down(journal_.kill_switch)) last_error_ = why + "; " + *failed;
}

void AdapterService::stop() {
  // A copy, because repair() and take_down() rewrite journal_ while the old content is still
  // needed.
  const AdapterJournal now = journal_;
  system_.stop_adapter();
  repair(now);
}

// Brings the machine in line with a journal left by an earlier run or by stop(). Routes are
// removed in either case; the filters stay only if the journal has both the kill switch and the
// firewall set.
void AdapterService::repair(const AdapterJournal& left) {
  journal_ = left;
  journal_.adapter.reset();
  const bool block = left.kill_switch && left.firewall;
  if (auto failed = take_down(block)) {
    status_ = HelperStatus::error;
    last_error_ = *failed;
    return;
  }
  if (!block) {
    status_ = HelperStatus::disconnected;
    return;
  }
  // The block stays (the filters outlive a restart of the machine) until its owner ends it.
  status_ = HelperStatus::error;
  last_error_ = "The helper was restarted while connected; the kill switch blocks traffic";
  // Applied again from the journal, whose servers take_down() kept, so the block matches what was
  // recorded.
  if (auto applied = system_.apply_firewall(filters()); !applied)
    last_error_ = *last_error_ + "; " + applied.error();
}

}  // namespace tavrisol::helper
