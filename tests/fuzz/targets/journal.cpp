// The crash journal's reader: any text a journal file may hold (torn, foreign, hostile) is
// read or refused without harm, a journal read back is the journal written, and the repair
// plan made from it ends only our own components and deletes routes only of host addresses.
#include <algorithm>
#include <filesystem>

#include "crash_journal.hpp"
#include "firewall_plan.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace tavrisol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto journal = parse_journal(fuzz::as_text(data, size));
  if (!journal) {
    FUZZ_CHECK(!journal.error().empty());
    return 0;
  }
  // Written and read again, it stays the same (names that are not UTF-8 are replaced once).
  const auto again = parse_journal(journal_text(*journal));
  FUZZ_CHECK(again);
  const auto third = parse_journal(journal_text(*again));
  FUZZ_CHECK(third && *third == *again);
  FUZZ_CHECK(again->empty() == journal->empty());

  const std::vector<std::filesystem::path> ours = {"/opt/t/resources/xray",
                                                   "/opt/t/resources/tun2socks"};
  {
    const RoutingPlans* routing = &kWindowsRouting;
    const RepairPlan plan = repair_plan(*journal, *routing, ours);
    FUZZ_CHECK(plan.children.size() + plan.not_ours.size() == journal->children.size());
    for (const auto& child : plan.children) {
      std::error_code error;
      const std::filesystem::path program(child.program);
      const auto resolved = std::filesystem::weakly_canonical(program, error);
      FUZZ_CHECK(std::any_of(ours.begin(), ours.end(), [&](const std::filesystem::path& own) {
        return own == program.lexically_normal() || (!error && own == resolved);
      }));
    }
    std::vector<std::string> routed;
    if (journal->routes) {
      for (const auto& address : *journal->routes) {
        if (is_host_route_address(address)) routed.push_back(address);
      }
      FUZZ_CHECK(routed.size() + plan.refused_routes.size() == journal->routes->size());
      FUZZ_CHECK(plan.routes == tear_down_for(*routing, routed));
    } else {
      FUZZ_CHECK(plan.routes.empty() && plan.refused_routes.empty());
    }
    for (const auto& address : routed) {
      const auto literal = parse_ip_literal(address);
      FUZZ_CHECK(literal && literal->family == IpAddress::Family::v4 && literal->text() == address);
    }
    FUZZ_CHECK(plan.firewall == journal->firewall);
  }
  return 0;
}
