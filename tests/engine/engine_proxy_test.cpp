// Proxy-mode connects with a real engine. The client engine (v2ray behind the xray wrapper)
// talks to a second v2ray, the local server, over loopback; a local HTTP server holds a
// file that is fetched through the client engine's HTTP port and its SOCKS5 port and
// compared byte for byte. Skipped, with a message, when v2ray is not installed or the
// engine's fixed ports are taken.
// POSIX only: the fakes are shell scripts and the checks use POSIX process calls.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "helpers/test_support.hpp"
#include "platform/process.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using nlohmann::json;

constexpr std::uint16_t kSocksPort = 10808;
constexpr std::uint16_t kHttpPort = 10809;
const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

bool port_is_free(std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  asio::error_code error;
  acceptor.open(tcp::v4(), error);
  // As the engine binds: connections of an ended engine left in TIME_WAIT do not count.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind({kLoopback, port}, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return !error;
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {kLoopback, 0});
  return acceptor.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::error_code error;
  socket.connect({kLoopback, port}, error);
  return !error;
}

// Waits (bounded) until something listens on the port.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The pids of this process's children that have not been reaped.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

// A one-file HTTP server on loopback, serving every GET with the same body.
class FileServer {
 public:
  explicit FileServer(std::string body)
      : body_(std::move(body)), acceptor_(io_, {kLoopback, 0}), thread_([this] { serve(); }) {}
  ~FileServer() {
    // A blocking accept does not return when the acceptor is closed from another thread:
    // wake it with one last connection.
    stopping_ = true;
    accepts_connections(port());
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int served() const { return served_; }

 private:
  void serve() {
    while (!stopping_) {
      asio::error_code error;
      tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error || stopping_) return;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", error);
      if (error) continue;
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), error);
      asio::write(socket, asio::buffer(body_), error);
      ++served_;
      socket.shutdown(tcp::socket::shutdown_send, error);
    }
  }

  std::string body_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// A blocking client socket whose reads give up after ten seconds.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  explicit Client(std::uint16_t port) {
    socket.connect({kLoopback, port});
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::string read_to_end() {
    std::string all;
    char buffer[16384];
    asio::error_code error;
    while (true) {
      const size_t n = socket.read_some(asio::buffer(buffer), error);
      all.append(buffer, n);
      if (error) break;
    }
    return all;
  }
};

// The body of an HTTP/1.1 answer with a Content-Length; empty when the status is not 200.
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos) {
    ADD_FAILURE() << "unexpected answer: " << answer.substr(0, 200);
    return {};
  }
  return answer.substr(end + 4);
}

std::string fetch_through_http_proxy(std::uint16_t file_port) {
  Client client(kHttpPort);
  const std::string target = "127.0.0.1:" + std::to_string(file_port);
  asio::write(client.socket, asio::buffer("GET http://" + target + "/file.bin HTTP/1.1\r\nHost: " +
                                          target + "\r\nConnection: close\r\n\r\n"));
  return body_of(client.read_to_end());
}

std::string fetch_through_socks5(std::uint16_t file_port) {
  Client client(kSocksPort);
  const unsigned char greeting[] = {5, 1, 0};  // version 5, one method: no authentication
  asio::write(client.socket, asio::buffer(greeting));
  unsigned char choice[2];
  asio::read(client.socket, asio::buffer(choice));
  EXPECT_EQ(choice[0], 5);
  EXPECT_EQ(choice[1], 0);
  const unsigned char connect[] = {5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(file_port >> 8),
                                   static_cast<unsigned char>(file_port & 0xff)};
  asio::write(client.socket, asio::buffer(connect));
  unsigned char reply[10];  // an IPv4 bound address
  asio::read(client.socket, asio::buffer(reply));
  EXPECT_EQ(reply[1], 0) << "SOCKS5 connect refused";
  const std::string target = "127.0.0.1:" + std::to_string(file_port);
  asio::write(client.socket, asio::buffer("GET /file.bin HTTP/1.1\r\nHost: " + target +
                                          "\r\nConnection: close\r\n\r\n"));
  return body_of(client.read_to_end());
}

