/*
 * Carries out the service's decisions on a Linux machine: it runs the engine as a child process,
 * changes packet rules and policy routes through outside programs, and keeps the journal on disk.
 * Starting an engine goes from finding and checking the program, through writing its
 * configuration, to waiting until its ports listen; only then is its identity returned and its end
 * watched. The child handle is the shared state: the exit check and the stop both work on it and
 * do nothing without it. Rules and routes are set up and removed together, routes first when
 * setting up and last when removing.
 */
#include "linux_system.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "helper/engine_lookup.hpp"
#include "helper/tproxy_plan.hpp"
#include "platform/files.hpp"
#include "platform/firewall.hpp"
#include "platform/process_identity.hpp"

namespace tavrisol::helper {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long start_engine waits for the ports; its error text names the same 2 seconds, so change
// both together.
constexpr auto kEngineReadyLimit = 2s;

// Takes the first path that this process may execute, so the order of the list is the preference;
// the bare name is the last resort.
std::string first_existing(std::initializer_list<const char*> paths, const char* fallback) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return fallback;
}

// Looked up once for the life of the process; a program that is installed or moved later is
// noticed only after a restart.
const std::string& ip_program() {
  static const std::string path = first_existing({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}, "ip");
  return path;
}

const std::string& setpriv_program() {
  static const std::string path = first_existing({"/usr/bin/setpriv", "/bin/setpriv"}, "setpriv");
  return path;
}

// The TCP ports that a socket listens on, from /proc/net/tcp and tcp6 (state 0A).
std::set<std::uint16_t> listening_ports() {
  std::set<std::uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90 =
      // 8080. The last colon is the one to use, as only the port follows it.
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

Expected<void, std::string> run_ip(const std::vector<std::string>& args) {
  auto output = platform::run_hidden_command(ip_program(), args);
  if (!output) return unexpected("ip: " + output.error().text());
  // A program killed by a signal has no code, which also compares unequal to 0 and so counts as a
  // failure.
  if (output->status.code != 0) {
    std::string line = "ip";
    for (const auto& a : args) line += " " + a;
    return unexpected(line + ": " + output->stderr_bytes);
  }
  return {};
}

// geoip.dat and geosite.dat for routing rules such as geoip:private; without a folder that
// holds both the engine looks beside itself.
platform::EnvironmentAdditions engine_environment(const fs::path& data_dir) {
  if (data_dir.empty()) return {};
  return {{"XRAY_LOCATION_ASSET", data_dir.string()}};
}

}  // namespace

// Code 1 under the label XRay gives "XRay exited with code: Some(1)"; an end by signal 9 gives
// "XRay exited with code: None (killed by signal 9)".
std::string exit_text(std::string_view label, const platform::ExitStatus& status) {
  std::string text = std::string(label) + " exited with code: ";
  if (status.code) return text + "Some(" + std::to_string(*status.code) + ")";
  return text + "None (killed by signal " + std::to_string(status.signal) + ")";
}

std::string root_owned_problem(const fs::path& program) {
  std::error_code error;
  // Links are resolved first, so the checks below apply to the real file and the folders that
  // really hold it.
  const fs::path resolved = fs::canonical(program, error);
  if (error) return "The engine program " + program.string() + " is missing";
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return "The engine program " + resolved.string() + " is not a file";
  const std::string refusal =
      " must be owned by root and writable by nobody else: " + resolved.string();
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)))
    return "The engine program" + refusal;
  // Walks up to the root folder, since whoever can write a folder can replace what is in it. For
  // /usr/bin/xray it checks /usr/bin, /usr and /.
  for (fs::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &info) != 0) return "The engine program" + refusal;
    // Mode 0775 is refused for its group write bit. Mode 1777 passes, as the sticky bit keeps
    // others from renaming or deleting root's entries.
    const bool others_write = info.st_mode & (S_IWGRP | S_IWOTH);
    if (info.st_uid != 0 || (others_write && !(info.st_mode & S_ISVTX)))
      return "The engine program's folder " + folder.string() + refusal;
    if (folder == folder.root_path()) break;
  }
  return {};
}

