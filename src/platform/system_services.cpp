/*
 * Assembles the PlatformServices bundle for the running system. Three small adapters turn free
 * functions of this folder into the interfaces the bundle holds; the other members come from make_
 * functions or are set in place. The adapters keep no state, so each call goes straight to its
 * function.
 */
#include "system_services.hpp"

#include "adapter_counters.hpp"
#include "network_device.hpp"
#include "network_rights.hpp"

namespace tavrisol::platform {
namespace {

class SystemCounters final : public AdapterCounters {
 public:
  Expected<std::string, OsError> read() override { return read_adapter_counters(); }
};

class SystemRights final : public NetworkRights {
 public:
  Expected<void, std::string> check() override { return check_network_rights(); }
};

class SystemDevices final : public NetworkDevices {
 public:
  bool present(std::string_view name) override { return network_device_present(name); }
};

}  // namespace

PlatformServices system_services(RoutingFamily routing) {
  PlatformServices services;
  services.processes = make_process_launcher();
  services.commands = make_command_runner();
  services.proxy = make_system_proxy();
  services.counters = std::make_unique<SystemCounters>();
#if defined(_WIN32)
  // Filled on Windows alone; elsewhere the member keeps its default from PlatformServices, so code
  // using it must allow for that.
  services.gateway = make_gateway_reader();
#endif
  services.files = make_private_files();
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
