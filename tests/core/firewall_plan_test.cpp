// Leak protection plans: address literals, the nftables rule sets, the DNS commands and the
// Windows Filtering Platform filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "firewall_plan.hpp"

namespace tavrisol {
namespace {

using platform::WfpAction;
using platform::WfpCondition;
using platform::WfpFilter;
using platform::WfpLayer;

// Each case pairs an accepted spelling with the form address->text() must give. IPv6 comes back as
// eight lowercase groups with no "::" and no leading zeros, so spellings of one address end up as
// the same text.
TEST(IpLiteral, LiteralsAreReadAndWrittenInFull) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"198.51.100.7", "198.51.100.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"2001:DB8::7", "2001:db8:0:0:0:0:0:7"},
      {"fe80::", "fe80:0:0:0:0:0:0:0"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::8", "1:0:0:0:0:0:0:8"},
      {"::ffff:192.0.2.1", "0:0:0:0:0:ffff:c000:201"},
      {"1:2:3:4:5:6:192.0.2.1", "1:2:3:4:5:6:c000:201"},
  };
  for (const auto& [text, written] : cases) {
    const auto address = parse_ip_literal(text);
    // An assertion that ends the test, because the next checks dereference the result.
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->text(), written) << text;
    EXPECT_EQ(address->family,
              text.find(':') == std::string::npos ? IpAddress::Family::v4 : IpAddress::Family::v6);
  }
}

TEST(IpLiteral, AnythingElseIsRefused) {
  for (const char* text : {"",
                           "1.2.3",
                           "1.2.3.4.5",
                           "256.1.1.1",
                           "01.2.3.4",
                           "1.2.3.4 ",
                           " 1.2.3.4",
                           "1..2.3",
                           "1.2.3.",
                           "vpn.example.com",
                           "1.2.3.4; flush ruleset",
                           "1:2:3:4:5:6:7:8:9",
                           "1::2::3",
                           ":::",
                           "1:2:3:4:5:6:7::8",
                           "12345::",
                           "fe80::1%eth0",
                           "[::1]",
                           "::1.2.3",
                           "1.2.3.4::",
                           "::g",
                           "1:2:3:4:5:6:7",
                           "\"1.2.3.4\""}) {
    EXPECT_FALSE(parse_ip_literal(text)) << text;
  }
}

TEST(NftRules, KillSwitchAllowsOnlyLoopbackTunnelServerDhcpAndLinkLocal) {
  LeakGuard guard{LeakGuardMode::kill_switch,
                  {"198.51.100.7", "2001:db8::7", "vpn.example.com", "198.51.100.7",
                   "203.0.113.9\"; flush ruleset; \""}};
  // Compared as a whole, so an added, lost or reordered rule fails the test. Declaring the table
  // before deleting it lets the delete succeed on a first run, and the rebuild then starts from
  // nothing. Input mirrors output: DHCP ports swap (68 to 67 going out, 67 to 68 coming in), while
  // ff02::/16 stays a destination there because a multicast address is never a source.
  EXPECT_EQ(linux_firewall::nft_script(guard),
            "table inet tavrisol\n"
            "delete table inet tavrisol\n"
            "table inet tavrisol {\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority 0; policy drop;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\toifname \"Tavrisol\" accept\n"
            "\t\tip daddr { 198.51.100.7 } accept\n"
            "\t\tip6 daddr { 2001:db8:0:0:0:0:0:7 } accept\n"
            "\t\tudp sport 68 udp dport 67 accept\n"
            "\t\tudp sport 546 udp dport 547 accept\n"
            "\t\tip daddr 169.254.0.0/16 accept\n"
            "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
            "\t}\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority 0; policy drop;\n"
            "\t\tiifname \"lo\" accept\n"
            "\t\tiifname \"Tavrisol\" accept\n"
            "\t\tip saddr { 198.51.100.7 } accept\n"
            "\t\tip6 saddr { 2001:db8:0:0:0:0:0:7 } accept\n"
            "\t\tudp sport 67 udp dport 68 accept\n"
            "\t\tudp sport 547 udp dport 546 accept\n"
            "\t\tip saddr 169.254.0.0/16 accept\n"
            "\t\tip6 saddr fe80::/10 accept\n"
            "\t\tip6 daddr ff02::/16 accept\n"
            "\t}\n"
            "}\n");
}

