#include "engine_lookup.hpp"

namespace tavrisol::helper {

namespace fs = std::filesystem;

fs::path package_resources_dir(const fs::path& helper_program) {
  return (helper_program.parent_path() / ".." / ".." / "lib" / "tavrisol" / "resources")
      .lexically_normal();
}

HelperEngine find_helper_engine(const fs::path& resources_dir, const fs::path& chosen,
                                const PathExists& trusted, const SystemEngineLocations& system) {
  // The helper has no working folder: the core's last candidate (the working folder's
  // engine, taken when nothing else exists) and its data fallback are empty, relative
  // paths, which never count here.
  ComponentDirs dirs;
  dirs.resources_dir = resources_dir;
  dirs.system = system;
  EngineLocation found = locate_engine(
      dirs, "xray", [&](const fs::path& path) { return path.is_absolute() && trusted(path); });
  std::erase_if(found.searched, [](const fs::path& path) { return path.is_relative(); });

  HelperEngine engine;
  if (found.data_dir.is_absolute()) engine.data_dir = std::move(found.data_dir);
  if (!chosen.empty()) {
    engine.program = chosen;
    engine.searched = {chosen};
  } else {
    if (found.program.is_absolute()) engine.program = std::move(found.program);
    engine.searched = std::move(found.searched);
  }
  return engine;
}

std::string helper_engine_missing_text(const std::vector<fs::path>& searched) {
  return engine_missing_text(searched) +
         " (the helper starts only an engine owned by root and writable by nobody else)";
}

}  // namespace tavrisol::helper
