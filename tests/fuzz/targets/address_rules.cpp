// Addresses into the commands and rules they become: the host-route addresses a crash
// journal gives the repair (each platform's route deletions) and the server addresses the
// firewall plans are given. Only a literal address ever reaches a command or a rule: any
// other text changes nothing of them, and a deletion names a host, never a default route
// or a wildcard.
#include <algorithm>

#include "crash_journal.hpp"
#include "firewall_plan.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace tavrisol;

namespace {

// The address argument of a host route's deletion ("route delete <address>").
std::string_view removal_address(const CommandLine& line) {
  FUZZ_CHECK(line.size() == 3 && line[0] == "route" && line[1] == "delete");
  return line[2];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto mode = data[0] & 1 ? LeakGuardMode::kill_switch : LeakGuardMode::ipv6_only;
  const auto pieces = fuzz::split_input(fuzz::as_text(data + 1, size - 1), 6);
  std::vector<std::string> addresses(pieces.begin(), pieces.end());

  // The repair's route deletions.
  RunJournal journal;
  journal.routes = addresses;
  {
    const RoutingPlans* routing = &kWindowsRouting;
    const RepairPlan plan = repair_plan(journal, *routing, {});
    const CommandPlan halves = routing->tear_down("");
    FUZZ_CHECK(plan.routes.size() >= halves.size());
    const std::size_t hosts = plan.routes.size() - halves.size();
    FUZZ_CHECK(hosts + plan.refused_routes.size() == addresses.size());
    FUZZ_CHECK(std::equal(halves.begin(), halves.end(), plan.routes.begin() + hosts));
    for (std::size_t i = 0; i < hosts; ++i) {
      const std::string_view address = removal_address(plan.routes[i]);
      FUZZ_CHECK(is_host_route_address(address));
      FUZZ_CHECK(address != "0.0.0.0" && address != "*");
      FUZZ_CHECK(std::find(addresses.begin(), addresses.end(), address) != addresses.end());
    }
    for (const auto& refused : plan.refused_routes) FUZZ_CHECK(!is_host_route_address(refused));
  }

  // The firewall plans: texts that are no literal address are left out as if never given.
  std::vector<std::string> literals;
  for (const auto& address : addresses) {
    if (parse_ip_literal(address)) literals.push_back(address);
  }
  const auto rules = firewall_rules({mode, addresses});
  const auto reference = firewall_rules({mode, literals});
  FUZZ_CHECK(rules.wfp_filters == reference.wfp_filters);
  FUZZ_CHECK(rules.wfp_filters.size() <= platform::kMaxWfpFilters);
  // With the kill switch each address the input gives in its canonical form is let through.
  if (mode == LeakGuardMode::kill_switch && !literals.empty()) {
    const std::string canonical = parse_ip_literal(literals.front())->text();
    if (canonical == literals.front()) {
      FUZZ_CHECK(std::any_of(rules.wfp_filters.begin(), rules.wfp_filters.end(),
                             [&](const platform::WfpFilter& filter) {
                               return filter.name == "Tavrisol: server " + canonical;
                             }));
    }
  }
  return 0;
}