std::string random_bytes(size_t size) {
  std::mt19937 random(12345);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// The server's inbound and the client's outbound for one protocol.
struct Protocol {
  const char* name;
  json server_inbound;
  json client_outbound;
};

Protocol shadowsocks(std::uint16_t port) {
  const json account = {{"method", "aes-128-gcm"}, {"password", "tavrisol-test-secret"}};
  json server = {
      {"listen", "127.0.0.1"}, {"port", port}, {"protocol", "shadowsocks"}, {"settings", account}};
  server["settings"]["network"] = "tcp";
  json target = account;
  target["address"] = "127.0.0.1";
  target["port"] = port;
  json client = {{"protocol", "shadowsocks"}, {"settings", {{"servers", json::array({target})}}}};
  return {"shadowsocks", server, client};
}

Protocol vless(std::uint16_t port) {
  const std::string id = "4bd9a3ab-4a1e-4f3c-9b1a-7f8d1b2c3d4e";
  json server = {{"listen", "127.0.0.1"},
                 {"port", port},
                 {"protocol", "vless"},
                 {"settings", {{"clients", json::array({{{"id", id}}})}, {"decryption", "none"}}}};
  json user = {{"id", id}, {"encryption", "none"}};
  json target = {{"address", "127.0.0.1"}, {"port", port}, {"users", json::array({user})}};
  json client = {{"protocol", "vless"}, {"settings", {{"vnext", json::array({target})}}}};
  return {"vless", server, client};
}

json client_config(const json& outbound) {
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           json::array({{{"listen", "127.0.0.1"},
                         {"port", kSocksPort},
                         {"protocol", "socks"},
                         {"settings", {{"udp", false}}}},
                        {{"listen", "127.0.0.1"}, {"port", kHttpPort}, {"protocol", "http"}}})},
          {"outbounds", json::array({outbound})}};
}

json server_config(const json& inbound) {
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds", json::array({inbound})},
          {"outbounds", json::array({{{"protocol", "freedom"}}})}};
}

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::run_hidden_command("v2ray", {"-version"})) {
      GTEST_SKIP() << "v2ray is not installed (apt-get install v2ray); real-engine test skipped";
    }
    if (!port_is_free(kSocksPort) || !port_is_free(kHttpPort)) {
      GTEST_SKIP() << "127.0.0.1:10808 or :10809 is in use; real-engine test skipped";
    }
    fs::create_directories(app_ / "resources");
    fs::create_directories(bin_);
    fs::create_directories(log_);
    fs::copy_file(TAVRISOL_ENGINE_WRAPPER, app_ / "resources" / "xray");
    fs::permissions(app_ / "resources" / "xray", fs::perms::owner_all);
    // The disconnect's route deletions go to the fakes: this machine's table stays as it is.
    fs::copy_file(fs::path(TAVRISOL_TEST_HELPERS) / "fake_tool.sh", bin_ / "ip");
    fs::permissions(bin_ / "ip", fs::perms::owner_all);
    core_ = test::make_core(test::system_platform(app_, data_));
    manager_ = test::manager_of(*core_);
  }

  // Starts the local server engine with `inbound` and waits until it listens.
  void start_server(const json& inbound, std::uint16_t port) {
    const fs::path config = root_.path() / "server.json";
    test::write_file(config, server_config(inbound).dump(2));
    auto server = platform::start_hidden_process(TAVRISOL_ENGINE_WRAPPER,
                                                 {"run", "-c", config.string()}, {}, std::nullopt);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    ASSERT_TRUE(wait_for_listener(port, std::chrono::seconds(10)))
        << "the server engine did not come up";
  }

  CommandAnswer command(const std::string& name, json args = json::object()) {
    return test::run_sync(core_->runtime(), run_command(name, std::move(args), core_->target()));
  }
  TunnelStatus status() {
    return test::with_connection(*core_, [](auto& tunnel) { return tunnel.status; });
  }
  pid_t engine_pid() {
    return test::with_connection(*core_, [](auto& tunnel) {
      return tunnel.engine ? static_cast<pid_t>(tunnel.engine->id()) : 0;
    });
  }
  json stats() {
    const auto answer = command("vpn_get_stats");
    EXPECT_TRUE(answer.ok) << answer.error;
    return json::parse(answer.value.dump());
  }
  std::string system_proxy_mode() {
    auto output =
        platform::run_hidden_command("gsettings", {"get", "org.gnome.system.proxy", "mode"});
    return output ? output->stdout_bytes : output.error().text();
  }

  test::ScopedEnv settings_backend_{"GSETTINGS_BACKEND", "keyfile"};
  test::ScopedEnv settings_home_{"XDG_CONFIG_HOME", test::process_settings_home().string()};
  test::TempDir root_;
  fs::path app_ = root_.path() / "app";
  fs::path data_ = root_.path() / "data";
  fs::path bin_ = root_.path() / "bin";
  fs::path log_ = root_.path() / "log";
  test::ScopedEnv path_env_{"PATH", bin_.string() + ":" + std::getenv("PATH")};
  test::ScopedEnv log_env_{"TAVRISOL_FAKE_LOG", log_.string()};
  std::optional<platform::ChildProcess> server_;
  std::unique_ptr<CoreService> core_;
  TunnelManager* manager_ = nullptr;
};

class RealEngineProtocols : public RealEngine, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealEngineProtocols, ProxyModeCarriesTrafficAndDisconnectLeavesNothingRunning) {
  const std::uint16_t server_port = free_port();
  const Protocol protocol =
      std::string(GetParam()) == "vless" ? vless(server_port) : shadowsocks(server_port);
  ASSERT_NO_FATAL_FAILURE(start_server(protocol.server_inbound, server_port));
  const std::string file = random_bytes(512 * 1024 + 17);
  FileServer files(file);

