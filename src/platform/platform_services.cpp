// The real services, one capability each. A capability is an interface in
// platform_services.hpp with its make_ function, implemented by a class of its own in the
// capability's linux/ and windows/ file and put in its place here. Where the helper and the
// tests call the per-OS functions themselves (processes, files, the process table), one
// class in this folder serves every OS on them.
#include "platform_services.hpp"

namespace tavrisol::platform {

PlatformServices make_platform_services() {
  PlatformServices services;
  services.processes = make_process_launcher();
  services.commands = make_command_runner();
  services.proxy = make_system_proxy();
#if defined(_WIN32)
  services.counters = make_adapter_counters();
  services.gateway = make_gateway_reader();
#endif
  services.files = make_private_files();
  services.paths = std::make_unique<SystemAppPaths>();
#if defined(_WIN32)
  // The adapter's rights and device (on Linux the helper sets up full-system mode).
  services.rights = make_network_rights();
  services.devices = make_network_devices();
#endif
  services.autostart = make_autostart();
  services.firewall = make_system_firewall();
  services.process_table = make_process_table();
  services.full_system = make_full_system_tunnel();
#if defined(_WIN32)
  services.service_installer = make_service_installer();
#endif
  services.components = kComponentNames;
  return services;
}

}  // namespace tavrisol::platform
