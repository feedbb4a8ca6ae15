#include "core_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace tavrisol {

Expected<std::unique_ptr<CoreService>, std::string> CoreService::create(
    std::shared_ptr<platform::PlatformServices> platform, CoreOptions options) {
  auto manager = TunnelManager::create(platform, options.source_dir);
  if (!manager) return unexpected(std::move(manager.error()));
  if (options.timings) (*manager)->timings = *options.timings;
  CommandTarget target{std::make_shared<ManagerLock>(std::move(*manager)), std::move(platform)};
  return std::unique_ptr<CoreService>(new CoreService(std::move(target), options.workers));
}

CoreService::CoreService(CommandTarget target, unsigned workers)
    : target_(std::move(target)), runtime_(workers), surface_(runtime_.executor(), target_) {}

CoreService::~CoreService() { runtime_.stop(); }

CommandAnswer CoreService::call(const std::string& name, nlohmann::json args) {
  return asio::co_spawn(runtime_.executor(), run_command(name, std::move(args), target_),
                        asio::use_future)
      .get();
}

}  // namespace tavrisol
