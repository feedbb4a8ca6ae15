// The take-down shared by the disconnect, a connect that replaces a tunnel and a tunnel
// that dropped.
#include "tunnel_children.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

void TunnelManager::take_down(bool keep_system_proxy) {
  stop_latency_watch();
  tunnel_.mode = std::nullopt;
  // The helper's tunnel, when ours is up there (a dropped one is the helper's already).
  if (tunnel_.through_helper) release_helper();
  tunnel_.helper_watch.reset();
  stop_child(tunnel_.adapter);
  // The adapter's routes, where the core sets them up itself (no helper).
  if (!platform_->full_system) tear_down_full_system_routing();
  stop_child(tunnel_.engine);
  tunnel_.engine_stats = std::nullopt;
  if (!tunnel_.system_proxy_left_alone && !keep_system_proxy) (void)proxy_keeper_->disable();
}

}  // namespace tavrisol
