#include "core_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace tavrisol {

Expected<std::unique_ptr<CoreService>, std::string> CoreService::create(
    std::shared_ptr<platform::PlatformServices> platform, CoreOptions options) {
  // What a run that ended without its clean-up left behind is undone first; then this
  // run's own changes are journalled from the first one on.
  std::shared_ptr<CrashJournal> journal;
  // The journal holds this machine's process ids: it lives in the non-roaming folder.
  if (const auto data_dir = platform->paths->machine_data_dir();
      data_dir && platform->process_table) {
    const std::filesystem::path folder = *data_dir / kJournalFolder;
    const auto components =
        component_programs(*platform, options.source_dir, options.engine_locations);
    // Journals of earlier versions, which kept them in the data folder, are repaired too.
    if (const auto old_dir = platform->paths->app_data_dir(); old_dir && *old_dir != *data_dir) {
      repair_unclean_exits(platform, *old_dir / kJournalFolder, components);
    }
    repair_unclean_exits(platform, folder, components);
    journal = start_journal(*platform, folder);
  }
  auto manager = TunnelManager::create(platform, options.source_dir, options.engine_locations);
  if (!manager) return unexpected(std::move(manager.error()));
  if (options.timings) (*manager)->timings = *options.timings;
  (*manager)->journal = journal;
  TunnelManager& raw = **manager;
  auto keeper = raw.proxy_keeper();
  // The user's proxy setting is journalled before the keeper changes it.
  if (journal) {
    keeper->saved_changed = [journal](const std::optional<platform::ProxySnapshot>& saved) {
      journal->proxy_saved(saved);
    };
  }
  CommandTarget target{std::make_shared<ManagerLock>(std::move(*manager)), std::move(platform),
                       std::move(keeper)};
  std::unique_ptr<CoreService> service(new CoreService(std::move(target), options.workers));
  raw.supervise(service->supervision_);
  return service;
}

CoreService::CoreService(CommandTarget target, unsigned workers)
    : target_(std::move(target)),
      runtime_(workers),
      surface_(runtime_.executor(), target_),
      supervision_(std::make_shared<TunnelSupervision>(runtime_.executor(), target_.state)) {}

// Nothing new reaches the runtime once it stops (a child that ends while the manager is
// being released is not reported).
CoreService::~CoreService() {
  supervision_->close();
  runtime_.stop();
}

CommandAnswer CoreService::call(const std::string& name, nlohmann::json args) {
  return asio::co_spawn(runtime_.executor(), run_command(name, std::move(args), target_),
                        asio::use_future)
      .get();
}

}  // namespace tavrisol
