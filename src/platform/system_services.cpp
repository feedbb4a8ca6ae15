#include "system_services.hpp"

#include "adapter_counters.hpp"
#include "default_route.hpp"
#include "files.hpp"
#include "network_device.hpp"
#include "network_rights.hpp"
#include "paths.hpp"

namespace tavrisol::platform {
namespace {

class SystemCounters final : public AdapterCounters {
 public:
  Expected<std::string, OsError> read() override { return read_adapter_counters(); }
};

#if defined(_WIN32)
class SystemGateway final : public GatewayReader {
 public:
  Expected<std::string, OsError> read() override { return read_default_gateway(); }
};
#endif

class SystemRights final : public NetworkRights {
 public:
  Expected<void, std::string> check() override { return check_network_rights(); }
};

class SystemDevices final : public NetworkDevices {
 public:
  bool present(std::string_view name) override { return network_device_present(name); }
};

class SystemFiles final : public PrivateFiles {
 public:
  Expected<void, OsError> write(const std::filesystem::path& path,
                                std::string_view bytes) override {
    return write_private_file(path, bytes);
  }
  Expected<std::string, std::string> read(const std::filesystem::path& path,
                                          std::size_t limit) override {
    return read_private_file(path, limit);
  }
  // The user's data folder (the parent of the application's own) is the user's; the
  // folders from the application's own down are ours. Elsewhere only the last one is.
  void create_folder(const std::filesystem::path& path) override {
    std::filesystem::path base = path.parent_path();
    if (const auto own = user_data_dir(kAppIdentifier)) {
      const auto inside = path.lexically_normal().lexically_relative(own->lexically_normal());
      if (!inside.empty() && *inside.begin() != "..") base = own->parent_path();
    }
    create_private_folder(path, base);
  }
};

}  // namespace

std::optional<std::filesystem::path> SystemAppPaths::resource_dir() const {
  return platform::resource_dir();
}

std::optional<std::filesystem::path> SystemAppPaths::app_data_dir() const {
  return user_data_dir(kAppIdentifier);
}

std::optional<std::filesystem::path> SystemAppPaths::machine_data_dir() const {
  return platform::machine_data_dir(kAppIdentifier);
}

PlatformServices system_services(RoutingFamily routing) {
  PlatformServices services;
  services.processes = make_process_launcher();
  services.commands = make_command_runner();
  services.proxy = make_system_proxy();
  services.counters = std::make_unique<SystemCounters>();
#if defined(_WIN32)
  services.gateway = std::make_unique<SystemGateway>();
#endif
  services.files = std::make_unique<SystemFiles>();
  services.paths = std::make_unique<SystemAppPaths>();
  services.rights = std::make_unique<SystemRights>();
  services.devices = std::make_unique<SystemDevices>();
  services.autostart = make_autostart();
  services.firewall = make_system_firewall();
  services.process_table = make_process_table();
  services.components = kComponentNames;
  services.routing = routing;
  return services;
}

}  // namespace tavrisol::platform
