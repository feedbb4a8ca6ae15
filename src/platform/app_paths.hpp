// Where the application's resources and the user's data live, as the core sees them.
#pragma once

#include <filesystem>
#include <optional>

namespace tavrisol::platform {

inline constexpr char kAppIdentifier[] = "app.tavrisol.vpn";

class AppPaths {
 public:
  virtual ~AppPaths() = default;
  // The application's resource directory (its "resources" folder lies inside).
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The per-user application data directory of kAppIdentifier.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  // The per-user folder of kAppIdentifier for what belongs to this machine only (the crash
  // journal); the data folder unless the platform keeps a separate, non-roaming one.
  virtual std::optional<std::filesystem::path> machine_data_dir() const { return app_data_dir(); }
};

// The program's own folder and the platform's per-user data folder.
class SystemAppPaths final : public AppPaths {
 public:
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> machine_data_dir() const override;
};

// Fixed folders, for tools and tests.
class FixedAppPaths final : public AppPaths {
 public:
  FixedAppPaths(std::optional<std::filesystem::path> resources,
                std::optional<std::filesystem::path> data)
      : resources_(std::move(resources)), data_(std::move(data)) {}
  std::optional<std::filesystem::path> resource_dir() const override { return resources_; }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_; }

 private:
  std::optional<std::filesystem::path> resources_;
  std::optional<std::filesystem::path> data_;
};

}  // namespace tavrisol::platform
