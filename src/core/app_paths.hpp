// The application shell's path services, as the tunnel manager sees them.
#pragma once

#include <filesystem>
#include <optional>

namespace tavrisol {

inline constexpr char kAppIdentifier[] = "app.tavrisol.vpn";

class AppPathServices {
 public:
  virtual ~AppPathServices() = default;
  // The application's resource directory (its "resources" folder lies inside).
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The per-user application data directory of kAppIdentifier.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
};

// The program's own folder and the platform's per-user data folder.
class SystemAppPaths final : public AppPathServices {
 public:
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> app_data_dir() const override;
};

// Fixed folders, for tools and tests.
class FixedAppPaths final : public AppPathServices {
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

}  // namespace tavrisol
