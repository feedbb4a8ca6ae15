// The core as every program uses it: the runtime, the one tunnel manager behind the
// manager lock, and the command surface over both. The GTK app, the Win32 app,
// tavrisol-cmd and the tests build it here and nowhere else.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "platform/expected.hpp"
#include "platform/platform_services.hpp"
#include "runtime.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

struct CoreOptions {
  // The source tree whose "resources" is searched after the program's own.
  std::filesystem::path source_dir = TAVRISOL_DEFAULT_SOURCE_DIR;
  // Where the engine is looked for outside the program's folders.
  SystemEngineLocations engine_locations = system_engine_locations();
  // Waits and limits of the tunnel operations (tests shorten them).
  std::optional<TunnelTimings> timings;
  unsigned workers = 2;
};

class CoreService {
 public:
  // Creates the tunnel manager on `platform` and starts the runtime. Fails with the
  // manager's start-up error text.
  static Expected<std::unique_ptr<CoreService>, std::string> create(
      std::shared_ptr<platform::PlatformServices> platform, CoreOptions options = {});

  // Stops the runtime (queued work finishes), then releases the manager: children it
  // still holds are ended.
  ~CoreService();
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;

  Runtime& runtime() { return runtime_; }
  const ManagedState& state() const { return target_.state; }
  platform::PlatformServices& platform() const { return *target_.platform; }
  CommandSurface& commands() { return surface_; }
  // The system proxy switch shared by the proxy commands and the tunnel manager.
  ProxyKeeper& proxy_keeper() const { return *target_.proxy; }
  const CommandTarget& target() const { return target_; }

  // Tells `listener` of each tunnel that goes down by itself, with the reason its progress
  // line gives. It runs on the runtime and must not block: a shell posts it to its UI
  // thread. Nothing is told once the service is being destroyed.
  void on_tunnel_dropped(std::function<void(const std::string& why)> listener) {
    supervision_->on_dropped(std::move(listener));
  }

  // Runs one call on the runtime and waits for its answer. Not for a runtime worker.
  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object());

 private:
  CoreService(CommandTarget target, unsigned workers);

  CommandTarget target_;
  Runtime runtime_;
  CommandSurface surface_;
  std::shared_ptr<TunnelSupervision> supervision_;
};

}  // namespace tavrisol
