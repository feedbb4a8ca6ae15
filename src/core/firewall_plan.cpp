/*
 * Builds the leak guard's rules without applying them: an nftables script for Linux and a list of
 * WFP filters for Windows, both from one LeakGuard. In the ipv6_only mode they block IPv6 outside
 * the tunnel; otherwise they block everything but loopback, the tunnel, the servers, DHCP and
 * link-local traffic. Server addresses pass through parse_ip_literal first, and the rules are
 * written from the parsed bytes, not from the given text. A change to what is allowed usually has
 * to be made in both builders.
 */
#include "firewall_plan.hpp"

#include <algorithm>
#include <cstdio>

namespace tavrisol {

namespace {

using platform::WfpAction;
using platform::WfpCondition;
using platform::WfpFilter;
using platform::WfpLayer;

// The most server addresses a rule set names; the rest stay blocked. Keeps the Windows
// plan under its fixed filter count.
constexpr std::size_t kMaxServerAddresses = 16;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex accepted; anything else would be worked out as if it were an
// upper-case letter.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  size_t part = 0, at = 0;
  while (part < 4) {
    size_t digits = 0;
    unsigned value = 0;
    // Reads up to four digits, one more than allowed, so "1234" is seen as too long and refused.
    // The cap also keeps `value` from overflowing.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && text[at - digits] == '0') return std::nullopt;  // no octal look-alikes
    bytes[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
  }
  // Anything after the fourth part, even a space or a fifth part, refuses the text.
  if (at != text.size()) return std::nullopt;
  return bytes;
}

// Groups of one side of a "::" (or of the whole text); an IPv4 tail counts as two groups
// and is allowed only where `tail_allowed`.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool tail_allowed) {
  std::vector<std::uint16_t> groups;
  // Empty is valid here because one side of "::" may be: "::1" has nothing on its left.
  if (text.empty()) return groups;
  size_t at = 0;
  for (;;) {
    const size_t end = std::min(text.find(':', at), text.size());
    const std::string_view group = text.substr(at, end - at);
    if (end == text.size() && tail_allowed && group.find('.') != std::string_view::npos) {
      const auto v4 = parse_v4(group);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // An empty group means a stray colon, as at the end of "1:2:". Four hex digits at most keep
    // the value within 16 bits.
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      if (!is_hex(c)) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(hex_value(c));
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (end == text.size()) return groups;
    at = end + 1;
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  // The longest form has six groups of four digits with their colons (30 characters) and an IPv4
  // tail of 15.
  if (text.size() > 45) return std::nullopt;
  const size_t gap = text.find("::");
  std::vector<std::uint16_t> groups;
  if (gap == std::string_view::npos) {
    auto all = parse_groups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    groups = std::move(*all);
  } else {
    // The second search starts one character on, so ":::" is refused as well as two separate gaps.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    auto left = parse_groups(text.substr(0, gap), false);
    auto right = parse_groups(text.substr(gap + 2), true);
    // "::" has to stand for at least one group, so the two sides may hold seven together.
    if (!left || !right || left->size() + right->size() > 7) return std::nullopt;
    groups = std::move(*left);
    // Fills the gap with zeros. For "fe80::1" the left side grows from one group to seven and the
    // right side adds the eighth. The check above means this resize cannot cut groups off.
    groups.resize(8 - right->size(), 0);
    groups.insert(groups.end(), right->begin(), right->end());
  }
  std::array<std::uint8_t, 16> bytes{};
  for (size_t i = 0; i < 8; ++i) {
    // High byte first, the network order in which the filters' address prefixes are also written.
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return bytes;
}

// The guard's server addresses that are literals, without repeats, at most the limit.
std::vector<IpAddress> server_literals(const LeakGuard& guard) {
  std::vector<IpAddress> addresses;
  for (const auto& text : guard.server_addresses) {
    const auto address = parse_ip_literal(text);
    // Repeats are looked for among parsed addresses and not texts, so two spellings of one IPv6
    // address use one place. Host names do not parse and are skipped, which leaves them without a
    // permit.
    if (!address || std::find(addresses.begin(), addresses.end(), *address) != addresses.end()) {
      continue;
    }
    addresses.push_back(*address);
    if (addresses.size() == kMaxServerAddresses) break;
  }
  return addresses;
}

std::string nft_set(const std::vector<std::string>& elements) {
  std::string text = "{ ";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) text += ", ";
    text += elements[i];
  }
  return text + " }";
}

std::string nft_table_header() {
  // Declaring the table first makes the deletion succeed when it did not exist; the whole
  // input is one transaction, so the old rules stay until the new ones are in.
  const std::string table = std::string(kNftFamily) + " " + std::string(kNftTable);
  return "table " + table + "\ndelete table " + table + "\n";
}

}  // namespace

// IPv6 is written as eight groups without "::", so ::1 becomes "0:0:0:0:0:0:0:1". That is longer
// than usual but still a valid literal, and parse_ip_literal reads it back.
std::string IpAddress::text() const {
  char buffer[48];
  if (family == Family::v4) {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buffer;
  }
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    std::snprintf(buffer, sizeof buffer, "%s%x", i == 0 ? "" : ":",
                  static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]));
    text += buffer;
  }
  return text;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = parse_v4(text);
    if (!v4) return std::nullopt;
    // An IPv4 address takes the first four of the sixteen bytes. The family is not set on this
    // path, so its default has to be v4.
    std::copy(v4->begin(), v4->end(), address.bytes.begin());
    return address;
  }
  const auto v6 = parse_v6(text);
  if (!v6) return std::nullopt;
  address.family = IpAddress::Family::v6;
  address.bytes = *v6;
  return address;
}

