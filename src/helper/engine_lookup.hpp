// Where the helper finds the engine it starts and the data files it gives it. Pure: the
// file system is reached only through the predicate, so the order is tested without root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/tunnel_manager.hpp"

namespace tavrisol::helper {

struct HelperEngine {
  // Empty when no candidate passed.
  std::filesystem::path program;
  // Every place looked at, in order: what a missing engine's error names.
  std::vector<std::filesystem::path> searched;
  // Given as XRAY_LOCATION_ASSET; empty when no folder holds both data files.
  std::filesystem::path data_dir;
};

// The package's resources folder for a helper installed at `helper_program`: the helper in
// <prefix>/libexec/tavrisol, the package's outside programs in <prefix>/lib/tavrisol/resources
// (where the app finds them from <prefix>/bin).
std::filesystem::path package_resources_dir(const std::filesystem::path& helper_program);

// The core's order with the package's resources as the program's own: the package's engine
// (the one the app was tested with), then /usr/local/bin/xray, then /usr/bin/xray; the data
// files from the first of the package's resources, /usr/local/share/xray and /usr/share/xray
// that holds both. `trusted`: the file exists, belongs to root and nobody else may write it
// or a folder above it. `chosen` (TAVRISOL_HELPER_ENGINE, from whoever started the helper as
// root), when not empty, is the only program looked at; it is checked when it is started.
HelperEngine find_helper_engine(const std::filesystem::path& resources_dir,
                                const std::filesystem::path& chosen, const PathExists& trusted,
                                const SystemEngineLocations& system = system_engine_locations());

// The connect's error without an engine: the core's text, and why a file there may not count.
std::string helper_engine_missing_text(const std::vector<std::filesystem::path>& searched);

}  // namespace tavrisol::helper
