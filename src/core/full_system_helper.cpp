// Full-system mode set up by the privileged helper: the configuration handed over, the
// helper's tunnel watched, its kill switch followed, and its take-down.
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "engine_readiness.hpp"
#include "text.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

namespace {

constexpr char kFallBack[] = " \u2014 falling back to proxy mode";
constexpr char kBlockKept[] = " \u2014 the kill switch keeps traffic blocked";

}  // namespace

asio::awaitable<bool> TunnelManager::connect_through_helper(const std::string& config_text,
                                                            bool block_held) {
  Connection& tunnel = tunnel_;
  platform::FullSystemTunnel& helper = *platform_->full_system;
  // The helper resolves the server and waits for its engine as a connect does. The question
  // runs on a thread of its own, so this worker is free while it waits; it ends by its limit.
  const auto limit = timings.engine_start_wait + timings.server_lookup_limit + timings.helper_limit;
  auto asked = std::async(std::launch::async,
                          [&helper, config_text, limit, kill_switch = tunnel.guard.kill_switch()] {
                            return helper.connect(config_text, kill_switch, limit);
                          });
  co_await wait_until_ready(
      [&]() -> asio::awaitable<bool> {
        co_return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      limit + timings.helper_limit);
  auto answer = asked.get();
  if (!answer) {
    full_system_refused("Full system VPN unavailable (" + answer.error() + ")",
                        block_held ? kBlockKept : kFallBack);
    // A tunnel of ours the helper still runs must not outlast this connect; a block stays.
    if (tunnel.through_helper && !block_held) release_helper();
    if (tunnel.through_helper || tunnel.helper_block) {
      if (auto now = helper.state(timings.helper_limit))
        tunnel.helper_block = now->kill_switch_blocking;
    }
    tunnel.through_helper = false;
    tunnel.helper_owned = tunnel.helper_block;
    co_return false;
  }
  tunnel.through_helper = true;
  tunnel.helper_block = false;
  tunnel.helper_owned = true;
  progress_line("Full system VPN set up by the helper \u2014 all traffic through VPN");
  // The statistics come from the helper's engine, on the API it was given.
  tunnel.engine_stats =
      engine_stats_source(PreparedEngineConfig{answer->stats_port, answer->counted_tags},
                          engine_stats_reader, timings.engine_stats_limit);
  if (supervision_) {
    tunnel.helper_watch = std::make_unique<HelperWatch>(
        helper, timings.helper_interval, timings.helper_limit,
        [supervision = std::weak_ptr<TunnelSupervision>(supervision_),
         generation = tunnel.generation](const std::string& why, bool blocking) {
          if (auto alive = supervision.lock()) {
            alive->run_locked([generation, why, blocking](TunnelManager& manager) {
              return manager.helper_ended(generation, why, blocking);
            });
          }
        });
  }
  co_return true;
}

void TunnelManager::release_helper() {
  tunnel_.helper_watch.reset();
  if (!tunnel_.helper_owned) return;
  tunnel_.through_helper = false;
  tunnel_.helper_block = false;
  tunnel_.helper_owned = false;
  if (auto down = platform_->full_system->disconnect(timings.helper_limit); !down) {
    progress_line("Helper: " + down.error());
  } else {
    progress_line("Full system VPN taken down by the helper");
  }
}

asio::awaitable<void> TunnelManager::helper_ended(std::uint64_t generation, std::string why,
                                                  bool blocking) {
  if (generation != tunnel_.generation || !tunnel_.through_helper) co_return;
  if (tunnel_.status != TunnelStatus::connected) co_return;
  // The helper has taken its tunnel down already, or holds the kill switch's block.
  tunnel_.through_helper = false;
  tunnel_.helper_block = blocking;
  tunnel_dropped(std::move(why));
}

std::optional<std::string> TunnelManager::set_kill_switch(bool on) {
  auto refused = tunnel_.guard.set_kill_switch(on);
  // Without the rights the proxy-mode part still holds; the note says the rest.
  if (refused && !tunnel_.guard.rights_note().empty()) refused.reset();
  if (platform_->full_system && (tunnel_.through_helper || tunnel_.helper_block)) {
    auto now = platform_->full_system->set_kill_switch(on, timings.helper_limit);
    if (!now) return now.error();
    tunnel_.helper_block = tunnel_.helper_block && now->kill_switch_blocking;
  }
  return refused;
}

bool TunnelManager::kill_switch_blocking() const {
  return tunnel_.guard.blocking() || tunnel_.proxy_held_closed || tunnel_.helper_block;
}

std::string TunnelManager::kill_switch_note() const {
  // The helper's own rules carry the kill switch in full-system mode.
  return platform_->full_system ? std::string() : tunnel_.guard.rights_note();
}

}  // namespace tavrisol