namespace linux_firewall {

std::string nft_script(const LeakGuard& guard) {
  const std::string adapter = "\"" + std::string(kAdapterName) + "\"";
  std::string out = nft_table_header();
  out += "table " + std::string(kNftFamily) + " " + std::string(kNftTable) + " {\n";
  // Here the chains accept by default and the last rule drops IPv6, so the accept rules must stand
  // before it. IPv4 passes untouched.
  if (guard.mode == LeakGuardMode::ipv6_only) {
    out += "\tchain output {\n\t\ttype filter hook output priority 0; policy accept;\n";
    out += "\t\toifname \"lo\" accept\n";
    out += "\t\toifname " + adapter + " accept\n";
    // IPv6 neighbour discovery uses link-local and ff02:: addresses; without them IPv6 on the
    // local link would stop working.
    out += "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n";
    out += "\t\tmeta nfproto ipv6 drop\n\t}\n";
    out += "\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n";
    out += "\t\tiifname \"lo\" accept\n";
    out += "\t\tiifname " + adapter + " accept\n";
    out += "\t\tip6 saddr fe80::/10 accept\n";
    // Multicast is matched by destination on input too, because a multicast address is not used as
    // a source.
    out += "\t\tip6 daddr ff02::/16 accept\n";
    out += "\t\tmeta nfproto ipv6 drop\n\t}\n";
    return out + "}\n";
  }
  std::vector<std::string> v4, v6;
  for (const auto& address : server_literals(guard)) {
    (address.family == IpAddress::Family::v4 ? v4 : v6).push_back(address.text());
  }
  // The policy is drop, so a packet that no rule below accepts is lost. This makes each accept
  // line necessary for its kind of traffic.
  out += "\tchain output {\n\t\ttype filter hook output priority 0; policy drop;\n";
  out += "\t\toifname \"lo\" accept\n";
  out += "\t\toifname " + adapter + " accept\n";
  // nft does not take an empty set in braces, so a family without servers gets no line at all.
  if (!v4.empty()) out += "\t\tip daddr " + nft_set(v4) + " accept\n";
  if (!v6.empty()) out += "\t\tip6 daddr " + nft_set(v6) + " accept\n";
  // DHCP requests, IPv4 from port 68 to 67 and IPv6 from 546 to 547. Blocking them would keep the
  // machine from renewing its address while the guard is up. The input chain has the same pairs
  // reversed for the answers.
  out += "\t\tudp sport 68 udp dport 67 accept\n";
  out += "\t\tudp sport 546 udp dport 547 accept\n";
  out += "\t\tip daddr 169.254.0.0/16 accept\n";
  out += "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n\t}\n";
  out += "\tchain input {\n\t\ttype filter hook input priority 0; policy drop;\n";
  out += "\t\tiifname \"lo\" accept\n";
  out += "\t\tiifname " + adapter + " accept\n";
  // There is no rule on connection state, so the servers' replies get in by their source address;
  // this set must match the one in the output chain.
  if (!v4.empty()) out += "\t\tip saddr " + nft_set(v4) + " accept\n";
  if (!v6.empty()) out += "\t\tip6 saddr " + nft_set(v6) + " accept\n";
  out += "\t\tudp sport 67 udp dport 68 accept\n";
  out += "\t\tudp sport 547 udp dport 546 accept\n";
  out += "\t\tip saddr 169.254.0.0/16 accept\n";
  out += "\t\tip6 saddr fe80::/10 accept\n";
  out += "\t\tip6 daddr ff02::/16 accept\n\t}\n";
  return out + "}\n";
}

// The header alone declares the table and deletes it, which also works when the guard was not in
// place.
std::string nft_removal_script() { return nft_table_header(); }

}  // namespace linux_firewall

