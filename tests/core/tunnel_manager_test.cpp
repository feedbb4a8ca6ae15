// Creating the tunnel manager: the working folder, the data files, the component search
// order and the report lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "helpers/test_support.hpp"
#include "platform/components.hpp"
#include "text.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Gives each test its own temporary tree with the two resource folders and a data folder, and
// creates managers on it. GoogleTest builds a new fixture per test, so files and working folders
// do not carry over between them.
class TunnelManagerCreate : public ::testing::Test {
 protected:
  fs::path app() const { return dir_.path() / "app"; }        // resources: app/resources
  fs::path source() const { return dir_.path() / "source"; }  // source tree: source/resources
  fs::path data() const { return dir_.path() / "home" / "data"; }
  fs::path xray_dir() const { return data() / "xray"; }

  // Makes the resource folders but not home/data, so creating a manager has to make the working
  // folder together with its missing parents.
  void SetUp() override {
    fs::create_directories(app() / "resources");
    fs::create_directories(source() / "resources");
  }

  // `system`: the system's places for the engine; none, so that an engine installed on
  // this machine does not count.
  std::unique_ptr<TunnelManager> create(std::string* report = nullptr,
                                        const SystemEngineLocations& system = {}) {
    ::testing::internal::CaptureStderr();
    // The report lines are written to stderr during creation, so the capture has to surround this
    // call and end before the result is checked.
    auto manager = TunnelManager::create(test::system_platform(app(), data()), source(), system);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (report) *report = lines;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and works only in void
    // functions. On failure the caller gets a null pointer.
    EXPECT_TRUE(manager.has_value());
    return manager ? std::move(*manager) : nullptr;
  }

  test::TempDir dir_;
};

