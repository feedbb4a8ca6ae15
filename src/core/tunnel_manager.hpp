// The core's one tunnel state: where the outside components live, the per-user working
// folder, and the one value that holds the connection (the running children, the status,
// the statistics, the server address, the firewall session), used under the manager lock.
//
// Each operation has a file of its own: connect.cpp, full_system.cpp (the adapter and the
// routes), full_system_helper.cpp (full-system mode set up by the helper), disconnect.cpp,
// take_down.cpp, tunnel_dropped.cpp (the watch on the children and a tunnel that went down by
// itself), status.cpp, stats.cpp (with the latency watch), tunnel_supervision.cpp;
// tunnel_manager.cpp makes the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async_mutex.hpp"
#include "connect_config.hpp"
#include "crash_journal.hpp"
#include "engine_stats_source.hpp"
#include "helper_watch.hpp"
#include "latency_probe.hpp"
#include "latency_watch.hpp"
#include "leak_guard.hpp"
#include "platform/expected.hpp"
#include "platform/platform_services.hpp"
#include "proxy_keeper.hpp"
#include "server_lookup.hpp"
#include "traffic_stats.hpp"
#include "tunnel_status.hpp"

namespace tavrisol {

// Waits and limits of the tunnel operations; tests shorten them.
struct TunnelTimings {
  // The longest a connect waits for the engine's local inbounds to accept connections, and
  // for the adapter's device to appear; each wait ends as soon as that is so or the child ends.
  std::chrono::milliseconds engine_start_wait{2000};
  std::chrono::milliseconds adapter_start_wait{2000};
  // One probe of the server's latency while connected, and how often one is started.
  std::chrono::milliseconds stats_probe_limit{3000};
  std::chrono::milliseconds latency_interval{1000};
  std::chrono::milliseconds ping_limit{5000};
  // One reading of the engine's counters (proxy mode).
  std::chrono::milliseconds engine_stats_limit{500};
  // Resolving a server given by name before its host routes go up.
  std::chrono::milliseconds server_lookup_limit{3000};
  // One question to the helper other than a connect (whose limit adds the engine's start
  // wait and the server's lookup to it), and how often its state is asked for while up.
  std::chrono::milliseconds helper_limit{2000};
  std::chrono::milliseconds helper_interval{1000};
};

class TunnelManager;

// The manager lock: the one TunnelManager behind a fair asynchronous mutex, shared by
// the shell and the commands for the whole run.
using ManagerLock = AsyncLocked<std::unique_ptr<TunnelManager>>;
using ManagedState = std::shared_ptr<ManagerLock>;

// How work that no command asked for (a child that ended by itself) reaches the manager:
// as a task on the runtime under the manager lock. Closed before the runtime goes away,
// after which nothing more is started.
class TunnelSupervision {
 public:
  TunnelSupervision(asio::any_io_executor executor, std::weak_ptr<ManagerLock> lock)
      : executor_(std::move(executor)), lock_(std::move(lock)) {}
  // Starts `task` on the runtime; it runs once it holds the manager lock. Any thread.
  void run_locked(std::function<asio::awaitable<void>(TunnelManager&)> task);
  // Who is told of a tunnel that went down by itself, with the reason its progress line
  // gives ("Tunnel dropped: " + reason); replaces the last one. Any thread.
  void on_dropped(std::function<void(const std::string& why)> listener);
  // Tells the listener, on the calling thread (the runtime, under the manager lock); nothing
  // once closed.
  void dropped(const std::string& why);
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::function<void(const std::string& why)> dropped_;
  asio::any_io_executor executor_;
  std::weak_ptr<ManagerLock> lock_;
};

// How one connect is made; the defaults are the connect of the plain command.
struct ConnectOptions {
  // False: proxy mode leaves the user's system proxy setting alone (and so does the
  // disconnect that ends this tunnel).
  bool system_proxy = true;
  // The kill switch's value sent with this connect; absent keeps the current one.
  std::optional<bool> kill_switch;
  // "Российские сайты напрямую": the local network and the Russian sites go directly.
  bool russia_direct = false;
};

// Where the engine and its data files are looked for after the program's own folders:
// on Linux where the official install script puts them (/usr/local), then the
// distribution's package (/usr); none on Windows, which ships them with the program.
struct SystemEngineLocations {
  std::vector<std::filesystem::path> programs;
  std::vector<std::filesystem::path> data_dirs;
};
SystemEngineLocations system_engine_locations();

// The folders searched for components and data files, in order.
struct ComponentDirs {
  std::filesystem::path resources_dir;
  std::filesystem::path source_resources_dir;  // empty: not searched
  std::filesystem::path xray_dir;
  SystemEngineLocations system = system_engine_locations();
};

// Where `name` is used: the first of resources_dir and source_resources_dir that holds it,
// else xray_dir joined with the name, whether or not a file is there.
std::filesystem::path find_component(const ComponentDirs& dirs, std::string_view name);

using PathExists = std::function<bool(const std::filesystem::path&)>;

// Where the engine is and where it reads geoip.dat and geosite.dat from.
struct EngineLocation {
  // The first candidate that exists, else the last one (in the working folder).
  std::filesystem::path program;
  // Every candidate, in order: what a missing engine's error names.
  std::vector<std::filesystem::path> searched;
  // The first data folder that holds both files, else the working folder (which the
  // manager seeds from the same folders, in the same order).
  std::filesystem::path data_dir;
};

// The engine's candidates (the program's resources, the source tree, the system's places,
// the working folder) and the data folders (the same without the working folder), looked
// at through `exists` alone. `name`: the engine's file name in the program's folders.
EngineLocation locate_engine(const ComponentDirs& dirs, std::string_view name,
                             const PathExists& exists);

// The folders a data file missing from the working folder is copied from, in order.
std::vector<std::filesystem::path> data_sources(const ComponentDirs& dirs);

// "XRay not found at " and the places looked at: "a", "b" or "c".
std::string engine_missing_text(const std::vector<std::filesystem::path>& searched);

// The engine and adapter programs a manager made now would use, as create() settles them.
std::vector<std::filesystem::path> component_programs(
    const platform::PlatformServices& platform, const std::filesystem::path& source_dir,
    const SystemEngineLocations& system = system_engine_locations());

// True when the file system gives the path's metadata (a folder counts).
bool path_exists(const std::filesystem::path& path);

class TunnelManager {
 public:
  // Settles the component paths from the platform's folders, creates and seeds the working
  // folder and writes the report lines. Fails only with "Failed to get app data dir".
  // `system`: where the engine is looked for outside the program's folders (tests narrow it).
  static Expected<std::unique_ptr<TunnelManager>, std::string> create(
      std::shared_ptr<platform::PlatformServices> platform,
      const std::filesystem::path& source_dir = TAVRISOL_DEFAULT_SOURCE_DIR,
      const SystemEngineLocations& system = system_engine_locations());

  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  const std::filesystem::path xray_path;
  const std::filesystem::path tun2socks_path;
  const std::filesystem::path wintun_path;  // empty where no driver library exists
  const std::filesystem::path config_path;
  const std::filesystem::path xray_dir;
  // Where the engine was looked for (the error of a connect without it), and the folder
  // it is given as XRAY_LOCATION_ASSET.
  const std::vector<std::filesystem::path> engine_searched;
  const std::filesystem::path engine_data_dir;