std::string current_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Finds a loopback port that is free for both TCP and UDP, because the transparent inbound takes
// both. The kernel picks a TCP port, and the same number is then tried for UDP; if that is taken,
// another round starts, up to 16.
Expected<std::uint16_t, std::string> LinuxSystem::free_port() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding to port 0 lets the kernel choose; getsockname writes the choice into `address`,
    // which the UDP bind below reuses.
    if (tcp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (tcp >= 0) ::close(tcp);
      return unexpected(std::string("No free port on loopback for the transparent inbound"));
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool udp_free =
        udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (udp >= 0) ::close(udp);
    ::close(tcp);
    if (udp_free) return ntohs(address.sin_port);
  }
  return unexpected(std::string("No free port on loopback for the transparent inbound"));
}

// Gives the host's IPv4 and IPv6 addresses as text. A failed lookup gives an empty list, not an
// error.
std::vector<std::string> LinuxSystem::resolve(const std::string& host) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        entry->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if (::inet_ntop(entry->ai_family, bytes, text, sizeof text)) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// Returns once each of `ports` has a TCP listener, or with an error that says why not. The running
// child is kept in `engine_`; the result is the identity to put in the journal, by which a later
// run can recognise the process.
Expected<Journal::Engine, std::string> LinuxSystem::start_engine(
    const std::string& config, const std::vector<std::uint16_t>& ports) {
  // Looked for now, so that an engine installed after the helper started is found.
  const HelperEngine found =
      find_helper_engine(options_.resources_dir, options_.engine_program,
                         [](const fs::path& path) { return root_owned_problem(path).empty(); });
  if (found.program.empty()) return unexpected(helper_engine_missing_text(found.searched));
  // Checked, started and journalled as the file it resolves to (one that cannot be resolved
  // is refused as missing).
  std::error_code unresolved;
  const fs::path program = fs::canonical(found.program, unresolved);
  if (auto problem = root_owned_problem(unresolved ? found.program : program); !problem.empty())
    return unexpected(problem);
  // The engine's folder is root's (others may only pass through), so nothing in it can be
  // swapped for a link while root works there; the configuration (the credentials) is
  // given to the engine user, readable by it alone.
  const fs::path folder = options_.state_dir / "engine";
  platform::create_private_folder(folder, options_.state_dir);
  const fs::path config_path = folder / "config.json";
  if (::chown(folder.c_str(), 0, 0) != 0 || ::chmod(folder.c_str(), 0711) != 0)
    return unexpected("Failed to write config: " + platform::last_os_error().text());
  if (auto written = platform::write_private_file(config_path, config); !written)
    return unexpected("Failed to write config: " + written.error().text());
  if (::chown(config_path.c_str(), options_.engine_uid, 0) != 0 ||
      ::chmod(config_path.c_str(), 0400) != 0) {
    return unexpected("Failed to write config: " + platform::last_os_error().text());
  }

  // Drops every capability, then adds back one. It goes into the inheritable and the ambient set,
  // as Linux allows an ambient capability only if it is inheritable too, and the ambient set is
  // what a program without root keeps across exec.
  const std::string caps = "-all,+net_admin";
  // setpriv replaces itself with the engine through exec, so the child's pid becomes the engine's
  // own and can be watched and stopped directly.
  auto child = platform::start_hidden_process(
      setpriv_program(),
      {"--reuid=" + std::to_string(options_.engine_uid),
       "--regid=" + std::to_string(options_.engine_gid), "--clear-groups", "--inh-caps=" + caps,
       "--ambient-caps=" + caps, "--bounding-set=" + caps, "--no-new-privs", "--", program.string(),
       "run", "-c", config_path.string()},
      engine_environment(found.data_dir), folder);
  if (!child) return unexpected("Failed to start XRay: " + child.error().text());
  // Stored before the wait, because engine_exit_text and stop_engine work on `engine_`.
  engine_ = std::move(*child);

  const auto deadline = std::chrono::steady_clock::now() + kEngineReadyLimit;
  for (;;) {
    // Checked before the ports, so an engine that quits at once, over a bad configuration for
    // instance, is reported with its exit text and not as a timeout.
    if (auto why = engine_exit_text()) {
      engine_.reset();
      return unexpected(*why);
    }
    const auto listening = listening_ports();
    bool ready = true;
    for (auto port : ports) ready = ready && listening.count(port);
    if (ready) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      stop_engine();
      return unexpected(std::string("XRay did not open its inbounds within 2 seconds"));
    }
    std::this_thread::sleep_for(10ms);
  }
  const Journal::Engine identity =
      engine_record(engine_->id(), program, platform::process_identity(engine_->id()));
  // Watching starts only now: an end during the wait above is reported by the return value. An
  // engine that cannot be watched is stopped, since its end would go unnoticed.
  if (options_.engine_ended) {
    if (auto watched = engine_->watch(options_.engine_ended); !watched) {
      stop_engine();
      return unexpected("Failed to watch XRay: " + watched.error().text());
    }
  }
  return identity;
}

