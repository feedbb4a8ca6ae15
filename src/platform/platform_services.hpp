// Everything the core asks of the operating system, as one object it is given: the
// programs it starts and runs, the system proxy switch, the adapter's counters, its
// private files and its folders. make_platform_services() builds the real one for the OS
// the program is built for; tests give the core a fake that records each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_paths.hpp"
#include "components.hpp"
#include "expected.hpp"
#include "firewall.hpp"
#include "full_system_tunnel.hpp"
#include "os_error.hpp"
#include "process.hpp"
#include "process_identity.hpp"
#include "proxy_snapshot.hpp"

namespace tavrisol::platform {

// Starts long-running children (start_hidden_process); `program` is a full path.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual Expected<std::unique_ptr<Child>, OsError> start(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const EnvironmentAdditions& extra_env,
      const std::optional<std::filesystem::path>& working_dir) = 0;
};

// Runs console tools to their end (run_hidden_command); `program` is a bare tool name.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Expected<CommandOutput, OsError> run(std::string_view program,
                                               const std::vector<std::string>& args) = 0;
};

// Both without a console window, on every OS (process.hpp).
std::unique_ptr<ProcessLauncher> make_process_launcher();
std::unique_ptr<CommandRunner> make_command_runner();

// The current user's system proxy setting, pointed at the engine's local HTTP port or
// switched off, and read and written back as a whole (ProxySnapshot) so that the user's own
// setting survives our switch. The errors' texts are the ones the commands answer: reading,
// and opening the settings to write them back, fail as enable and disable do when they
// cannot open them ("Registry error: ..."); a write of the restore fails with
// "Failed to disable proxy: ...".
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Points the setting at the engine's local HTTP port.
  virtual Expected<void, OsError> enable() = 0;
  // Switches the setting off, whatever it held.
  virtual Expected<void, OsError> disable() = 0;
  // Reads the setting as it is now; changes nothing.
  virtual Expected<ProxySnapshot, OsError> read_current() = 0;
  // Writes a setting read by read_current() back.
  virtual Expected<void, OsError> restore(const ProxySnapshot& snapshot) = 0;
};

// GNOME's proxy settings (Linux), the Internet Settings with WinINet's per-connection
// option (Windows).
std::unique_ptr<SystemProxy> make_system_proxy();

class AdapterCounters {
 public:
  virtual ~AdapterCounters() = default;
  // "<received>|<sent>" in decimal, "0|0" when no adapter named "Tavrisol" exists.
  virtual Expected<std::string, OsError> read() = 0;
};

#if defined(_WIN32)
// The IP Helper's interface row (no program is started). Linux has no adapter of ours.
std::unique_ptr<AdapterCounters> make_adapter_counters();
#endif

// The machine's IPv4 default gateway read from the system itself (see default_route.hpp).
class GatewayReader {
 public:
  virtual ~GatewayReader() = default;
  // The gateway's address as text; empty when there is no default route with a gateway.
  virtual Expected<std::string, OsError> read() = 0;
};

#if defined(_WIN32)
// Windows: the IPv4 default routes of the routing table (GetIpForwardTable2), each with its
// interface's metric (GetAdaptersAddresses), and choose_default_gateway's choice.
std::unique_ptr<GatewayReader> make_gateway_reader();
#endif

class NetworkRights {
 public:
  virtual ~NetworkRights() = default;
  // Nothing when this process may create the adapter and change routes; otherwise why not,
  // as a short text for a progress line ("no CAP_NET_ADMIN", "not running as
  // administrator").
  virtual Expected<void, std::string> check() = 0;
};

#if defined(_WIN32)
// An elevated token.
std::unique_ptr<NetworkRights> make_network_rights();
#endif

// The machine's network devices, for the adapter that the adapter program creates.
class NetworkDevices {
 public:
  virtual ~NetworkDevices() = default;
  // True when a device of that name exists now. Cheap: asked every few milliseconds while
  // the adapter program starts.
  virtual bool present(std::string_view name) = 0;
};

#if defined(_WIN32)
// An interface with that alias.
std::unique_ptr<NetworkDevices> make_network_devices();
#endif
// The installed helper of this OS, asked only when full-system mode is (the helper_tunnel
// file of each OS).
std::unique_ptr<FullSystemTunnel> make_full_system_tunnel();

