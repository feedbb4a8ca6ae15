// The watch on the children after a connect, and what follows when one ends by itself.
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "text.hpp"
#include "tunnel_children.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

void TunnelManager::watch_children() {
  if (!supervision_) return;
  for (auto [child, which, label] :
       {std::tuple{tunnel_.engine.get(), Watched::engine, "XRay"},
        std::tuple{tunnel_.adapter.get(), Watched::adapter, "tun2socks"}}) {
    if (!child) continue;
    auto watched = child->watch([supervision = std::weak_ptr<TunnelSupervision>(supervision_),
                                 which = which, generation = tunnel_.generation] {
      if (auto alive = supervision.lock()) {
        alive->run_locked([which, generation](TunnelManager& manager) {
          return manager.child_ended(which, generation);
        });
      }
    });
    if (!watched)
      progress_line(std::string("Cannot watch ") + label + ": " + watched.error().text());
  }
}

asio::awaitable<void> TunnelManager::child_ended(Watched which, std::uint64_t generation) {
  // A report from before the last connect or disconnect, or for a tunnel that is not up
  // (a user's disconnect stops the children itself), changes nothing.
  if (generation != tunnel_.generation) co_return;
  if (tunnel_.status != TunnelStatus::connected) co_return;
  const bool engine = which == Watched::engine;
  const std::unique_ptr<platform::Child>& child = engine ? tunnel_.engine : tunnel_.adapter;
  if (!child) co_return;
  auto ended = child->try_wait();
  if (ended && !*ended) co_return;  // still running
  const char* label = engine ? "XRay" : "tun2socks";
  tunnel_dropped(ended ? exit_text(label, **ended)
                       : std::string("Failed to check ") + label + ": " + ended.error().text());
}

void TunnelManager::tunnel_dropped(std::string why) {
  // Everything that must follow a tunnel going down by itself belongs here.
  ++tunnel_.generation;
  progress_line("Tunnel dropped: " + why);
  tunnel_.last_error = why;
  // With the kill switch on nothing leaves outside the tunnel until the user disconnects:
  // the firewall keeps its rules (full-system mode), the system proxy keeps pointing at the
  // engine's dead port (proxy mode), so programs that honour it fail closed.
  const bool keep_system_proxy =
      tunnel_.mode == TunnelMode::proxy && tunnel_.guard.keep_proxy_when_engine_dies();
  tunnel_.guard.tunnel_dropped();
  take_down(keep_system_proxy);
  tunnel_.proxy_held_closed = keep_system_proxy;
  if (kill_switch_blocking()) {
    progress_line("Kill switch: traffic blocked until you disconnect");
  }
  tunnel_.status = TunnelStatus::error;
  tunnel_.stats = TrafficStats{};
  if (supervision_) supervision_->dropped(why);
}

}  // namespace tavrisol