TEST(NftRules, KillSwitchWithoutLiteralServerNamesNoServerAndKeepsTheRest) {
  // No servers, a host name and an empty string must all give a script without server rules.
  for (const std::vector<std::string>& servers :
       {std::vector<std::string>{}, {"vpn.example.com"}, {""}}) {
    const auto script = linux_firewall::nft_script({LeakGuardMode::kill_switch, servers});
    // nft does not accept an empty set, so a server rule with nothing to list has to be left out
    // altogether.
    EXPECT_EQ(script.find("daddr {  }"), std::string::npos);
    // The brace singles out the server rule, since the IPv4 link-local rule names its range
    // without one. For IPv6 the search below uses saddr, because the output chain's link-local
    // rule also reads "ip6 daddr {".
    EXPECT_EQ(script.find("ip daddr {"), std::string::npos);
    EXPECT_EQ(script.find("ip6 saddr {"), std::string::npos);
    EXPECT_NE(script.find("policy drop;"), std::string::npos);
    EXPECT_NE(script.find("oifname \"Tavrisol\" accept"), std::string::npos);
  }
  // Several servers share one set per family.
  const auto script = linux_firewall::nft_script(
      {LeakGuardMode::kill_switch, {"192.0.2.1", "::2", "192.0.2.3", "::4"}});
  // The families were passed interleaved; each set keeps the order in which its own addresses
  // came.
  EXPECT_NE(script.find("ip daddr { 192.0.2.1, 192.0.2.3 } accept"), std::string::npos);
  EXPECT_NE(script.find("ip6 saddr { 0:0:0:0:0:0:0:2, 0:0:0:0:0:0:0:4 } accept"),
            std::string::npos);
}

TEST(NftRules, Ipv6GuardDropsOnlyIpv6OutsideLoopbackTunnelAndLinkLocal) {
  // The policy is accept here, so IPv4 passes untouched and the closing drop does the work. It
  // must come last: rules run top to bottom, and an accept above it is what spares loopback, the
  // tunnel and link-local. The inet table sees both families, hence the nfproto match. The server
  // passed in gets no rule in this mode.
  EXPECT_EQ(linux_firewall::nft_script({LeakGuardMode::ipv6_only, {"2001:db8::7"}}),
            "table inet tavrisol\n"
            "delete table inet tavrisol\n"
            "table inet tavrisol {\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority 0; policy accept;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\toifname \"Tavrisol\" accept\n"
            "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
            "\t\tmeta nfproto ipv6 drop\n"
            "\t}\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority 0; policy accept;\n"
            "\t\tiifname \"lo\" accept\n"
            "\t\tiifname \"Tavrisol\" accept\n"
            "\t\tip6 saddr fe80::/10 accept\n"
            "\t\tip6 daddr ff02::/16 accept\n"
            "\t\tmeta nfproto ipv6 drop\n"
            "\t}\n"
            "}\n");
}

TEST(NftRules, RemovalDeletesOnlyOurTableAndToleratesItsAbsence) {
  // The first line creates the table if it is absent, so the delete cannot fail for want of it;
  // other tables are not named.
  EXPECT_EQ(linux_firewall::nft_removal_script(),
            "table inet tavrisol\ndelete table inet tavrisol\n");
}

TEST(DnsPlans, LookupsAreRoutedThroughTheAdapter) {
  // Windows prefers the interface with the lowest metric, and its DNS servers with it.
  EXPECT_EQ(
      windows_firewall::dns_set_up(),
      (CommandPlan{{"netsh", "interface", "ipv4", "set", "interface", "Tavrisol", "metric=1"}}));
}

// The filters of one layer, by their names.
std::vector<WfpFilter> on_layer(const std::vector<WfpFilter>& filters, WfpLayer layer) {
  std::vector<WfpFilter> found;
  // Copying keeps the filters' order, which the name lists below are compared against.
  std::copy_if(filters.begin(), filters.end(), std::back_inserter(found),
               [layer](const WfpFilter& f) { return f.layer == layer; });
  return found;
}

// Returns a pointer into the vector it is given, or null if no filter has that name; the vector
// must outlive the pointer's use.
const WfpFilter* named(const std::vector<WfpFilter>& filters, const std::string& name) {
  for (const auto& filter : filters) {
    if (filter.name == "Tavrisol: " + name) return &filter;
  }
  return nullptr;
}

