// What a connect's engine configuration is to carry beyond the service's: the user's
// choice of direct routes, checked against the engine's data files, and in full-system mode
// the server's addresses, resolved before the engine starts so that the engine is given an
// address and never looks the name up through the tunnel it carries.
#include <asio/ip/address.hpp>

#include "engine_data_files.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

namespace {

bool is_address_literal(const std::string& text) {
  asio::error_code error;
  (void)asio::ip::make_address(text, error);
  return !error;
}

}  // namespace

asio::awaitable<ConnectConfigChoices> TunnelManager::connect_config_choices(
    const std::optional<std::string>& address, const ConnectOptions& options) {
  ConnectConfigChoices choices;
  choices.russia_direct = options.russia_direct;
  if (options.russia_direct) choices.data = read_engine_data_info(engine_data_dir);

  Connection& tunnel = tunnel_;
  tunnel.resolved_by_connect = false;
  tunnel.connect_lookup_failure.reset();
  // Only where full-system mode through the adapter will be tried (the adapter program is
  // there, no helper sets the tunnel up): in proxy mode the engine's lookups leave as any
  // program's do, and a name lets it follow the server's addresses. A connect that then goes
  // on in proxy mode keeps the address, which serves as well. The helper's engine runs as a
  // user of its own whose traffic, lookups included, bypasses the tunnel, so its direct routes
  // and its name need nothing more.
  const bool full_system_next = !platform_->full_system && path_exists(tun2socks_path);
  choices.through_adapter = full_system_next;
  if (!full_system_next || !address || address->empty() || is_address_literal(*address)) {
    co_return choices;
  }
  // Under the kill switch's block a lookup cannot leave the machine; the set-up then uses the
  // addresses found before the block went up.
  const bool block_held = tunnel.guard.applied() == LeakGuardMode::kill_switch;
  if (!(block_held && *address == tunnel.resolved_name)) {
    auto found = co_await server_lookup(*address, timings.server_lookup_limit);
    // A name that does not resolve is left to the set-up, which says why.
    if (!found) {
      tunnel.connect_lookup_failure = found.error();
      co_return choices;
    }
    tunnel.resolved_name = *address;
    tunnel.resolved_ipv4 = found->ipv4;
    tunnel.resolved_by_connect = true;
  }
  if (!tunnel.resolved_ipv4.empty()) {
    choices.pin = ConnectConfigChoices::Pin{*address, tunnel.resolved_ipv4.front()};
  }
  co_return choices;
}

}  // namespace tavrisol