namespace windows_firewall {

namespace {

// Within a sublayer WFP tries filters from the highest weight down, so permits have to outweigh
// the blocks. The DNS block lies between: above the general block, below the loopback and tunnel
// permits that let lookups through.
constexpr std::uint8_t kPermitWeight = 15;
constexpr std::uint8_t kServerWeight = 14;
constexpr std::uint8_t kLinkWeight = 13;
constexpr std::uint8_t kDnsBlockWeight = 1;
constexpr std::uint8_t kBlockWeight = 0;

WfpCondition loopback() { return {WfpCondition::Kind::loopback, {}, 0, 0}; }
WfpCondition tunnel() { return {WfpCondition::Kind::tunnel_interface, {}, 0, 0}; }
WfpCondition port(WfpCondition::Kind kind, std::uint16_t number) { return {kind, {}, 0, number}; }
WfpCondition udp() { return {WfpCondition::Kind::protocol, {}, 0, 17}; }

// Give only the leading bytes, at most sixteen; the rest stay zero. {0xfe, 0x80} with length 10
// means fe80::/10.
WfpCondition remote(std::initializer_list<std::uint8_t> prefix_bytes, std::uint8_t length) {
  WfpCondition condition{WfpCondition::Kind::remote_address, {}, length, 0};
  std::copy(prefix_bytes.begin(), prefix_bytes.end(), condition.address.begin());
  return condition;
}

WfpCondition remote(const IpAddress& address) {
  // A full-length prefix matches exactly one address: 32 bits for IPv4, 128 for IPv6.
  WfpCondition condition{
      WfpCondition::Kind::remote_address, address.bytes,
      static_cast<std::uint8_t>(address.family == IpAddress::Family::v4 ? 32 : 128), 0};
  return condition;
}

bool is_v6(WfpLayer layer) { return layer == WfpLayer::connect_v6 || layer == WfpLayer::accept_v6; }
bool is_connect(WfpLayer layer) {
  return layer == WfpLayer::connect_v4 || layer == WfpLayer::connect_v6;
}

// A filter without conditions matches everything on its layer, which is how the general blocks are
// made.
void add(std::vector<WfpFilter>& filters, std::string name, WfpLayer layer, WfpAction action,
         std::uint8_t weight, std::vector<WfpCondition> conditions) {
  filters.push_back({"Tavrisol: " + std::move(name), layer, action, weight, std::move(conditions)});
}

// Loopback, the tunnel and link-local traffic of one layer.
void add_always_permitted(std::vector<WfpFilter>& filters, WfpLayer layer) {
  add(filters, "loopback", layer, WfpAction::permit, kPermitWeight, {loopback()});
  add(filters, "tunnel", layer, WfpAction::permit, kPermitWeight, {tunnel()});
  if (is_v6(layer)) {
    add(filters, "link-local", layer, WfpAction::permit, kLinkWeight, {remote({0xfe, 0x80}, 10)});
    add(filters, "link-local multicast", layer, WfpAction::permit, kLinkWeight,
        {remote({0xff, 0x02}, 16)});
  } else {
    add(filters, "link-local", layer, WfpAction::permit, kLinkWeight, {remote({169, 254}, 16)});
  }
}

}  // namespace

// The full mode gives 5 filters on each IPv4 layer and 6 on each IPv6 layer, 22 together, and each
// server adds a connect and an accept filter. Sixteen servers make 22 + 32 = 54. The ipv6_only
// mode gives 13. Recount when adding a filter or raising kMaxServerAddresses.
std::vector<WfpFilter> wfp_filters(const LeakGuard& guard) {
  std::vector<WfpFilter> filters;
  if (guard.mode == LeakGuardMode::ipv6_only) {
    for (WfpLayer layer : {WfpLayer::connect_v6, WfpLayer::accept_v6}) {
      add_always_permitted(filters, layer);
      add(filters, "block IPv6", layer, WfpAction::block, kBlockWeight, {});
    }
    // Name lookups over IPv4 only through the tunnel (or to a resolver on this machine).
    add(filters, "loopback", WfpLayer::connect_v4, WfpAction::permit, kPermitWeight, {loopback()});
    add(filters, "tunnel", WfpLayer::connect_v4, WfpAction::permit, kPermitWeight, {tunnel()});
    // There is no protocol condition, so this covers lookups over TCP as well as UDP. Other IPv4
    // traffic matches none of the filters in this mode.
    add(filters, "block DNS outside the tunnel", WfpLayer::connect_v4, WfpAction::block,
        kDnsBlockWeight, {port(WfpCondition::Kind::remote_port, 53)});
    return filters;
  }
  const auto servers = server_literals(guard);
  for (WfpLayer layer :
       {WfpLayer::connect_v4, WfpLayer::accept_v4, WfpLayer::connect_v6, WfpLayer::accept_v6}) {
    add_always_permitted(filters, layer);
    for (const auto& server : servers) {
      // Compares two yes-or-no answers: an IPv4 server is skipped on the IPv6 layers and an IPv6
      // server on the IPv4 ones.
      if ((server.family == IpAddress::Family::v6) != is_v6(layer)) continue;
      add(filters, "server " + server.text(), layer, WfpAction::permit, kServerWeight,
          {remote(server)});
    }
    // DHCP: the client's requests out, the server's answers in.
    const std::uint16_t server_port = is_v6(layer) ? 547 : 67;
    const std::uint16_t client_port = is_v6(layer) ? 546 : 68;
    // The connect layers test the server's port at the far end, the accept layers the client's
    // port on this machine. For IPv4 that is UDP to remote port 67 and UDP to local port 68.
    add(filters, "DHCP", layer, WfpAction::permit, kLinkWeight,
        {udp(), is_connect(layer) ? port(WfpCondition::Kind::remote_port, server_port)
                                  : port(WfpCondition::Kind::local_port, client_port)});
    add(filters, "block", layer, WfpAction::block, kBlockWeight, {});
  }
  return filters;
}

// Windows prefers the interface with the lowest metric, so metric 1 puts the adapter, and with it
// the adapter's resolver, ahead of the others.
CommandPlan dns_set_up() {
  return {
      {"netsh", "interface", "ipv4", "set", "interface", std::string(kAdapterName), "metric=1"}};
}

}  // namespace windows_firewall

// Both plans are built whatever the platform, from the same guard, so neither builder may depend
// on the system it runs on.
platform::FirewallRules firewall_rules(const LeakGuard& guard) {
  return {linux_firewall::nft_script(guard), windows_firewall::wfp_filters(guard)};
}

}  // namespace tavrisol