TEST_F(TunnelManagerCreate, CreatesTheWorkingFolderPrivateAndStartsDisconnected) {
  auto manager = create();
  EXPECT_TRUE(fs::is_directory(xray_dir()));
  struct stat info {};
  ASSERT_EQ(::stat(xray_dir().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: 0700 lets in the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(manager->xray_dir, xray_dir());
  EXPECT_EQ(manager->config_path, xray_dir() / "config.json");
  // Creation fixes where the configuration will lie but does not write it.
  EXPECT_FALSE(fs::exists(manager->config_path));

  // status() does not hand back a plain value; run_sync() drives it on this runtime until the
  // result is there.
  Runtime runtime(2);
  EXPECT_EQ(test::run_sync(runtime, manager->status()), TunnelStatus::disconnected);
  // Looks at the connection state behind the manager: nothing is running, no server address is
  // known and the statistics are at their defaults.
  const auto& tunnel = TunnelManagerTestAccess::connection(*manager);
  EXPECT_EQ(tunnel.stats, TrafficStats{});
  EXPECT_FALSE(tunnel.server_address.has_value());
  EXPECT_FALSE(tunnel.engine);
  EXPECT_FALSE(tunnel.adapter);
}

TEST_F(TunnelManagerCreate, ComponentsAreSearchedInOrderAndReported) {
  // File names differ by platform, so the paths and the expected text are built from this table.
  const auto& names = platform::kComponentNames;
  // Engine in both resource folders, adapter only in the source tree, nothing else.
  write_file(app() / "resources" / names.engine, "engine");
  // The same name in both folders shows the order: the app's resources win over the source tree.
  // The adapter, present only in the source tree, shows that each component is searched for on its
  // own.
  write_file(source() / "resources" / names.engine, "engine (source tree)");
  write_file(source() / "resources" / names.adapter, "adapter");

  std::string report;
  auto manager = create(&report);
  EXPECT_EQ(manager->xray_path, app() / "resources" / names.engine);
  EXPECT_EQ(manager->tun2socks_path, source() / "resources" / names.adapter);

  std::string expected = "[VPN] XRay: " + quoted_path(app() / "resources" / names.engine) +
                         " (exists: true)\n" +
                         "[VPN] tun2socks: " + quoted_path(source() / "resources" / names.adapter) +
                         " (exists: true)\n";
  // The driver name is optional, and the third line appears only where there is one. No driver
  // file was written, so its path is the working folder's with "exists: false".
  if (names.driver) {
    expected += "[VPN] wintun: " + quoted_path(xray_dir() / *names.driver) + " (exists: false)\n";
  }
  // Compares the whole text, so an additional or reordered report line fails as well.
  EXPECT_EQ(report, expected);
}

// A missing component does not make creation fail. The manager takes the path in the working
// folder, and the report says that nothing is there.
TEST_F(TunnelManagerCreate, MissingComponentsFallBackToTheWorkingFolder) {
  std::string report;
  auto manager = create(&report);
  const auto& names = platform::kComponentNames;
  EXPECT_EQ(manager->xray_path, xray_dir() / names.engine);
  EXPECT_EQ(manager->tun2socks_path, xray_dir() / names.adapter);
  EXPECT_NE(
      report.find("[VPN] XRay: " + quoted_path(xray_dir() / names.engine) + " (exists: false)\n"),
      std::string::npos)
      << report;
}

// The search asks whether the path exists, not whether it is a file, so a folder of that name ends
// the search at the first place.
TEST_F(TunnelManagerCreate, AFolderNamedLikeAComponentCountsAsExisting) {
  fs::create_directories(app() / "resources" / platform::kComponentNames.adapter);
  auto manager = create();
  EXPECT_EQ(manager->tun2socks_path, app() / "resources" / platform::kComponentNames.adapter);
}

TEST_F(TunnelManagerCreate, DataFilesAreCopiedOnlyWhenAbsentAndNeverReplaced) {
  write_file(app() / "resources" / "geoip.dat", "geoip from resources");
  write_file(source() / "resources" / "geoip.dat", "geoip from source");
  write_file(source() / "resources" / "geosite.dat", "geosite from source");
  fs::create_directories(xray_dir());
  // Stands for a copy left by an earlier start; it must survive although the source tree has a
  // geosite.dat too.
  write_file(xray_dir() / "geosite.dat", "geosite from an earlier run");

  // Copying is part of creation, so the manager itself can be dropped at once.
  create();
  EXPECT_EQ(read_file(xray_dir() / "geoip.dat"), "geoip from resources");
  EXPECT_EQ(read_file(xray_dir() / "geosite.dat"), "geosite from an earlier run");

  // A newer file in the resources does not replace the copy.
  write_file(app() / "resources" / "geoip.dat", "geoip, newer");
  // The second start finds geoip.dat in the working folder and leaves it alone, even though the
  // resources now hold different content.
  create();
  EXPECT_EQ(read_file(xray_dir() / "geoip.dat"), "geoip from resources");
}

#ifndef _WIN32
// The engine where the install script or the distribution put it, its data files where
// they put theirs; the working folder is seeded from the same folders in the same order.
TEST_F(TunnelManagerCreate, EngineAndDataFilesFromTheSystemsPlaces) {
  const fs::path local = dir_.path() / "usr-local", dist = dir_.path() / "usr";
  // First the program paths, then the data folders, each in order of preference: the install
  // script's before the distribution's.
  const SystemEngineLocations system{{local / "bin/xray", dist / "bin/xray"},
                                     {local / "share/xray", dist / "share/xray"}};
  for (const fs::path& folder : {dist / "bin", dist / "share/xray", local / "share/xray"})
    fs::create_directories(folder);
  write_file(dist / "bin/xray", "engine (distribution)");
  write_file(dist / "share/xray/geoip.dat", "geoip (distribution)");
  write_file(dist / "share/xray/geosite.dat", "geosite (distribution)");
  // With geosite.dat absent here, this folder can supply a file to copy but cannot serve as the
  // engine's data folder, which needs both files.
  write_file(local / "share/xray/geoip.dat", "geoip (install script), without geosite");

  std::string report;
  auto manager = create(&report, system);
  EXPECT_EQ(manager->xray_path, dist / "bin/xray");
  EXPECT_NE(report.find("[VPN] XRay: " + quoted_path(dist / "bin/xray") + " (exists: true)\n"),
            std::string::npos)
      << report;
  // The first folder holding both files, although the install script's folder comes earlier in the
  // list.
  EXPECT_EQ(manager->engine_data_dir, dist / "share/xray");
  // The places in the order tried, including those without an engine. The working folder is last,
  // as the fallback.
  EXPECT_EQ(manager->engine_searched,
            (std::vector<fs::path>{app() / "resources/xray", source() / "resources/xray",
                                   local / "bin/xray", dist / "bin/xray", xray_dir() / "xray"}));
  // Each file copied from the first folder that has it.
  EXPECT_EQ(read_file(xray_dir() / "geoip.dat"), "geoip (install script), without geosite");
  EXPECT_EQ(read_file(xray_dir() / "geosite.dat"), "geosite (distribution)");

  // The program's own engine and data files come first.
  write_file(app() / "resources/xray", "engine (ours)");
  write_file(app() / "resources/geoip.dat", "geoip (ours)");
  write_file(app() / "resources/geosite.dat", "geosite (ours)");
  // Created on the same tree, now with all three files in the app's resources. The working folder
  // still has its earlier copies, so the data folder shows that the resources rank first.
  manager = create(nullptr, system);
  EXPECT_EQ(manager->xray_path, app() / "resources/xray");
  EXPECT_EQ(manager->engine_data_dir, app() / "resources");
}

// The search alone, on a table of which paths exist.
TEST(LocateEngine, FirstPlaceThatHoldsItElseTheWorkingFolder) {
  // Plain path values that need not exist on the disk. The resource folder, two system paths and
  // the working folder give the four places expected in each row.
  ComponentDirs dirs;
  dirs.resources_dir = "/opt/app/resources";
  dirs.xray_dir = "/home/u/data/xray";
  dirs.system = {{"/usr/local/bin/xray", "/usr/bin/xray"},
                 {"/usr/local/share/xray", "/usr/share/xray"}};
  struct Case {
    const char* name;
    std::vector<fs::path> existing;
    fs::path program;
    fs::path data_dir;
  };
  const fs::path working = dirs.xray_dir;
  // Program and data folder are chosen independently. With a lone geosite.dat in
  // /usr/local/share/xray and both files in /usr/share/xray, the data comes from the latter while
  // the program falls back to the working folder. When no folder has both files, the data folder
  // is the working folder.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, working / "xray", working},
      {"distribution package",
       {"/usr/bin/xray", "/usr/share/xray/geoip.dat", "/usr/share/xray/geosite.dat"},
       "/usr/bin/xray",
       "/usr/share/xray"},
      {"install script before the distribution",
       {"/usr/bin/xray", "/usr/local/bin/xray", "/usr/share/xray/geoip.dat",
        "/usr/share/xray/geosite.dat", "/usr/local/share/xray/geoip.dat",
        "/usr/local/share/xray/geosite.dat"},
       "/usr/local/bin/xray",
       "/usr/local/share/xray"},
      {"the program's own before both",
       {"/opt/app/resources/xray", "/usr/local/bin/xray", "/opt/app/resources/geoip.dat",
        "/opt/app/resources/geosite.dat", "/usr/share/xray/geoip.dat",
        "/usr/share/xray/geosite.dat"},
       "/opt/app/resources/xray",
       "/opt/app/resources"},
      {"a folder with one of the two files does not count",
       {"/usr/local/share/xray/geosite.dat", "/usr/share/xray/geoip.dat",
        "/usr/share/xray/geosite.dat"},
       working / "xray",
       "/usr/share/xray"},
      {"split over two folders: the working folder, seeded from both",
       {"/usr/local/share/xray/geoip.dat", "/usr/share/xray/geosite.dat"},
       working / "xray",
       working},
      {"an engine put in the working folder by hand",
       {working / "xray"},
       working / "xray",
       working},
  };
  for (const auto& c : cases) {
    // Answers from the row's list instead of the disk, so an engine installed on this machine
    // cannot change the result. It refers to c and is used only within this pass of the loop.
    const auto exists = [&](const fs::path& path) {
      return std::find(c.existing.begin(), c.existing.end(), path) != c.existing.end();
    };
    const EngineLocation found = locate_engine(dirs, "xray", exists);
    EXPECT_EQ(found.program, c.program) << c.name;
    EXPECT_EQ(found.data_dir, c.data_dir) << c.name;
    // The list is the same for each row, even when the first place already holds the engine.
    EXPECT_EQ(found.searched,
              (std::vector<fs::path>{"/opt/app/resources/xray", "/usr/local/bin/xray",
                                     "/usr/bin/xray", working / "xray"}))
        << c.name;
  }
  // Commas separate the paths and "or" stands before the last one; a single path, as below, needs
  // neither.
  EXPECT_EQ(engine_missing_text({"/a/xray", "/usr/local/bin/xray", "/usr/bin/xray"}),
            R"(XRay not found at "/a/xray", "/usr/local/bin/xray" or "/usr/bin/xray")");
  EXPECT_EQ(engine_missing_text({"/a/xray"}), R"(XRay not found at "/a/xray")");
}
#endif

TEST(TunnelManagerCreateFailure, NoDataFolderIsFatalWithItsText) {
  // Neither a resource folder nor a data folder is known. The data folder has no fallback, so
  // create() returns an error text instead of a manager.
  auto manager = TunnelManager::create(test::system_platform(std::nullopt, std::nullopt), {});
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error(), "Failed to get app data dir");
}

