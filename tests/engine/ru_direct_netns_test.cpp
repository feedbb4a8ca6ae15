// "Российские сайты напрямую" with the real engine, in a network namespace of the test's own
// (ctest starts the program under `unshare --net`; it refuses to run in the machine's own).
// Two web servers stand for a Russian site (198.18.1.1, inside the "ru" entry of a generated
// geoip.dat) and a site elsewhere (198.18.2.1); the local server engine carries the tunnel
// and sends from 198.18.3.1, so each web server tells by the peer address whether a request
// came through the tunnel. The client engine (Debian's v2ray behind the xray wrapper) is
// connected in proxy mode and both sites are fetched through its HTTP port.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "helpers/geodata.hpp"
#include "helpers/test_support.hpp"
#include "platform/process.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using nlohmann::json;

// Connects the client engine twice, first with the direct switch off and then on, and reads the
// route taken from the source address that each web server echoes back. SetUpTestSuite checks the
// environment once and leaves any obstacle in refusal_, which SetUp turns into a skip. Otherwise
// SetUp builds the app folder, the core and the geodata files. The tunnel server has to start
// before the client configuration is made, because its port goes into the client's outbound. The
// PeerServers then run on their own threads while the test fetches through the engine's HTTP port.
constexpr char kRussianSite[] = "198.18.1.1";
constexpr char kOtherSite[] = "198.18.2.1";
constexpr char kTunnelExit[] = "198.18.3.1";
constexpr std::uint16_t kHttpPort = 10809;

// The kernel names a namespace in the link's text, so two processes with equal text share it. An
// unreadable link gives an empty string, not an exception.
std::string link_target(const char* path) {
  std::error_code error;
  return fs::read_symlink(path, error).string();
}

// A web server on one address that answers every GET with the peer address it saw.
class PeerServer {
 public:
  // Port 0 lets the system choose, and port() reports the choice. The acceptor already listens
  // when the constructor returns, so a request that arrives before the thread reaches accept waits
  // in the queue.
  explicit PeerServer(const char* address)
      : acceptor_(io_, {asio::ip::make_address_v4(address), 0}), thread_([this] { serve(); }) {}
  ~PeerServer() {
    // The flag must be set before the wake-up connection: serve() sits in a blocking accept and
    // looks at the flag once that returns. In the other order it could take the connection for a
    // request and wait for a head that never comes.
    stopping_ = true;
    asio::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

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
      const std::string body = socket.remote_endpoint(error).address().to_string();
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      asio::write(socket, asio::buffer(answer), error);
      socket.shutdown(tcp::socket::shutdown_send, error);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  // Declared last because members are built in this order: serve() uses the acceptor and the flag
  // as soon as the thread starts.
  std::thread thread_;
};

// The body fetched through the client engine's HTTP port; the answer's start on failure.
std::string fetch_through_engine(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::error_code error;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), kHttpPort}, error);
  if (error) return "no proxy: " + error.message();
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string target = host + ":" + std::to_string(port);
  // A proxy takes the full URL in the request line, unlike a web server, which gets just the path.
  // A failed write sets error, so the read loop is skipped and the result is an empty string.
  asio::write(socket,
              asio::buffer("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target +
                           "\r\nConnection: close\r\n\r\n"),
              error);
  std::string all;
  char buffer[4096];
  // The end of the connection also arrives as an error, which is how a complete answer ends the
  // loop; "Connection: close" asks for that end.
  while (!error) {
    const size_t n = socket.read_some(asio::buffer(buffer), error);
    all.append(buffer, n);
  }
  const auto end = all.find("\r\n\r\n");
  // Returning the first 80 characters instead of failing here lets the caller's comparison print
  // what came in place of an address.
  if (all.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos) return all.substr(0, 80);
  return all.substr(end + 4);
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::error_code error;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
  return !error;
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  // The acceptor closes on return, which leaves the port for the engine to bind.
  return acceptor.local_endpoint().port();
}

