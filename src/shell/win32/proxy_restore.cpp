#include "proxy_restore.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "crash_journal.hpp"
#include "proxy_keeper.hpp"

namespace tavrisol::shell::win32 {

Expected<void, std::string> restore_left_proxy(
    const std::shared_ptr<platform::PlatformServices>& services) {
  namespace fs = std::filesystem;
  platform::PlatformServices& platform = *services;
  std::string failures;
  // The journals live in the machine's own data folder; earlier versions kept them in the
  // (roaming) data folder.
  std::vector<fs::path> folders;
  if (platform.paths) {
    for (const auto& dir : {platform.paths->machine_data_dir(), platform.paths->app_data_dir()}) {
      if (dir && std::find(folders.begin(), folders.end(), *dir / kJournalFolder) == folders.end())
        folders.push_back(*dir / kJournalFolder);
    }
  }
  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(folder, error))) continue;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() == ".json") files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  if (platform.files) {
    for (const auto& file : files) {
      const auto text = platform.files->read(file, kJournalSizeLimit);
      if (!text) continue;
      const auto journal = parse_journal(*text);
      if (!journal || !journal->proxy_saved) continue;
      // A run still going keeps its proxy.
      if (platform.process_table) {
        if (const auto owner = platform.process_table->identify(journal->owner_pid);
            owner && owner->start_time == journal->owner_start_time) {
          continue;
        }
      }
      if (auto restored = ProxyKeeper(services).recover(*journal->proxy_saved); !restored) {
        failures += (failures.empty() ? "" : "; ") + restored.error();
      }
    }
  }
  // No saved copy (or one put back): only a setting that is still ours is switched off.
  if (auto disabled = ProxyKeeper(services).disable(); !disabled) {
    failures += (failures.empty() ? "" : "; ") + disabled.error();
  }
  if (!failures.empty()) return unexpected(failures);
  return {};
}

}  // namespace tavrisol::shell::win32