// Gives nothing while the engine runs or when there is none. A failed check also gives a text, so
// callers treat it like an ended engine.
std::optional<std::string> LinuxSystem::engine_exit_text() {
  if (!engine_) return std::nullopt;
  auto ended = engine_->try_wait();
  if (!ended) return "Failed to check XRay: " + ended.error().text();
  if (!*ended) return std::nullopt;
  return exit_text("XRay", **ended);
}

// May be called with no engine running. Clearing the handle also makes a late wake-up from the
// ended engine find nothing to report.
void LinuxSystem::stop_engine() {
  if (!engine_) return;
  (void)engine_->terminate_and_wait();
  engine_.reset();
}

Expected<void, std::string> LinuxSystem::apply_rules(const std::string& nft_script) {
  // The mark's route first: a packet marked before it exists would leave directly. A table
  // already in place (a kill switch's block) stays until the new one replaces it.
  remove_routes();
  for (const auto& args : tproxy_route_set_up()) {
    // `ip` runs once per command, so a failure may leave some of them done; remove_rules clears
    // those along with the table, and the first error is the one returned.
    if (auto done = run_ip(args); !done) {
      (void)remove_rules();
      return done;
    }
  }
  auto applied = platform::make_system_firewall()->apply({nft_script, {}});
  if (!applied) (void)remove_rules();
  return platform::as_text(applied);
}

// The table goes first, so that no packet is still being marked when the route for the mark is
// deleted. Only the firewall's result is returned; deleting a route that is not there fails as a
// matter of course.
Expected<void, std::string> LinuxSystem::remove_rules() {
  auto removed = platform::make_system_firewall()->apply({tproxy_nft_removal_script(), {}});
  remove_routes();
  return platform::as_text(removed);
}

void LinuxSystem::remove_routes() {
  for (const auto& args : tproxy_route_tear_down()) {
    // A rule added twice is listed twice: delete until none is left (bounded).
    const int times = args[1] == "rule" ? 8 : 1;
    for (int i = 0; i < times; ++i) {
      if (!run_ip(args)) break;
    }
  }
}

Expected<void, std::string> LinuxSystem::write_journal(const Journal& journal) {
  const fs::path path = journal_path();
  // An empty journal is kept as no file at all, which the next start reads as nothing to repair.
  if (journal.empty()) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return {};
  }
  // Stamped on a copy, so the caller's journal stays as it was. The next start compares the boot
  // id to tell whether the recorded pid can still mean the same process.
  Journal stamped = journal;
  stamped.boot_id = options_.boot_id;
  auto written = platform::write_private_file(path, journal_json(stamped).dump());
  if (!written) return unexpected("Failed to write the journal: " + written.error().text());
  return {};
}

}  // namespace tavrisol::helper
