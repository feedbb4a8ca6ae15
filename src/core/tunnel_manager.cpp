/*
 * Finds the engine, the adapter, the driver library and the data files on disk and builds the
 * manager from what it finds. create() turns the platform's folders into one ComponentDirs, which
 * the lookups then search in order. A lookup that finds nothing still returns a path in the
 * working folder, so a returned path is no proof that a file is there. The working folder has to
 * be created before the data files are copied into it.
 */
#include "tunnel_manager.hpp"

#include <algorithm>
#include <system_error>

#include "text.hpp"

namespace tavrisol {

namespace fs = std::filesystem;

// The error_code overload keeps a failing query, such as a folder that may not be read, from
// throwing; it counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

fs::path find_component(const ComponentDirs& dirs, std::string_view name) {
  // The name's bytes are taken as UTF-8; a path made from a plain std::string would be read in the
  // active code page on Windows.
  const fs::path file(std::u8string(name.begin(), name.end()));
  if (auto candidate = dirs.resources_dir / file; path_exists(candidate)) return candidate;
  // An empty folder joined with the name would give a relative path and so search the current
  // directory.
  if (!dirs.source_resources_dir.empty()) {
    if (auto candidate = dirs.source_resources_dir / file; path_exists(candidate)) return candidate;
  }
  return dirs.xray_dir / file;
}

SystemEngineLocations system_engine_locations() {
#ifdef _WIN32
  return {};
#else
  return {{"/usr/local/bin/xray", "/usr/bin/xray"}, {"/usr/local/share/xray", "/usr/share/xray"}};
#endif
}

// The working folder is left out because it is where these files are copied to, and locate_engine
// falls back to it by itself.
std::vector<fs::path> data_sources(const ComponentDirs& dirs) {
  std::vector<fs::path> folders{dirs.resources_dir};
  if (!dirs.source_resources_dir.empty()) folders.push_back(dirs.source_resources_dir);
  folders.insert(folders.end(), dirs.system.data_dirs.begin(), dirs.system.data_dirs.end());
  return folders;
}

EngineLocation locate_engine(const ComponentDirs& dirs, std::string_view name,
                             const PathExists& exists) {
  const fs::path file(std::u8string(name.begin(), name.end()));
  EngineLocation found;
  found.searched.push_back(dirs.resources_dir / file);
  if (!dirs.source_resources_dir.empty())
    found.searched.push_back(dirs.source_resources_dir / file);
  // The system's programs are complete paths, so the name is not joined to them.
  found.searched.insert(found.searched.end(), dirs.system.programs.begin(),
                        dirs.system.programs.end());
  found.searched.push_back(dirs.xray_dir / file);
  // The search stops before the last entry, so finding nothing yields that entry and the
  // dereference below is valid. With no source folder and two system programs there are four
  // candidates: the first three are tested, and if none exists the fourth, in the working folder,
  // is used.
  const auto program = std::find_if(found.searched.begin(), found.searched.end() - 1, exists);
  found.program = *program;

  found.data_dir = dirs.xray_dir;
#ifndef _WIN32
  // Windows gives the engine the working folder, where the data files are copied.
  for (const fs::path& folder : data_sources(dirs)) {
    // Both files must be in the same folder, since the engine is given just one; a folder with
    // only geoip.dat is passed over.
    if (exists(folder / "geoip.dat") && exists(folder / "geosite.dat")) {
      found.data_dir = folder;
      break;
    }
  }
#endif
  return found;
}

std::string engine_missing_text(const std::vector<fs::path>& searched) {
  std::string text = "XRay not found at ";
  for (std::size_t i = 0; i < searched.size(); ++i) {
    // Three paths get ", " before the second and " or " before the third; a single path gets no
    // separator.
    if (i > 0) text += i + 1 == searched.size() ? " or " : ", ";
    text += quoted_path(searched[i]);
  }
  return text;
}

namespace {

void report_component(std::string_view label, const fs::path& path) {
  progress_line(std::string(label) + ": " + quoted_path(path) +
                " (exists: " + (path_exists(path) ? "true" : "false") + ")");
}

// Copies a data file into the working folder when it is absent there; never replaces one.
void seed_data_file(const ComponentDirs& dirs, std::string_view name) {
  const fs::path file(std::u8string(name.begin(), name.end()));
  if (path_exists(dirs.xray_dir / file)) return;
  for (const fs::path& folder : data_sources(dirs)) {
    if (auto source = folder / file; path_exists(source)) {
      std::error_code ignored;
      // The first folder that has the file ends the search even when the copy fails, and the
      // failure does not stop the manager from being made.
      fs::copy_file(source, dirs.xray_dir / file, ignored);
      return;
    }
  }
}

}  // namespace

namespace {

// A platform without a firewall (a tool's own services) gets one that has no rights and
// changes nothing.
class NoFirewall final : public platform::Firewall {
 public:
  bool has_rights() const override { return false; }
  Expected<void, platform::OsError> apply(const platform::FirewallRules&) override {
    return unexpected(platform::text_error(std::string(kFirewallRightsText)));
  }
  // Removing succeeds because apply() never puts a rule in place.
  Expected<void, platform::OsError> remove() override { return {}; }
};

platform::Firewall& firewall_of(platform::PlatformServices& platform) {
  // The static object outlives the managers that keep a reference to it, and it has no state, so
  // they can share it.
  static NoFirewall none;
  return platform.firewall ? *platform.firewall : none;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order here. The proxy
// keeper has to take the platform pointer before it is moved into platform_, and the connection
// has to read it from platform_, since the parameter is empty by then.
TunnelManager::TunnelManager(std::shared_ptr<platform::PlatformServices> platform,
                             EngineLocation engine, fs::path tun2socks, fs::path wintun,
                             fs::path config, fs::path dir)
    : xray_path(std::move(engine.program)),
      tun2socks_path(std::move(tun2socks)),
      wintun_path(std::move(wintun)),
      config_path(std::move(config)),
      xray_dir(std::move(dir)),
      engine_searched(std::move(engine.searched)),
      engine_data_dir(std::move(engine.data_dir)),
      proxy_keeper_(std::make_shared<ProxyKeeper>(platform)),
      platform_(std::move(platform)),
      tunnel_(firewall_of(*platform_)) {}

namespace {

// The folders searched; the working folder is empty without a data folder.
ComponentDirs component_dirs(const platform::AppPaths& paths, const fs::path& source_dir,
                             SystemEngineLocations system) {
  ComponentDirs dirs;
  dirs.system = std::move(system);
  dirs.resources_dir = paths.resource_dir().value_or(fs::path()) / "resources";
  if (!source_dir.empty()) dirs.source_resources_dir = source_dir / "resources";
  if (auto data_dir = paths.app_data_dir()) dirs.xray_dir = *data_dir / "xray";
  return dirs;
}

}  // namespace

// Uses the same folder and lookup functions as create(), so both settle on the same programs, but
// creates no folder, copies nothing and writes no report lines.
std::vector<fs::path> component_programs(const platform::PlatformServices& platform,
                                         const fs::path& source_dir,
                                         const SystemEngineLocations& system) {
  const ComponentDirs dirs = component_dirs(*platform.paths, source_dir, system);
  std::vector<fs::path> programs = {
      locate_engine(dirs, platform.components.engine, path_exists).program};
  if (const auto& adapter = platform.components.adapter) {
    programs.push_back(find_component(dirs, *adapter));
  }
  return programs;
}

Expected<std::unique_ptr<TunnelManager>, std::string> TunnelManager::create(
    std::shared_ptr<platform::PlatformServices> platform, const fs::path& source_dir,
    const SystemEngineLocations& system) {
  const platform::AppPaths& paths = *platform->paths;
  // Checked first because component_dirs would otherwise leave the working folder empty, and the
  // paths built on it would be relative.
  if (!paths.app_data_dir()) return unexpected(std::string("Failed to get app data dir"));
  ComponentDirs dirs = component_dirs(paths, source_dir, system);
  // The engine's configuration holds the user's credentials.
  platform->files->create_folder(dirs.xray_dir);

  const platform::ComponentNames names = platform->components;
  EngineLocation engine = locate_engine(dirs, names.engine, path_exists);
#ifdef _WIN32
  // The one path the engine is used at, as this error has always named it.
  engine.searched = {engine.program};
#endif
  // Refers into `engine`, so it may be used only until `engine` is moved into the manager below.
  const fs::path& xray = engine.program;
  // No adapter program where the helper sets up full-system mode.
  fs::path tun2socks = names.adapter ? find_component(dirs, *names.adapter) : fs::path();
  fs::path wintun = names.driver ? find_component(dirs, *names.driver) : fs::path();

  report_component("XRay", xray);
  if (names.adapter) report_component("tun2socks", tun2socks);
  if (names.driver) report_component("wintun", wintun);

  fs::path config = dirs.xray_dir / "config.json";

  // Copying comes after the folder is created, because copy_file does not make missing folders,
  // and after the report lines, which therefore show what was there before.
  seed_data_file(dirs, "geoip.dat");
  seed_data_file(dirs, "geosite.dat");
  if (names.driver) seed_data_file(dirs, *names.driver);

  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TunnelManager>(new TunnelManager(std::move(platform), std::move(engine),
                                                          std::move(tun2socks), std::move(wintun),
                                                          std::move(config), dirs.xray_dir));
}

}  // namespace tavrisol
