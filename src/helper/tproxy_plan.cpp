/*
 * Builds the texts and command lists that send the machine's TCP and UDP traffic into the engine;
 * it runs nothing itself. The engine's configuration gets two inbounds for redirected packets, the
 * nftables script marks outgoing packets, and the policy routes turn marked ones back to loopback,
 * where the script hands them to the inbounds. The three parts must agree on the port, the mark
 * and the route table. Setting up and removing use the same constants, so a change to one has to
 * reach the other.
 */
#include "tproxy_plan.hpp"

#include "core/firewall_plan.hpp"

namespace tavrisol::helper {

namespace {

// followRedirect makes the engine use each packet's original destination, and the tproxy socket
// option lets it receive packets addressed to other machines.
nlohmann::ordered_json transparent_inbound(const char* listen, std::uint16_t port,
                                           const char* tag) {
  return {{"tag", tag},
          {"listen", listen},
          {"port", port},
          {"protocol", "dokodemo-door"},
          {"settings", {{"network", "tcp,udp"}, {"followRedirect", true}}},
          {"streamSettings", {{"sockopt", {{"tproxy", "tproxy"}}}}}};
}

std::string table_name() { return "inet " + std::string(kTproxyTable); }

}  // namespace

void add_transparent_inbound(nlohmann::ordered_json& config, std::uint16_t port) {
  // A missing "inbounds" is created as null here, so the check below turns it, like any other
  // value that is not a list, into an empty list.
  auto& inbounds = config["inbounds"];
  if (!inbounds.is_array()) inbounds = nlohmann::ordered_json::array();
  const std::string tag(kTproxyInboundTag);
  inbounds.push_back(transparent_inbound("127.0.0.1", port, tag.c_str()));
  inbounds.push_back(transparent_inbound("::1", port, (tag + "-v6").c_str()));
}

// Lists each usable port once, in order of appearance; the two transparent inbounds share a port
// and give one entry. Ports that are not plain unsigned numbers, such as text, are passed over.
std::vector<std::uint16_t> inbound_ports(const nlohmann::ordered_json& config) {
  std::vector<std::uint16_t> ports;
  const auto found = config.find("inbounds");
  if (found == config.end() || !found->is_array()) return ports;
  for (const auto& inbound : *found) {
    if (!inbound.is_object()) continue;
    const auto port = inbound.find("port");
    if (port == inbound.end() || !port->is_number_unsigned()) continue;
    const auto value = port->get<std::uint64_t>();
    // Checked before narrowing, as 65537 would otherwise become 1.
    if (value == 0 || value > 65535) continue;
    const auto narrow = static_cast<std::uint16_t>(value);
    bool seen = false;
    for (auto p : ports) seen = seen || p == narrow;
    if (!seen) ports.push_back(narrow);
  }
  return ports;
}

std::string tproxy_nft_script(const TproxyPlan& plan) {
  std::string v4 = "0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32";
  std::string v6 = "::1/128, fe80::/10, ff00::/8";
  for (const auto& text : plan.server_addresses) {
    const auto address = parse_ip_literal(text);
    // Only address literals can go into the sets; other text is skipped.
    if (!address) continue;
    if (address->family == IpAddress::Family::v4)
      v4 += ", " + address->text() + "/32";
    else
      v6 += ", " + address->text() + "/128";
  }
  const std::string port = std::to_string(plan.port);
  const std::string mark = std::to_string(kTproxyMark);
  const std::string table = table_name();
  return "table " + table + "\ndelete table " + table + "\ntable " + table +
         " {\n"
         "  set bypass_v4 { type ipv4_addr; flags interval; auto-merge; elements = { " +
         v4 +
         " } }\n"
         "  set bypass_v6 { type ipv6_addr; flags interval; auto-merge; elements = { " +
         v6 +
         " } }\n"
         "  set lan_v4 { type ipv4_addr; flags interval; elements = { 10.0.0.0/8, "
         "172.16.0.0/12, 192.168.0.0/16 } }\n"
         "  chain output {\n"
         "    type route hook output priority mangle; policy accept;\n"
         "    meta l4proto != { tcp, udp } return\n"
         "    meta skuid " +
         std::to_string(plan.engine_uid) +
         " return\n"
         "    udp dport { 67, 68, 546, 547 } return\n"
         "    ip daddr @bypass_v4 return\n"
         "    ip6 daddr @bypass_v6 return\n"
         "    ip daddr @lan_v4 th dport != 53 return\n"
         "    meta mark set " +
         mark +
         "\n"
         "  }\n"
         "  chain prerouting {\n"
         "    type filter hook prerouting priority mangle; policy accept;\n"
         "    meta mark != " +
         mark +
         " return\n"
         "    meta nfproto ipv4 meta l4proto { tcp, udp } tproxy ip to 127.0.0.1:" +
         port +
         " accept\n"
         "    meta nfproto ipv6 meta l4proto { tcp, udp } tproxy ip6 to [::1]:" +
         port +
         " accept\n"
         "  }\n"
         "}\n";
}

std::string tproxy_nft_removal_script() {
  const std::string table = table_name();
  return "table " + table + "\ndelete table " + table + "\n";
}

// The local routes make the kernel treat every address as its own for marked packets, which brings
// them back through prerouting. "replace" can be repeated, but "rule add" cannot, so old rules
// have to be removed first.
std::vector<std::vector<std::string>> tproxy_route_set_up() {
  const std::string mark = std::to_string(kTproxyMark);
  const std::string route_table = std::to_string(kTproxyRouteTable);
  return {{"-4", "rule", "add", "fwmark", mark, "table", route_table},
          {"-4", "route", "replace", "local", "0.0.0.0/0", "dev", "lo", "table", route_table},
          {"-6", "rule", "add", "fwmark", mark, "table", route_table},
          {"-6", "route", "replace", "local", "::/0", "dev", "lo", "table", route_table}};
}

// Undoes the set-up command by command. Keep the family first and "rule" or "route" second, as the
// caller reads the second word to decide how often to delete.
std::vector<std::vector<std::string>> tproxy_route_tear_down() {
  const std::string mark = std::to_string(kTproxyMark);
  const std::string route_table = std::to_string(kTproxyRouteTable);
  return {{"-4", "rule", "del", "fwmark", mark, "table", route_table},
          {"-4", "route", "del", "local", "0.0.0.0/0", "dev", "lo", "table", route_table},
          {"-6", "rule", "del", "fwmark", mark, "table", route_table},
          {"-6", "route", "del", "local", "::/0", "dev", "lo", "table", route_table}};
}

}  // namespace tavrisol::helper