  TunnelTimings timings;
  // How the engine's counters are read; tests may replace it, and it is empty in a build
  // without a reader (the configuration then gets no additions).
  EngineStatsReaderFactory engine_stats_reader = default_engine_stats_reader_factory();
  // How a server name becomes addresses; tests may replace it.
  ServerLookup server_lookup = lookup_server_addresses;
  // How vpn_ping and the statistics' latency connect to a server; tests may replace it.
  LatencyProbe latency_probe = probe_tcp_connect;

  // What this run has changed and not yet undone (the routes are recorded by the connect
  // and the take-down; children, firewall rules and the proxy by the platform's wrappers).
  // None for a manager built without the core service.
  std::shared_ptr<CrashJournal> journal;

  platform::PlatformServices& platform() const { return *platform_; }
  // The firewall rules over the connection, for the kill switch's commands.
  LeakGuardSession& leak_guard() { return tunnel_.guard; }
  const LeakGuardSession& leak_guard() const { return tunnel_.guard; }
  // Proxy mode with the kill switch: the tunnel dropped and the system proxy was left at
  // the engine's dead port; cleared by the next connect or disconnect.
  bool proxy_held_closed() const { return tunnel_.proxy_held_closed; }
  // The system proxy switch that keeps the user's own setting; shared with the proxy
  // commands, which reach it without the manager lock.
  const std::shared_ptr<ProxyKeeper>& proxy_keeper() const { return proxy_keeper_; }