// Installs the helper service the full-system mode goes through (Windows): the helper
// program beside the running app, run with "--setup --user <this user's SID>" as
// administrator (one UAC prompt), waited for until it ends or `limit` has passed. The error
// is the text the Settings page shows.
class ServiceInstaller {
 public:
  virtual ~ServiceInstaller() = default;
  virtual Expected<void, std::string> install(std::chrono::milliseconds limit) = 0;
};

#if defined(_WIN32)
// ShellExecuteExW with the verb "runas" on tavrisol-helper.exe in `program_folder` (the
// running program's own folder unless told another), by its full path.
std::unique_ptr<ServiceInstaller> make_service_installer(
    std::optional<std::filesystem::path> program_folder = std::nullopt);
#endif

// Processes outside this run (a crashed run's children), as process_identity.hpp.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::optional<ProcessIdentity> identify(std::int64_t pid) = 0;
  virtual ProcessIdentity own_identity() = 0;
  virtual Expected<EndOutcome, OsError> end_if_same(
      std::int64_t pid, std::uint64_t start_time,
      const std::vector<std::filesystem::path>& programs) = 0;
};

// On every OS, on process_identity.hpp; a stuck process is given five seconds to end.
std::unique_ptr<ProcessTable> make_process_table();

class PrivateFiles {
 public:
  virtual ~PrivateFiles() = default;
  // As write_private_file, read_private_file and create_private_folder (whose base is the
  // user's own data folder when `path` lies in the application's data folder).
  virtual Expected<void, OsError> write(const std::filesystem::path& path,
                                        std::string_view bytes) = 0;
  virtual Expected<std::string, OsError> read(const std::filesystem::path& path,
                                              std::size_t limit) = 0;
  virtual void create_folder(const std::filesystem::path& path) = 0;
};

// On every OS, on files.hpp.
std::unique_ptr<PrivateFiles> make_private_files();

// The program's start with the user's session, with the start-hidden argument: the XDG
// autostart entry $XDG_CONFIG_HOME/autostart/app.tavrisol.vpn.desktop (Linux), the HKCU
// ...\CurrentVersion\Run value "Tavrisol" (Windows). The errors' texts are the ones the
// commands answer.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Expected<bool, OsError> registered() = 0;
  // Registers the running program (true) or removes the registration (false). Removing
  // what is not there succeeds.
  virtual Expected<void, OsError> set(bool enabled) = 0;
};

std::unique_ptr<Autostart> make_autostart();

struct PlatformServices {
  std::unique_ptr<ProcessLauncher> processes;
  std::unique_ptr<CommandRunner> commands;
  std::unique_ptr<SystemProxy> proxy;
  // The adapter's counters, and below the rights and the device for setting it up: Windows
  // only (none on Linux, where the helper sets up full-system mode).
  std::unique_ptr<AdapterCounters> counters;
  // Where the system gives it without a program (Windows); none: the routing plans' gateway
  // query is run instead.
  std::unique_ptr<GatewayReader> gateway;
  std::unique_ptr<PrivateFiles> files;
  std::unique_ptr<AppPaths> paths;
  std::unique_ptr<NetworkRights> rights;
  // None: the adapter's device cannot be looked for, and its start gets the whole wait.
  std::unique_ptr<NetworkDevices> devices;
  std::unique_ptr<Autostart> autostart;
  // The rules that keep traffic inside the tunnel (IPv6 guard, kill switch).
  std::unique_ptr<Firewall> firewall;
  // Other processes: who runs under an id, for the crash journal and its repair.
  std::unique_ptr<ProcessTable> process_table;
  // Full-system mode set up by the privileged helper (Linux: tavrisol-helper with the engine;
  // Windows: the helper service around the core's engine); none: the core's own adapter
  // program and routes.
  std::unique_ptr<FullSystemTunnel> full_system;
  // None: there is no service to install here (Linux's helper comes with its package).
  std::unique_ptr<ServiceInstaller> service_installer;
  ComponentNames components = kComponentNames;
};

// The real services of this OS, with the system's folders: each capability's make_ function
// (platform_services.cpp).
PlatformServices make_platform_services();

// A path given to a program as one argument: the native bytes where paths are bytes, UTF-8
// text where they are wide (the argument list is converted back to wide characters).
std::string path_argument(const std::filesystem::path& path);

}  // namespace tavrisol::platform
