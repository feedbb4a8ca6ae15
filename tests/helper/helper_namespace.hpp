// The network namespaces of the helper's tests, and their start: this process's namespace is
// the user's machine, a second one holds the VPN server (a real engine on 198.18.0.1) and a
// web server (198.18.5.5) that the machine can reach directly until the tunnel is up, with
// the LAN's router (10.77.0.1: a web and a DNS port) and an IPv6 web port (fd00:77::1)
// beside them. The servers record who connected: the machine's own address (198.18.0.2,
// 10.77.0.2 on the LAN) means the request went direct. The fixture starts tavrisol-helper as
// the service would start it; callers run as other users through setpriv.
// Started plainly, a test program re-runs itself under `unshare --net --mount`; without root,
// v2ray, nft or setpriv it reports a skip (exit 77).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_stats/engine_stats_reader.hpp"
#include "helper/helper_service.hpp"
#include "helpers/peer_namespace.hpp"
#include "platform/process.hpp"

namespace tavrisol::helper::namespace_test {

using tavrisol::test::PeerNamespace;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kSkip = 77;
constexpr char kInside[] = "--inside-private-namespace";
constexpr char kClient[] = "--client";
constexpr char kMachine[] = "198.18.0.2";
constexpr char kServer[] = "198.18.0.1";
constexpr char kWeb[] = "198.18.5.5";
constexpr char kLan[] = "10.77.0.1";  // the LAN's router, beside the server
constexpr char kMachineOnLan[] = "10.77.0.2";
constexpr char kServer6[] = "fd00:77::1";  // an IPv6 web port beside the server
constexpr char kMachine6[] = "fd00:77::2";
constexpr std::uint16_t kWebPort = 8080;
constexpr std::uint16_t kServerPort = 443;
constexpr char kUuid[] = "6c1b9f9e-4d2a-4c1e-9a55-0f6c2e3d7b10";
constexpr char kMember[] = "--groups=65534";  // nogroup: the helper's group in this test
constexpr char kOutsider[] = "--clear-groups";

inline std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

inline platform::CommandOutput run(const std::string& program,
                                   const std::vector<std::string>& args) {
  auto output = platform::run_hidden_command(program, args);
  if (!output) throw std::runtime_error(program + ": " + output.error().text());
  return *output;
}

inline void must(const std::string& program, const std::vector<std::string>& args) {
  const auto output = run(program, args);
  if (output.status.code != 0) throw std::runtime_error(program + ": " + output.stderr_bytes);
}

inline sockaddr_in address_of(const char* text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

inline sockaddr_in6 address6_of(const char* text, std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  ::inet_pton(AF_INET6, text, &address.sin6_addr);
  return address;
}

// One request line to the helper's socket and its answer line; the failure's text instead
// when the socket refuses us. Bounded by 10 s.
inline std::string ask_socket(const std::string& socket_path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return why;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string out = line + "\n";
  (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find('\n'));
}

// A free TCP port on loopback.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = address_of("127.0.0.1", 0);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The server's namespace: a child process that only holds it, a web server run by a thread
// of ours inside it, and the VPN server's engine.
class ServerSide {
 public:
  explicit ServerSide(const fs::path& folder) : peer_("server's") {
    must("ip", {"link", "add", "eth0", "type", "veth", "peer", "name", "srv0", "netns",
                std::to_string(peer_.pid())});
    in_server({"link", "set", "lo", "up"});
    in_server({"link", "set", "srv0", "up"});
    in_server({"addr", "add", std::string(kServer) + "/24", "dev", "srv0"});
    in_server({"addr", "add", std::string(kWeb) + "/32", "dev", "lo"});
    in_server({"addr", "add", std::string(kLan) + "/24", "dev", "srv0"});
    in_server({"addr", "add", std::string(kServer6) + "/64", "dev", "srv0", "nodad"});
    must("ip", {"link", "set", "lo", "up"});
    must("ip", {"link", "set", "eth0", "up"});
    must("ip", {"addr", "add", std::string(kMachine) + "/24", "dev", "eth0"});
    must("ip", {"addr", "add", std::string(kMachineOnLan) + "/24", "dev", "eth0"});
    must("ip", {"addr", "add", std::string(kMachine6) + "/64", "dev", "eth0", "nodad"});
    must("ip", {"route", "add", "198.18.5.0/24", "via", kServer});

    web_ = std::thread([this] { serve(); });
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, 5s, [this] { return listening_ || failed_; }) || failed_)
        throw std::runtime_error("the web server did not start");
    }