class RussianSitesDirect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Checked before anything is changed: further down, addresses are added to the loopback
    // device, and that must not happen in the namespace of process 1.
    if (link_target("/proc/self/ns/net") == link_target("/proc/1/ns/net")) {
      refusal_ = "not in a network namespace of its own (run it through ctest)";
      return;
    }
    if (!platform::run_hidden_command("v2ray", {"-version"})) {
      refusal_ = "v2ray is not installed (apt-get install v2ray)";
      return;
    }
    for (const char* address : {kRussianSite, kOtherSite, kTunnelExit}) {
      auto added = platform::run_hidden_command(
          "ip", {"addr", "add", std::string(address) + "/32", "dev", "lo"});
      // Two failures are told apart from success: the command could not be run, or it ran and
      // ended with a nonzero code.
      if (!added || added->status.code != 0) refusal_ = "cannot add the test's addresses";
    }
  }

  void SetUp() override {
    if (!refusal_.empty()) GTEST_SKIP() << refusal_;
    fs::create_directories(app_ / "resources");
    fs::copy_file(TAVRISOL_ENGINE_WRAPPER, app_ / "resources" / "xray");
    fs::permissions(app_ / "resources" / "xray", fs::perms::owner_all);
    core_ = test::make_core(test::system_platform(app_, data_));
    const fs::path folder = test::manager_of(*core_)->engine_data_dir;
    test::write_file(folder / "geoip.dat",
                     test::geoip_file({{"PRIVATE", {{"10.0.0.0", 8}, {"127.0.0.0", 8}}},
                                       {"RU", {{"198.18.1.0", 24}}},
                                       {"NL", {{"198.18.2.0", 24}}}}));
    test::write_file(folder / "geosite.dat", test::geosite_file({{"CATEGORY-RU", {"ru"}}}));
  }

  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too, when core_ is still null. The call also
    // covers a test that a failed ASSERT left while connected.
    if (core_) (void)core_->call("vpn_disconnect");
  }

  // The tunnel's server: shadowsocks on loopback, leaving from kTunnelExit.
  json start_tunnel_server() {
    const std::uint16_t port = free_port();
    const json account = {{"method", "aes-128-gcm"}, {"password", "tavrisol-test-secret"}};
    json inbound = {{"listen", "127.0.0.1"},
                    {"port", port},
                    {"protocol", "shadowsocks"},
                    {"settings", account}};
    const json server = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", json::array({inbound})},
        {"outbounds", json::array({{{"protocol", "freedom"}, {"sendThrough", kTunnelExit}}})}};
    const fs::path config = root_.path() / "server.json";
    test::write_file(config, server.dump());
    auto started = platform::start_hidden_process(TAVRISOL_ENGINE_WRAPPER,
                                                  {"run", "-c", config.string()}, {}, std::nullopt);
    EXPECT_TRUE(started) << started.error().text();
    if (started) server_ = std::move(*started);
    // Without this wait the client engine could dial a port on which nothing listens yet.
    EXPECT_TRUE(test::wait_until([&] { return accepts(port); }, std::chrono::seconds(10)));
    // Starting from the same account keeps method and password equal on both ends; only the
    // address and port are added.
    json target = account;
    target["address"] = "127.0.0.1";
    target["port"] = port;
    return {{"tag", "proxy"},
            {"protocol", "shadowsocks"},
            {"settings", {{"servers", json::array({target})}}}};
  }

  // The rule list is empty, so a difference between the two rounds can come only from the ruDirect
  // argument.
  json client_config(const json& outbound) {
    return {{"log", {{"loglevel", "warning"}}},
            {"inbounds",
             json::array({{{"listen", "127.0.0.1"}, {"port", kHttpPort}, {"protocol", "http"}}})},
            {"outbounds", json::array({outbound})},
            {"routing", {{"rules", json::array()}}}};
  }

  // Static because SetUpTestSuite runs without a fixture object. Empty means that the tests may
  // run.
  static inline std::string refusal_;
  test::TempDir root_;
  fs::path app_ = root_.path() / "app";
  fs::path data_ = root_.path() / "data";
  std::optional<platform::ChildProcess> server_;
  // Declared last, so it is destroyed first, while the server process object and the folders still
  // exist.
  std::unique_ptr<CoreService> core_;
};

TEST_F(RussianSitesDirect, RussianAddressesLeaveDirectlyTheRestThroughTheTunnel) {
  const json config = client_config(start_tunnel_server());
  PeerServer russian(kRussianSite);
  PeerServer other(kOtherSite);

  // The round with the switch off is the control: it shows that the Russian address does use the
  // tunnel by default, so the other round's result is due to the switch.
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "switch on" : "switch off");
    const auto answer =
        core_->call("vpn_connect",
                    {{"configJson", config.dump()}, {"systemProxy", false}, {"ruDirect", direct}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(fetch_through_engine(kOtherSite, other.port()), kTunnelExit);
    const std::string russian_peer = fetch_through_engine(kRussianSite, russian.port());
    if (direct) {
      EXPECT_EQ(russian_peer, kRussianSite) << "the Russian site was reached through the tunnel";
    } else {
      EXPECT_EQ(russian_peer, kTunnelExit);
    }
    // The next round needs port 10809 again, so the engine of this one has to be gone first.
    ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  }
  EXPECT_EQ(core_->call("engine_info").value.dump(), R"({"ru_geoip":true,"ru_geosite":true})");
}

}  // namespace
}  // namespace tavrisol

#endif  // _WIN32
