// What the helper puts on the machine for full-system mode, as plain data: the engine's
// transparent inbound, our nftables table and the policy-routing commands. The kernel's
// transparent proxy marks the machine's own TCP and UDP in the output path, the mark sends
// it to a local route on loopback, and the prerouting chain hands it to the engine's
// dokodemo-door inbound with the original destination kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrisol::helper {

// Our own table, created and deleted as a whole; other tables are never touched.
inline constexpr std::string_view kTproxyTable = "tavrisol_tproxy";
inline constexpr std::string_view kTproxyInboundTag = "tavrisol-tproxy";
inline constexpr int kTproxyMark = 1;
inline constexpr int kTproxyRouteTable = 100;

struct TproxyPlan {
  std::uint16_t port = 0;        // the transparent inbound's, on 127.0.0.1 and ::1
  std::uint32_t engine_uid = 0;  // the engine's own traffic is not marked
  // The server's addresses; texts that are not literal addresses are left out.
  std::vector<std::string> server_addresses;
};

// Adds the transparent inbounds (127.0.0.1 and ::1, TCP and UDP, followRedirect, tproxy
// socket option) to a configuration the guard has passed.
void add_transparent_inbound(nlohmann::ordered_json& config, std::uint16_t port);

// The TCP ports of the configuration's inbounds (those with a numeric port), ours included:
// the engine is ready when each of them listens.
std::vector<std::uint16_t> inbound_ports(const nlohmann::ordered_json& config);

// The input of `nft -f -` that replaces our table (or creates it) in one transaction.
std::string tproxy_nft_script(const TproxyPlan& plan);
// The input of `nft -f -` that deletes our table, and succeeds when there is none.
std::string tproxy_nft_removal_script();

// `ip` argument lists: the mark's rule and the local route, IPv4 and IPv6.
std::vector<std::vector<std::string>> tproxy_route_set_up();
// Their removal (each may find nothing).
std::vector<std::vector<std::string>> tproxy_route_tear_down();

}  // namespace tavrisol::helper