  // Lets the manager watch its children after a connect; without it nothing is watched.
  void supervise(std::shared_ptr<TunnelSupervision> supervision) {
    supervision_ = std::move(supervision);
  }

  // The operations behind the locking commands; each runs with the manager lock held by
  // its caller. Like every member here they are used under the manager lock only.
  asio::awaitable<Expected<void, std::string>> connect(std::string config_text,
                                                       ConnectOptions options = {});
  asio::awaitable<void> disconnect();
  asio::awaitable<TunnelStatus> status();
  // What vpn_get_state answers: the status, the mode of a connected tunnel, whether the kill
  // switch blocks traffic, and the last failure's text (a connect that failed, a tunnel that
  // dropped, or why full-system mode was not reached by the connect that went on in proxy
  // mode); cleared by the next connect and by a disconnect.
  struct State {
    TunnelStatus status;
    std::optional<TunnelMode> mode;
    bool kill_switch_blocking;
    std::optional<std::string> last_error;
  };
  asio::awaitable<State> state();
  // The kill switch's value: the firewall rules follow it, and so does the helper's tunnel
  // (or the block it holds). The error when the new value could not take effect.
  std::optional<std::string> set_kill_switch(bool on);
  // Traffic is held blocked by the kill switch now (a tunnel that dropped).
  bool kill_switch_blocking() const;
  // The settings row's note: empty when the kill switch can block traffic.
  std::string kill_switch_note() const;
  // Reads the latest latency of the background probe; no network wait.
  asio::awaitable<TrafficStats> stats();

 private:
  friend struct TunnelManagerTestAccess;  // tests look at the connection (tests/helpers)

  TunnelManager(std::shared_ptr<platform::PlatformServices> platform, EngineLocation engine,
                std::filesystem::path tun2socks, std::filesystem::path wintun,
                std::filesystem::path config, std::filesystem::path dir);

  enum class Watched { engine, adapter };

  // Everything the manager knows about the tunnel, in one value. The FIFO manager lock
  // serialises every use: the commands hold it, and work no command asked for (a child
  // that ended by itself) takes it through TunnelSupervision. Nothing here is read without
  // it; the background latency probe keeps its result behind its own lock (LatencyWatch).
  struct Connection {
    explicit Connection(platform::Firewall& firewall) : guard(firewall) {}