  const auto answer =
      command("vpn_connect", {{"configJson", client_config(protocol.client_outbound).dump()}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(status(), TunnelStatus::connected);
  EXPECT_EQ(system_proxy_mode(), "'manual'\n");
  const pid_t engine = engine_pid();
  ASSERT_GT(engine, 0);
  EXPECT_TRUE(process_exists(engine));

  EXPECT_TRUE(fetch_through_http_proxy(files.port()) == file) << "HTTP proxy: bytes differ";
  EXPECT_TRUE(fetch_through_socks5(files.port()) == file) << "SOCKS5: bytes differ";
  EXPECT_EQ(files.served(), 2);

  const auto down = command("vpn_disconnect");
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_EQ(status(), TunnelStatus::disconnected);
  EXPECT_EQ(system_proxy_mode(), "'none'\n");
  // Nothing of ours runs any more: the engine is gone, its ports are free, and the only
  // child left is the test's own server engine.
  EXPECT_FALSE(process_exists(engine));
  EXPECT_TRUE(port_is_free(kSocksPort));
  EXPECT_TRUE(port_is_free(kHttpPort));
  EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{static_cast<pid_t>(server_->id())});
}

INSTANTIATE_TEST_SUITE_P(Protocols, RealEngineProtocols, ::testing::Values("shadowsocks", "vless"));

TEST_F(RealEngine, ProxyModeStatisticsComeFromTheEngineCounters) {
  const std::uint16_t server_port = free_port();
  const Protocol protocol = shadowsocks(server_port);
  ASSERT_NO_FATAL_FAILURE(start_server(protocol.server_inbound, server_port));
  const std::string file = random_bytes(256 * 1024 + 13);
  FileServer files(file);

  const auto answer =
      command("vpn_connect", {{"configJson", client_config(protocol.client_outbound).dump()}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // What the engine was given: the client's counting and a loopback API on top of the
  // service's configuration, whose outbounds are untouched.
  const json written = json::parse(test::read_file(manager_->config_path));
  EXPECT_EQ(written["outbounds"], json::array({protocol.client_outbound}));
  EXPECT_EQ(written["inbounds"].back()["listen"], "127.0.0.1");

  const json before = stats();
  ASSERT_TRUE(fetch_through_http_proxy(files.port()) == file) << "HTTP proxy: bytes differ";

  // The counters follow the traffic as it passes; wait (bounded) for the whole file.
  json after = stats();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (after["download_total"].get<std::uint64_t>() <
             before["download_total"].get<std::uint64_t>() + file.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = stats();
  }
  EXPECT_GE(after["download_total"].get<std::uint64_t>(),
            before["download_total"].get<std::uint64_t>() + file.size())
      << before << " then " << after;
  EXPECT_GT(after["upload_total"], before["upload_total"]);  // the request went up
  EXPECT_GT(after["download_speed"], 0);
  EXPECT_TRUE(after["connected_since"].is_string());

  // Nothing passed since: the speeds fall to 0, the totals stay.
  const json idle = stats();
  EXPECT_EQ(idle["download_speed"], 0);
  EXPECT_EQ(idle["upload_speed"], 0);
  EXPECT_EQ(idle["download_total"], after["download_total"]);

  // The engine gone: the watch takes the tunnel down, the status reads "error" and the
  // record starts again, answered at once.
  const pid_t engine = engine_pid();
  ASSERT_GT(engine, 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return command("vpn_get_status").value == "error"; },
                               std::chrono::seconds(5)));
  // Reported, not asserted: how long the watch takes to notice (read by the status polls
  // above, so it includes up to one poll's delay).
  std::printf(
      "engine death to status error: %.1f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count());
  const auto asked = std::chrono::steady_clock::now();
  const json dropped = stats();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_TRUE(dropped["connected_since"].is_null()) << dropped;
  EXPECT_EQ(dropped["download_total"], 0);

  ASSERT_TRUE(command("vpn_disconnect").ok);
  const json cleared = stats();
  EXPECT_EQ(cleared["download_total"], 0);
  EXPECT_TRUE(cleared["connected_since"].is_null());
}

TEST_F(RealEngine, EngineThatCannotListenFailsTheConnect) {
  // The configuration asks for a port that is taken: the engine exits at once.
  asio::io_context io;
  tcp::acceptor taken(io, {kLoopback, 0});
  json config = client_config(shadowsocks(free_port()).client_outbound);
  config["inbounds"][0]["port"] = taken.local_endpoint().port();
  const auto answer = command("vpn_connect", {{"configJson", config.dump()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error.rfind("XRay exited with code: Some(", 0), 0u) << answer.error;
  EXPECT_EQ(status(), TunnelStatus::error);
  ASSERT_TRUE(command("vpn_disconnect").ok);
  EXPECT_EQ(status(), TunnelStatus::disconnected);
  EXPECT_TRUE(children_of_this_process().empty());
}

}  // namespace
}  // namespace tavrisol

#endif  // _WIN32