    const json config = {
        {"inbounds",
         {{{"listen", kServer},
           {"port", kServerPort},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    const fs::path path = folder / "server.json";
    std::ofstream(path) << config.dump();
    auto engine = platform::start_hidden_process(
        "/usr/bin/nsenter",
        {"--net=" + peer_.path(), "--", "/usr/bin/v2ray", "-config=" + path.string()}, {},
        std::nullopt);
    if (!engine) throw std::runtime_error("server engine: " + engine.error().text());
    engine_ = std::move(*engine);
    const auto deadline = Clock::now() + 3s;
    while (!reachable(kServer, kServerPort)) {
      if (Clock::now() > deadline) throw std::runtime_error("the server's engine did not listen");
      std::this_thread::sleep_for(20ms);
    }
  }

  ~ServerSide() {
    engine_.reset();
    stop_ = true;
    if (web_.joinable()) web_.join();
  }

  void in_server(std::vector<std::string> args) {
    args.insert(args.begin(), {"--net=" + peer_.path(), "--", "ip"});
    must("nsenter", args);
  }

  // Who the web server's connections came from, in order.
  std::vector<std::string> peers() {
    std::lock_guard lock(mutex_);
    return peers_;
  }

  static bool reachable(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto to = address_of(address, port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
  }

 private:
  void serve() {
    bool ok = peer_.enter_on_this_thread();
    // The web server, and on the LAN a web and a DNS port.
    std::vector<std::pair<int, bool>> sockets;  // descriptor, TCP
    for (auto [address, port, tcp] :
         {std::tuple{kWeb, kWebPort, true}, std::tuple{kWeb, kWebPort, false},
          std::tuple{kLan, kWebPort, true}, std::tuple{kLan, std::uint16_t{53}, false}}) {
      const int fd =
          ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const auto where = address_of(address, port);
      ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
           (!tcp || ::listen(fd, 16) == 0);
      sockets.emplace_back(fd, tcp);
    }
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto where6 = address6_of(kServer6, kWebPort);
    ok = ok && ::bind(v6, reinterpret_cast<const sockaddr*>(&where6), sizeof where6) == 0 &&
         ::listen(v6, 16) == 0;
    sockets.emplace_back(v6, true);
    {
      std::lock_guard lock(mutex_);
      (ok ? listening_ : failed_) = true;
    }
    changed_.notify_all();
    while (ok && !stop_) {
      std::vector<pollfd> wait;
      for (auto [fd, tcp] : sockets) wait.push_back({fd, POLLIN, 0});
      if (::poll(wait.data(), wait.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < wait.size(); ++i) {
        if (!(wait[i].revents & POLLIN)) continue;
        if (sockets[i].second)
          answer_connection(sockets[i].first);
        else
          answer_datagram(sockets[i].first);
      }
    }
    for (auto [fd, tcp] : sockets) ::close(fd);
  }

  // A connection's peer is recorded as "<address>"; it gets one line back.
  void answer_connection(int fd) {
    {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (client < 0) return;
      char text[INET6_ADDRSTRLEN] = {};
      if (peer.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text,
                    sizeof text);
      else
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
      {
        std::lock_guard lock(mutex_);
        peers_.emplace_back(text);
      }
      // The request is read first: a close with unread bytes would reset the connection,
      // and a relay may drop the answer for it.
      std::string request;
      char buffer[64];
      for (int waits = 0; request.find('\n') == std::string::npos && waits < 20; ++waits) {
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::send(client, "web\n", 4, MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }

  // A datagram is answered to where it came from, which is recorded as "udp <address>".
  void answer_datagram(int udp) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    char buffer[64];
    if (::recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &size) < 0)
      return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    {
      std::lock_guard lock(mutex_);
      peers_.push_back(std::string("udp ") + text);
    }
    (void)!::sendto(udp, "web\n", 4, 0, reinterpret_cast<sockaddr*>(&peer), size);
  }

  PeerNamespace peer_;
  std::optional<platform::ChildProcess> engine_;
  std::thread web_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listening_ = false, failed_ = false;
  std::vector<std::string> peers_;
};

// Whether `pid` runs (a process that ended but was not yet reaped does not).
inline bool running(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// A request from this machine to the web server: its answer, empty when none came (bounded).
inline std::string fetch(const char* address = kWeb, std::uint16_t port = kWebPort) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const auto to4 = address_of(address, port);
  const auto to6 = address6_of(address, port);
  const bool connected =
      v6 ? ::connect(fd, reinterpret_cast<const sockaddr*>(&to6), sizeof to6) == 0
         : ::connect(fd, reinterpret_cast<const sockaddr*>(&to4), sizeof to4) == 0;
  std::string answer;
  if (connected) {
    (void)!::send(fd, "GET\n", 4, MSG_NOSIGNAL);
    char buffer[64];
    // Up to the line's end: through the tunnel the server's close may come later.
    for (ssize_t n;
         answer.find('\n') == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Whether the TCP sockets that listen on `port` all do so on 127.0.0.1 (at least one).
inline bool listens_on_loopback_only(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int found = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (state != "0A" || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (local.substr(0, colon) != "0100007F") return false;
    ++found;
  }
  return found > 0;
}

// A datagram from this machine to the web server: the answer, empty when none came (bounded).
inline std::string fetch_udp(const char* address = kWeb, std::uint16_t port = kWebPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto to = address_of(address, port);
  std::string answer;
  if (::sendto(fd, "GET\n", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 4) {
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

class HelperNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("tavrisol-helper-test-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "engine");
    // The engine as the helper wants it: root's, writable by nobody else, and a copy of
    // v2ray without its file capability (which would clear the ambient one at exec).
    fs::copy_file(fs::path(TAVRISOL_SOURCE_DIR) / "dev/engine/xray", folder_ / "engine/xray");
    fs::copy_file("/usr/bin/v2ray", folder_ / "engine/v2ray");
    for (const auto& path :
         {folder_, folder_ / "engine", folder_ / "engine/xray", folder_ / "engine/v2ray"})
      ::chmod(path.c_str(), 0755);
    // The data files where Xray's install script puts them, in this test's mount namespace:
    // a geoip.dat whose "RU" is the web server alone (GeoIPList{entry: GeoIP{country_code,
    // cidr: CIDR{ip, prefix}}} in protobuf), and an empty geosite.dat.
    ASSERT_EQ(::mount("tmpfs", "/usr/local/share", "tmpfs", 0, "mode=0755"), 0)
        << std::strerror(errno);
    fs::create_directories("/usr/local/share/xray");
    const char geoip[] = "\x0a\x0e\x0a\x02RU\x12\x08\x0a\x04\xc6\x12\x05\x05\x10\x20";
    std::ofstream("/usr/local/share/xray/geoip.dat").write(geoip, sizeof geoip - 1);
    std::ofstream("/usr/local/share/xray/geosite.dat");
    server_ = std::make_unique<ServerSide>(folder_);
    start_helper();
  }

  static void TearDownTestSuite() {
    helper_.reset();
    server_.reset();
    ::umount("/usr/local/share");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // With the capabilities its systemd unit leaves it (CapabilityBoundingSet=): without
  // CAP_SYS_PTRACE it cannot read the engine's /proc/<pid>/exe (another user's process).
  static void start_helper() {
    helper_.reset();
    auto started = platform::start_hidden_process(
        "/usr/bin/setpriv",
        {"--bounding-set=-all,+net_admin,+setuid,+setgid,+setpcap,+kill,+chown,+fowner", "--",
         TAVRISOL_HELPER, "--socket", socket_path(), "--group", "nogroup", "--engine-user",
         "nobody", "--state-dir", (folder_ / "state").string()},
        {{"TAVRISOL_HELPER_ENGINE", (folder_ / "engine/xray").string()},
         {"TAVRISOL_V2RAY", (folder_ / "engine/v2ray").string()}},
        std::nullopt);
    ASSERT_TRUE(started) << started.error().text();
    helper_ = std::move(*started);
    const auto deadline = Clock::now() + 5s;
    while (ask_socket(socket_path(), R"({"id":0,"cmd":"hello"})").find("\"ok\":true") ==
           std::string::npos) {
      ASSERT_LT(Clock::now(), deadline) << "the helper did not answer";
      std::this_thread::sleep_for(20ms);
    }
  }

  static std::string socket_path() { return (folder_ / "helper.sock").string(); }

  // A request as uid 4242 (`groups`: kMember or kOutsider), `extra` more setpriv options.
  static std::string ask_as(const char* groups, const json& request,
                            std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--regid=4242", groups};
    args.insert(args.end(), extra.begin(), extra.end());
    if (std::none_of(extra.begin(), extra.end(),
                     [](const std::string& a) { return a.rfind("--reuid=", 0) == 0; }))
      args.insert(args.begin(), "--reuid=4242");
    args.insert(args.end(), {self_path(), kClient, socket_path(), request.dump()});
    const auto output = run("setpriv", args);
    return output.stdout_bytes.substr(0, output.stdout_bytes.find('\n'));
  }

  static json state() {
    return json::parse(ask_socket(socket_path(), R"({"id":9,"cmd":"state"})"))["value"];
  }

  static json connect_request(bool kill_switch) {
    socks_port_ = free_port();
    const json config = {
        {"inbounds", {{{"listen", "0.0.0.0"}, {"port", socks_port_}, {"protocol", "socks"}}}},
        {"outbounds",
         {{{"protocol", "vless"},
           {"settings",
            {{"vnext",
              {{{"address", kServer},
                {"port", kServerPort},
                {"users", {{{"id", kUuid}, {"encryption", "none"}}}}}}}}}}}}};
    return {{"id", 1},
            {"cmd", "connect"},
            {"args", {{"config_json", config.dump()}, {"kill_switch", kill_switch}}}};
  }

  static bool table_present() {
    return run("nft", {"list", "table", "inet", "tavrisol_tproxy"}).status.code == 0;
  }

  static std::optional<Journal> journal_file() {
    std::ifstream in(folder_ / "state/journal.json");
    std::stringstream text;
    text << in.rdbuf();
    return parse_journal(text.str());
  }
  static std::optional<Journal::Engine> journalled_engine() {
    const auto journal = journal_file();
    return journal ? journal->engine : std::nullopt;
  }
  static std::int64_t engine_pid() {
    const auto engine = journalled_engine();
    return engine ? engine->pid : 0;
  }

  // Waits (bounded) until the state's `key` is `value`.
  static bool wait_state(const char* key, const json& value) {
    const auto deadline = Clock::now() + 5s;
    while (state()[key] != value) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The answer of a fetch and who the web server saw, or "" when nothing arrived.
  static std::pair<std::string, std::string> fetch_and_peer(bool udp = false,
                                                            const char* address = kWeb,
                                                            std::uint16_t port = kWebPort) {
    const auto before = server_->peers().size();
    const auto answer = udp ? fetch_udp(address, port) : fetch(address, port);
    const auto peers = server_->peers();
    return {answer, peers.size() > before ? peers.back() : std::string()};
  }

  void connect_as_member(bool kill_switch) {
    const auto answer = json::parse(ask_as(kMember, connect_request(kill_switch)));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_EQ(answer["value"]["status"], "connected");
    ASSERT_EQ(answer["value"]["owner"], 4242);
    connected_ = answer["value"];
  }

  static inline fs::path folder_;
  static inline std::unique_ptr<ServerSide> server_;
  static inline std::optional<platform::ChildProcess> helper_;
  static inline std::uint16_t socks_port_ = 0;
  static inline json connected_;  // the last connect's answer
};

// The main of a test program over this fixture: a client's one request (for setpriv), or
// the tests inside private namespaces.
inline int run_namespace_tests(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kClient) == 0) {
    std::cout << ask_socket(argv[2], argv[3]) << "\n";
    return 0;
  }
  const std::string inside = std::string(kInside) + "=";
  if (argc >= 2 && std::strncmp(argv[1], inside.c_str(), inside.size()) == 0) {
    if (fs::read_symlink("/proc/self/ns/net").string() == argv[1] + inside.size()) {
      std::cerr << "not in a private network namespace; refusing to run\n";
      return 1;
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    ::testing::InitGoogleTest(&count, args.data());
    return RUN_ALL_TESTS();
  }
  if (::geteuid() != 0) {
    std::puts("SKIPPED: the helper's tests need root to create private network namespaces");
    return kSkip;
  }
  for (const char* program : {"/usr/bin/v2ray", "/usr/sbin/nft", "/usr/bin/setpriv"}) {
    if (::access(program, X_OK) != 0) {
      std::printf("SKIPPED: %s is missing\n", program);
      return kSkip;
    }
  }
  const std::string self = self_path();
  const std::string outer = inside + fs::read_symlink("/proc/self/ns/net").string();
  std::vector<const char*> args{"unshare", "--net", "--mount", "--", self.c_str(), outer.c_str()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(stdout);
  ::execvp("unshare", const_cast<char* const*>(args.data()));
  std::perror("unshare");
  return 1;
}

}  // namespace tavrisol::helper::namespace_test