    std::unique_ptr<platform::Child> engine;
    std::unique_ptr<platform::Child> adapter;  // full-system mode only
    TunnelStatus status = TunnelStatus::disconnected;
    TrafficStats stats;
    std::optional<std::string> server_address;
    // The addresses given host routes by the last full-system set-up (the server's, resolved).
    std::vector<std::string> routed_servers;
    // The last server name resolved for host routes, with its IPv4 addresses; kept across
    // connects, for a lookup the kill switch's block would stop.
    std::string resolved_name;
    std::vector<std::string> resolved_ipv4;
    // Those were resolved by this connect, before its engine started (full-system mode: the
    // engine is given the first of them), so its set-up uses them as they are.
    bool resolved_by_connect = false;
    // The failure of that lookup, which the set-up reports instead of waiting for another.
    std::optional<std::string> connect_lookup_failure;
    // Proxy mode: where the statistics come from (the engine's counters); none in
    // full-system mode and while disconnected, when the adapter's counters are read.
    std::optional<EngineStatsSource> engine_stats;
    // Set by a connect told to leave the system proxy alone; the disconnect then leaves it too.
    bool system_proxy_left_alone = false;
    // Proxy mode with the kill switch: the tunnel dropped and the system proxy was left at
    // the engine's dead port; cleared by the next connect or disconnect.
    bool proxy_held_closed = false;
    // The firewall rules over the connection (IPv6 guard, kill switch); the kill switch's
    // value lasts from one connection to the next.
    LeakGuardSession guard;
    // Counts connects, disconnects and drops: a child's end that was reported for an earlier
    // one is stale.
    std::uint64_t generation = 0;
    // Probes the server while connected; none otherwise.
    std::unique_ptr<LatencyWatch> latency_watch;
    // The connected tunnel's mode; none otherwise.
    std::optional<TunnelMode> mode;
    // The last failure's text, as vpn_get_state gives it.
    std::optional<std::string> last_error;
    // Full-system mode set up by the helper: its tunnel is ours and up (the engine is the
    // helper's); its kill switch holds the block of ours that dropped; it holds something of
    // ours (one of those, or the error of ours it reports), which a disconnect ends.
    bool through_helper = false;
    bool helper_block = false;
    bool helper_owned = false;
    // Asks the helper's state while its tunnel is up; none otherwise.
    std::unique_ptr<HelperWatch> helper_watch;
  };

  // Full-system mode, each step checked; false (after a progress line saying why and with
  // what it added undone) when it cannot come up. `block_held`: the kill switch's rules are
  // in place, so the connect fails instead of going on in proxy mode, and a server name
  // resolved before the block keeps its addresses (the block stops the lookup).
  asio::awaitable<bool> bring_up_full_system(bool block_held);
  // What this connect's configuration is to carry (connect_choices.cpp): what the data files
  // hold for the direct routes, and, when full-system mode will be tried, the server's name
  // resolved before the engine starts.
  asio::awaitable<ConnectConfigChoices> connect_config_choices(
      const std::optional<std::string>& address, const ConnectOptions& options);
  // Full-system mode through the helper, given the configuration as guarded; true when its
  // tunnel is up (after a progress line saying why not otherwise).
  asio::awaitable<bool> connect_through_helper(const std::string& config_text, bool block_held);
  // The helper's tunnel or block goes (the user's disconnect); a failure is a progress line.
  void release_helper();
  // The helper's tunnel went down by itself; under the manager lock.
  asio::awaitable<void> helper_ended(std::uint64_t generation, std::string why, bool blocking);
  // The connect's steps; connect() keeps the failure's text.
  asio::awaitable<Expected<void, std::string>> connect_steps(std::string config_text,
                                                             ConnectOptions options);
  // Says why full-system mode does not come up: the progress line (`why` + `otherwise`) and
  // the text vpn_get_state gives.
  void full_system_refused(const std::string& why, const char* otherwise);
  // Removes the host routes and the two halves of the default route.
  void tear_down_full_system_routing();
  // The connect has come up in `mode`.
  void connected(TunnelMode mode);
  // Puts the firewall rules of the connection that has just come up in place.
  void guard_connection(bool full_system);
  // Stops both children and undoes the routes and the system proxy, as a disconnect does.
  // `keep_system_proxy`: the kill switch holds the proxy at the dead port (proxy mode).
  void take_down(bool keep_system_proxy = false);
  // Watches the children of the connect that has just come up.
  void watch_children();
  // Starts the background latency probe of the stored server, once connected; stops it.
  void watch_latency(const asio::any_io_executor& executor);
  void stop_latency_watch();
  // A watched child has ended; under the manager lock.
  asio::awaitable<void> child_ended(Watched which, std::uint64_t generation);
  // The one place where a tunnel that went down by itself is handled.
  void tunnel_dropped(std::string why);

  std::shared_ptr<ProxyKeeper> proxy_keeper_;
  std::shared_ptr<platform::PlatformServices> platform_;
  std::shared_ptr<TunnelSupervision> supervision_;
  // Declared last: the children, the firewall session and the probe go before the platform.
  Connection tunnel_;
};

}  // namespace tavrisol