TEST(TunnelManagerCreateFailure, NoResourceDirMeansTheRelativeResourcesFolder) {
  test::TempDir dir;
  ::testing::internal::CaptureStderr();
  // Only the resource folder is unknown here, and creation succeeds. The empty system locations
  // keep an engine installed on this machine out of the search, and the capture keeps the report
  // lines out of the test output.
  auto manager = TunnelManager::create(test::system_platform(std::nullopt, dir.path()), {}, {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(manager.has_value());
  // Nothing named like the engine lies in ./resources of the test's folder.
  EXPECT_EQ((*manager)->xray_path, dir.path() / "xray" / platform::kComponentNames.engine);
}

TEST(SystemAppPaths, FollowTheXdgDataFolder) {
  test::TempDir dir;
  {
    // The override lasts until the end of its block, so the next block starts without it.
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(platform::SystemAppPaths().app_data_dir(), dir.path() / "app.tavrisol.vpn");
  }
  {
    // The XDG rules accept absolute paths only, so a relative value counts as unset and the folder
    // is derived from HOME as .local/share.
    test::ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    test::ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(platform::SystemAppPaths().app_data_dir(),
              dir.path() / ".local" / "share" / "app.tavrisol.vpn");
  }
  // Without either variable the home folder comes from the user database (the platform
  // tests' UserDataDir cases).
  EXPECT_TRUE(platform::SystemAppPaths().resource_dir().has_value());
}

}  // namespace
}  // namespace tavrisol
