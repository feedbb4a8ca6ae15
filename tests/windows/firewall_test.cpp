// The firewall through the Windows Filtering Platform, as far as Wine implements it: the
// engine session, the transaction, our sublayer and the filters of the leak protection
// plans, and their removal.
#include <windows.h>

#include <gtest/gtest.h>

#include "firewall_plan.hpp"
#include "platform/firewall.hpp"
#include "wfp_filter.hpp"

namespace tavrisol::platform {
namespace {

// The expected value is read from this process's own token, so the test holds in an elevated run
// and in a plain one.
TEST(WfpFirewall, RightsAreTheTokensElevation) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  CloseHandle(token);
  EXPECT_EQ(make_system_firewall()->has_rights(), elevation.TokenIsElevated != 0);
}

TEST(WfpFirewall, PlansGoInAndComeOutInOneTransactionEach) {
  auto firewall = make_system_firewall();
  // Run before any apply, this call shows whether an engine can be opened at all. A failure is
  // accepted only when its text begins with the name of the opening call; any other error fails
  // the test.
  const auto first = firewall->remove();
  if (!first) {
    // Wine opens no filtering engine: the failure is reported, never taken for success.
    EXPECT_EQ(first.error().text().rfind("FwpmEngineOpen0: ", 0), 0u) << first.error().text();
    EXPECT_NE(first.error().text().find(" (os error "), std::string::npos) << first.error().text();
    // apply must fail with the same text as remove, so a kill switch that could not be installed
    // is not reported as being on.
    const auto applied = firewall->apply(firewall_rules({LeakGuardMode::kill_switch, {}}));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(), first.error().text());
    GTEST_SKIP() << "no filtering engine here: " << first.error().text();
  }
  // One plan names a server of each address family and the other names none. Each pass ends with
  // remove, so the second plan does not build on the first.
  for (const auto& guard : {LeakGuard{LeakGuardMode::kill_switch, {"198.51.100.7", "2001:db8::7"}},
                            LeakGuard{LeakGuardMode::ipv6_only, {}}}) {
    const auto rules = firewall_rules(guard);
    const auto applied = firewall->apply(rules);
    EXPECT_TRUE(applied) << applied.error().text();
    const auto again = firewall->apply(rules);
    EXPECT_TRUE(again) << "a second set replaces the first: " << again.error().text();
    const auto removed = firewall->remove();
    EXPECT_TRUE(removed) << removed.error().text();
  }
}

TEST(WfpFirewall, OversizedPlanIsRefusedBeforeTouchingTheEngine) {
  FirewallRules rules;
  // One filter past the limit is the smallest plan that must be refused.
  rules.wfp_filters.resize(kMaxWfpFilters + 1);
  EXPECT_FALSE(make_system_firewall()->apply(rules));
}

// The native form of every filter of the kill switch plan.
TEST(WfpFirewall, FiltersTakeTheEnginesFormWithDistinctKeys) {
  const auto plan =
      windows_firewall::wfp_filters({LeakGuardMode::kill_switch, {"198.51.100.7", "2001:db8::7"}});
  std::vector<GUID> keys;
  size_t tunnel_filters = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const auto native = native_filter(plan[i], i, UINT64{0x1234});
    ASSERT_TRUE(native) << plan[i].name;
    // f refers into native and is valid only for this pass, so the key is copied into the list.
    const FWPM_FILTER0& f = native->filter;
    // Comparing with all earlier keys covers every pair; the engine refuses a filter whose key is
    // already in use.
    for (const auto& key : keys) EXPECT_FALSE(IsEqualGUID(key, f.filterKey)) << plan[i].name;
    keys.push_back(f.filterKey);
    EXPECT_EQ(f.weight.type, FWP_UINT8);
    EXPECT_EQ(f.weight.uint8, plan[i].weight);
    EXPECT_EQ(f.action.type,
              plan[i].action == WfpAction::permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK);
    // This has to stop the test on a mismatch, because the loop below uses the native count to
    // index the plan's conditions.
    ASSERT_EQ(f.numFilterConditions, plan[i].conditions.size()) << plan[i].name;
    EXPECT_EQ(std::wstring(f.displayData.name),
              std::wstring(plan[i].name.begin(), plan[i].name.end()));
    if (plan[i].conditions.empty()) EXPECT_EQ(f.filterCondition, nullptr);
    for (UINT32 c = 0; c < f.numFilterConditions; ++c) {
      const FWP_CONDITION_VALUE0& value = f.filterCondition[c].conditionValue;
      switch (plan[i].conditions[c].kind) {
        case WfpCondition::Kind::tunnel_interface:
          ++tunnel_filters;
          // A 64-bit value is held through a pointer in the union, so the type is checked before
          // it is followed.
          ASSERT_EQ(value.type, FWP_UINT64);
          EXPECT_EQ(*value.uint64, 0x1234u);
          break;
        case WfpCondition::Kind::loopback:
          // The flags field can carry other bits too, so the match asks for the loopback bit to be
          // set, not for equality.
          EXPECT_EQ(f.filterCondition[c].matchType, FWP_MATCH_FLAGS_ALL_SET);
          EXPECT_EQ(value.uint32, static_cast<UINT32>(FWP_CONDITION_FLAG_IS_LOOPBACK));
          break;
        default: break;
      }
    }
    // IPv4 addresses in host byte order with their mask; IPv6 with the prefix length.
    if (plan[i].name == "Tavrisol: server 198.51.100.7") {
      ASSERT_EQ(f.filterCondition[0].conditionValue.type, FWP_V4_ADDR_MASK);
      EXPECT_EQ(f.filterCondition[0].conditionValue.v4AddrMask->addr, 0xC6336407u);
      EXPECT_EQ(f.filterCondition[0].conditionValue.v4AddrMask->mask, 0xFFFFFFFFu);
    }
    if (plan[i].name == "Tavrisol: link-local" && plan[i].layer == WfpLayer::accept_v4) {
      EXPECT_EQ(f.filterCondition[0].conditionValue.v4AddrMask->addr, 0xA9FE0000u);
      EXPECT_EQ(f.filterCondition[0].conditionValue.v4AddrMask->mask, 0xFFFF0000u);
    }
    if (plan[i].name == "Tavrisol: link-local" && plan[i].layer == WfpLayer::connect_v6) {
      ASSERT_EQ(f.filterCondition[0].conditionValue.type, FWP_V6_ADDR_MASK);
      // fe80::/10 is kept as bytes in network order, so no swapping applies.
      EXPECT_EQ(f.filterCondition[0].conditionValue.v6AddrMask->addr[0], 0xfe);
      EXPECT_EQ(f.filterCondition[0].conditionValue.v6AddrMask->addr[1], 0x80);
      EXPECT_EQ(f.filterCondition[0].conditionValue.v6AddrMask->prefixLength, 10);
    }
  }
  // The count also proves that the tunnel case above was reached.
  EXPECT_EQ(tunnel_filters, 4u) << "one per layer";
  // Without the adapter its filters are left out; the others stay.
  for (size_t i = 0; i < plan.size(); ++i) {
    const bool names_tunnel = plan[i].name == "Tavrisol: tunnel";
    // The comparison works both ways: a tunnel filter must give null, and any other filter must
    // not.
    EXPECT_EQ(native_filter(plan[i], i, std::nullopt) == nullptr, names_tunnel) << plan[i].name;
  }
}

}  // namespace
}  // namespace tavrisol::platform
