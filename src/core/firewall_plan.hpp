// Leak protection as plans: the firewall rule sets that keep traffic inside the tunnel and
// the commands that send name lookups through it, for both platforms, built without
// touching the system.
//
// Two guards exist. Full-system mode always blocks IPv6 outside the tunnel (the tunnel
// carries IPv4 only), apart from loopback and link-local. The kill switch blocks
// everything outside the tunnel, IPv4 and IPv6, apart from loopback, the server's own
// addresses (reached through the old gateway by the host route), DHCP and link-local.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firewall.hpp"
#include "routing_plan.hpp"

namespace tavrisol {

// What the settings row shows when the kill switch cannot block anything itself.
inline constexpr std::string_view kFirewallRightsText =
    "Full-system blocking needs administrator rights";

// Our own nftables table, created and deleted as a whole.
inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "tavrisol";

struct IpAddress {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four

  // Dotted quad, or eight hexadecimal groups without shortening.
  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A literal IPv4 address (four decimal parts, no leading zeros) or IPv6 address (groups
// of up to four hexadecimal digits, one "::", an IPv4 tail); nothing for anything else,
// host names and zone suffixes included. Only such literals ever reach a rule text.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

enum class LeakGuardMode {
  ipv6_only,    // full-system mode without the kill switch
  kill_switch,  // everything outside the tunnel
};

struct LeakGuard {
  LeakGuardMode mode = LeakGuardMode::ipv6_only;
  // The server's addresses; texts that are not literal addresses are left out, so a name
  // that was not resolved stays blocked.
  std::vector<std::string> server_addresses;
};

namespace linux_firewall {
// The input of `nft -f -` that replaces our table (or creates it) in one transaction.
std::string nft_script(const LeakGuard& guard);
// The input of `nft -f -` that deletes our table, and succeeds when there is none.
std::string nft_removal_script();
}  // namespace linux_firewall

namespace windows_firewall {
// The filters of our sublayer. Both guards also keep DNS (port 53) inside the tunnel.
std::vector<platform::WfpFilter> wfp_filters(const LeakGuard& guard);
// The adapter's interface metric lowered, so Windows asks its DNS server first.
CommandPlan dns_set_up();
}  // namespace windows_firewall

// Both halves of a rule set (each OS uses its own).
platform::FirewallRules firewall_rules(const LeakGuard& guard);

}  // namespace tavrisol
