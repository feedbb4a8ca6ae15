#include "system_services.hpp"

#include "adapter_counters.hpp"
#include "default_route.hpp"
#include "files.hpp"
#include "network_device.hpp"
#include "network_rights.hpp"
#include "paths.hpp"

namespace tavrisol::platform {
namespace {

class SystemChild final : public Child {
 public:
  explicit SystemChild(ChildProcess process) : process_(std::move(process)) {}
  std::int64_t id() const override { return process_.id(); }
  Expected<std::optional<ExitStatus>, OsError> try_wait() override { return process_.try_wait(); }
  Expected<void, OsError> terminate_and_wait() override { return process_.terminate_and_wait(); }
  Expected<void, OsError> watch(std::function<void()> ended) override {
    return process_.watch(std::move(ended));
  }

 private:
  ChildProcess process_;
};

class SystemLauncher final : public ProcessLauncher {
 public:
  Expected<std::unique_ptr<Child>, OsError> start(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const EnvironmentAdditions& extra_env,
      const std::optional<std::filesystem::path>& working_dir) override {
    auto process = start_hidden_process(program, args, extra_env, working_dir);
    if (!process) return unexpected(process.error());
    return std::unique_ptr<Child>(std::make_unique<SystemChild>(std::move(*process)));
  }
};

class SystemCommands final : public CommandRunner {
 public:
  Expected<CommandOutput, OsError> run(std::string_view program,
                                       const std::vector<std::string>& args) override {
    return run_hidden_command(program, args);
  }
};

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

class SystemProcessTable final : public ProcessTable {
 public:
  std::optional<ProcessIdentity> identify(std::int64_t pid) override {
    return process_identity(pid);
  }
  ProcessIdentity own_identity() override { return own_process_identity(); }
  Expected<EndOutcome, OsError> end_if_same(
      std::int64_t pid, std::uint64_t start_time,
      const std::vector<std::filesystem::path>& programs) override {
    // A killed process is gone within milliseconds; a stuck one is reported, not waited on.
    return end_process_if_same(pid, start_time, programs, std::chrono::seconds(5));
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
  services.processes = std::make_unique<SystemLauncher>();
  services.commands = std::make_unique<SystemCommands>();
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
  services.process_table = std::make_unique<SystemProcessTable>();
  services.components = kComponentNames;
  services.routing = routing;
  return services;
}

}  // namespace tavrisol::platform
