// Creating the tunnel manager: the working folder, the data files, the component search
// order and the report lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "helpers/test_support.hpp"
#include "platform/components.hpp"
#include "text.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class TunnelManagerCreate : public ::testing::Test {
 protected:
  fs::path app() const { return dir_.path() / "app"; }        // resources: app/resources
  fs::path source() const { return dir_.path() / "source"; }  // source tree: source/resources
  fs::path data() const { return dir_.path() / "home" / "data"; }
  fs::path xray_dir() const { return data() / "xray"; }

  void SetUp() override {
    fs::create_directories(app() / "resources");
    fs::create_directories(source() / "resources");
  }

  std::unique_ptr<TunnelManager> create(std::string* report = nullptr) {
    ::testing::internal::CaptureStderr();
    auto manager = TunnelManager::create(test::system_platform(app(), data()), source());
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (report) *report = lines;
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
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(manager->xray_dir, xray_dir());
  EXPECT_EQ(manager->config_path, xray_dir() / "config.json");
  EXPECT_FALSE(fs::exists(manager->config_path));

  Runtime runtime(2);
  EXPECT_EQ(test::run_sync(runtime, manager->status()), TunnelStatus::disconnected);
  const auto& tunnel = TunnelManagerTestAccess::connection(*manager);
  EXPECT_EQ(tunnel.stats, TrafficStats{});
  EXPECT_FALSE(tunnel.server_address.has_value());
  EXPECT_FALSE(tunnel.engine);
  EXPECT_FALSE(tunnel.adapter);
}

TEST_F(TunnelManagerCreate, ComponentsAreSearchedInOrderAndReported) {
  const auto& names = platform::kComponentNames;
  // Engine in both resource folders, adapter only in the source tree, nothing else.
  write_file(app() / "resources" / names.engine, "engine");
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
  if (names.driver) {
    expected += "[VPN] wintun: " + quoted_path(xray_dir() / *names.driver) + " (exists: false)\n";
  }
  EXPECT_EQ(report, expected);
}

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
  write_file(xray_dir() / "geosite.dat", "geosite from an earlier run");

  create();
  EXPECT_EQ(read_file(xray_dir() / "geoip.dat"), "geoip from resources");
  EXPECT_EQ(read_file(xray_dir() / "geosite.dat"), "geosite from an earlier run");

  // A newer file in the resources does not replace the copy.
  write_file(app() / "resources" / "geoip.dat", "geoip, newer");
  create();
  EXPECT_EQ(read_file(xray_dir() / "geoip.dat"), "geoip from resources");
}

TEST(TunnelManagerCreateFailure, NoDataFolderIsFatalWithItsText) {
  auto manager = TunnelManager::create(test::system_platform(std::nullopt, std::nullopt), {});
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error(), "Failed to get app data dir");
}

TEST(TunnelManagerCreateFailure, NoResourceDirMeansTheRelativeResourcesFolder) {
  test::TempDir dir;
  ::testing::internal::CaptureStderr();
  auto manager = TunnelManager::create(test::system_platform(std::nullopt, dir.path()), {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(manager.has_value());
  // Nothing named like the engine lies in ./resources of the test's folder.
  EXPECT_EQ((*manager)->xray_path, dir.path() / "xray" / platform::kComponentNames.engine);
}

TEST(SystemAppPaths, FollowTheXdgDataFolder) {
  test::TempDir dir;
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(platform::SystemAppPaths().app_data_dir(), dir.path() / "app.tavrisol.vpn");
  }
  {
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
