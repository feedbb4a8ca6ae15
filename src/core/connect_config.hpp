// What the client adds to the engine configuration for the choices of one connect, on top
// of the service's configuration: the Russian sites and the local network sent directly
// (the user's setting), and, in full-system mode, the server given to the engine by the
// address its host routes were made for. Pure functions over the parsed configuration; each
// gives one line per change, for the progress lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_guard.hpp"
#include "engine_data_files.hpp"

namespace tavrisol {

// The name the client gives its direct outbound when the configuration has none; a number
// is appended when the name is taken.
inline constexpr std::string_view kDirectOutboundTag = "tavrisol-direct";

// The local network when geoip.dat has no "private" entry.
inline constexpr std::string_view kPrivateRanges[] = {
    "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "::1/128",       "fc00::/7",    "fe80::/10"};

// Routing rules to a direct outbound ahead of the service's own rules (after those that
// lead to the configuration's own API or metrics section, whose inbounds must reach them):
// an address rule with "geoip:private" (the ranges above when the file lacks the entry) and
// "geoip:ru" where geoip.dat has it, then a domain rule with "geosite:category-ru" where
// geosite.dat has it. The direct outbound is the first "freedom" outbound with a name that
// neither redirects nor goes through another outbound; without one, a freedom outbound
// named kDirectOutboundTag is added after the others (the first outbound, which takes
// everything no rule names, stays the same). Nothing is changed when the routing section is
// not an object or its rules not an array, or when a balancer's or observatory's selector
// would take the new outbound in (a balancer would then send proxied traffic directly).
std::vector<std::string> add_direct_routes(EngineConfig& config, const EngineDataInfo& data);

// Every server entry ("settings.vnext[].address", "settings.servers[].address") of the
// outbounds that names `host` gets `address` instead, so the engine looks nothing up; the
// outbound's stream settings keep the name where the server sees it: the TLS, XTLS or
// REALITY server name, the WebSocket "Host" header, the HTTP upgrade and XHTTP host and the
// gRPC authority, each only when the service set none (the engine would otherwise take
// the address there).
std::vector<std::string> pin_server_address(EngineConfig& config, std::string_view host,
                                            std::string_view address);

// The choices of one connect that the configuration carries.
struct ConnectConfigChoices {
  // The user's setting "Российские сайты напрямую", with what the data files hold.
  bool russia_direct = false;
  EngineDataInfo data;
  // Full-system mode through the adapter program will be tried: its split routes would take
  // the engine's direct connections back into the tunnel, so there are no direct routes
  // (the local network is reached outside the tunnel by its own, narrower routes anyway).
  bool through_adapter = false;
  // Full-system mode: the server's name and the address its host route is made for.
  struct Pin {
    std::string host;
    std::string address;
  };
  std::optional<Pin> pin;
};

// The additions above for `choices`, in one place; the lines of every change.
std::vector<std::string> apply_connect_choices(EngineConfig& config,
                                               const ConnectConfigChoices& choices);

}  // namespace tavrisol