TEST(WfpRules, KillSwitchBlocksEveryLayerBelowItsPermits) {
  const auto filters = windows_firewall::wfp_filters(
      {LeakGuardMode::kill_switch, {"198.51.100.7", "2001:db8::7", "vpn.example.com"}});
  const std::map<WfpLayer, std::vector<std::string>> expected_names = {
      {WfpLayer::connect_v4,
       {"loopback", "tunnel", "link-local", "server 198.51.100.7", "DHCP", "block"}},
      {WfpLayer::accept_v4,
       {"loopback", "tunnel", "link-local", "server 198.51.100.7", "DHCP", "block"}},
      {WfpLayer::connect_v6,
       {"loopback", "tunnel", "link-local", "link-local multicast", "server 2001:db8:0:0:0:0:0:7",
        "DHCP", "block"}},
      {WfpLayer::accept_v6,
       {"loopback", "tunnel", "link-local", "link-local multicast", "server 2001:db8:0:0:0:0:0:7",
        "DHCP", "block"}},
  };
  // Summed over the four layers and compared with the full count, so a filter on another layer
  // would show up.
  size_t total = 0;
  for (const auto& [layer, names] : expected_names) {
    const auto layer_filters = on_layer(filters, layer);
    std::vector<std::string> got;
    // Drops the prefix "Tavrisol: ", which is 10 characters long.
    for (const auto& f : layer_filters) got.push_back(f.name.substr(10));
    EXPECT_EQ(got, names);
    total += layer_filters.size();
    const auto* block = named(layer_filters, "block");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->action, WfpAction::block);
    // A filter without conditions matches everything on its layer.
    EXPECT_TRUE(block->conditions.empty());
    for (const auto& f : layer_filters) {
      // Comparing addresses works because block points into this same layer_filters.
      if (&f != block) {
        EXPECT_EQ(f.action, WfpAction::permit) << f.name;
        // The heavier filter is weighed first, so a permit no heavier than the block could lose to
        // it.
        EXPECT_GT(f.weight, block->weight) << f.name;
      }
    }
  }
  EXPECT_EQ(total, filters.size());

  const auto v4 = on_layer(filters, WfpLayer::connect_v4);
  // Prefix length 32 means the whole IPv4 address must match, so one host and not a range.
  WfpCondition server{WfpCondition::Kind::remote_address, {198, 51, 100, 7}, 32, 0};
  EXPECT_EQ(named(v4, "server 198.51.100.7")->conditions, std::vector<WfpCondition>{server});
  // DHCP: requests to the server's port out, answers to the client's port in.
  EXPECT_EQ(named(v4, "DHCP")->conditions[1],
            (WfpCondition{WfpCondition::Kind::remote_port, {}, 0, 67}));
  // The vector from on_layer is a temporary, but it lives until this comparison is done.
  EXPECT_EQ(named(on_layer(filters, WfpLayer::accept_v6), "DHCP")->conditions[1],
            (WfpCondition{WfpCondition::Kind::local_port, {}, 0, 546}));
  // fe80::/10: only the leading bytes are given, the rest of the address being zero.
  EXPECT_EQ(named(on_layer(filters, WfpLayer::connect_v6), "link-local")->conditions[0],
            (WfpCondition{WfpCondition::Kind::remote_address, {0xfe, 0x80}, 10, 0}));
}

TEST(WfpRules, ManyServersStayWithinTheFixedFilterCount) {
  std::vector<std::string> servers;
  // 40 rounds give 80 servers, 40 per family. With one connect and one accept filter each, they
  // would take 160 filters if none were left out.
  for (int i = 1; i <= 40; ++i) {
    servers.push_back("192.0.2." + std::to_string(i));
    servers.push_back("2001:db8::" + std::to_string(i));
  }
  const auto filters = windows_firewall::wfp_filters({LeakGuardMode::kill_switch, servers});
  EXPECT_LE(filters.size(), platform::kMaxWfpFilters);
  // Every layer still ends in its block filter.
  for (WfpLayer layer :
       {WfpLayer::connect_v4, WfpLayer::accept_v4, WfpLayer::connect_v6, WfpLayer::accept_v6}) {
    // Without its block filter a layer would let through whatever its permits do not mention.
    EXPECT_NE(named(on_layer(filters, layer), "block"), nullptr);
  }
}

TEST(WfpRules, Ipv6GuardLeavesIpv4OpenExceptDnsOutsideTheTunnel) {
  const auto filters = windows_firewall::wfp_filters({LeakGuardMode::ipv6_only, {"192.0.2.1"}});
  EXPECT_TRUE(on_layer(filters, WfpLayer::accept_v4).empty());
  const auto v4 = on_layer(filters, WfpLayer::connect_v4);
  // Loopback, tunnel and the DNS block; the server gets no permit, as nothing else on IPv4 is
  // blocked.
  ASSERT_EQ(v4.size(), 3u);
  const auto* dns = named(v4, "block DNS outside the tunnel");
  ASSERT_NE(dns, nullptr);
  // The port is the only condition, so the block is not tied to one protocol or resolver address.
  const std::vector<WfpCondition> port_53{{WfpCondition::Kind::remote_port, {}, 0, 53}};
  EXPECT_EQ(dns->conditions, port_53);
  // The block must weigh less than these permits, or lookups through the tunnel and to a local
  // resolver would be stopped too.
  EXPECT_LT(dns->weight, named(v4, "tunnel")->weight);
  EXPECT_LT(dns->weight, named(v4, "loopback")->weight);
  for (WfpLayer layer : {WfpLayer::connect_v6, WfpLayer::accept_v6}) {
    const auto v6 = on_layer(filters, layer);
    EXPECT_NE(named(v6, "block IPv6"), nullptr);
    EXPECT_NE(named(v6, "link-local"), nullptr);
    // An IPv4 server has no place on the IPv6 layers.
    EXPECT_EQ(named(v6, "server 192.0.2.1"), nullptr);
  }
}

}  // namespace
}  // namespace tavrisol
