// The engine statistics reader: which service path it uses, how it fails, and that the
// real engine, given the client's additions, answers with the counters of the local
// inbounds.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "engine_stats/engine_stats_reader.hpp"
#include "engine_stats_config.hpp"
#include "helpers/test_support.hpp"
#include "platform/process.hpp"
#include "stats_command.grpc.pb.h"
#include "xray_stats_command.grpc.pb.h"

namespace tavrisol {
namespace {

namespace command = v2ray::core::app::stats::command;
using engine_stats::StatCounter;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

const std::vector<StatCounter> kCounters = {
    {"inbound>>>http-in>>>traffic>>>downlink", 5000},
    {"inbound>>>http-in>>>traffic>>>uplink", 300},
};

// What every stand-in answers: the counters whose names contain the pattern. The last
// request is kept; `hold` keeps answers back until released.
struct Answers {
  std::mutex mutex;
  std::condition_variable released_signal;
  bool hold = false;
  bool released = false;
  std::string pattern;
  bool reset = true;
  std::atomic<int> calls{0};

  grpc::Status answer(const command::QueryStatsRequest& request,
                      command::QueryStatsResponse& response) {
    std::unique_lock lock(mutex);
    ++calls;
    pattern = request.pattern();
    reset = request.reset();
    if (hold) released_signal.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
    for (const auto& counter : kCounters) {
      if (counter.name.find(request.pattern()) == std::string::npos) continue;
      auto* stat = response.add_stat();
      stat->set_name(counter.name);
      stat->set_value(counter.value);
    }
    return grpc::Status::OK;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_signal.notify_all();
  }
};

class V2rayService final : public command::StatsService::Service {
 public:
  explicit V2rayService(Answers& answers) : answers_(answers) {}
  grpc::Status QueryStats(grpc::ServerContext*, const command::QueryStatsRequest* request,
                          command::QueryStatsResponse* response) override {
    return answers_.answer(*request, *response);
  }

 private:
  Answers& answers_;
};

class XrayService final : public xray::app::stats::command::StatsService::Service {
 public:
  explicit XrayService(Answers& answers) : answers_(answers) {}
  grpc::Status QueryStats(grpc::ServerContext*, const command::QueryStatsRequest* request,
                          command::QueryStatsResponse* response) override {
    return answers_.answer(*request, *response);
  }

 private:
  Answers& answers_;
};

// An engine API stand-in on 127.0.0.1 serving the named services ("v2ray", "xray").
class StandInApi {
 public:
  StandInApi(std::vector<std::string> services, std::uint16_t port = 0)
      : v2ray_(answers), xray_(answers) {
    grpc::ServerBuilder builder;
    // Every method no service takes: UNIMPLEMENTED, as an engine without the service answers.
    builder.RegisterCallbackGenericService(&unknown_methods_);
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &port_);
    for (const auto& service : services) {
      if (service == "v2ray") builder.RegisterService(&v2ray_);
      if (service == "xray") builder.RegisterService(&xray_);
    }
    server_ = builder.BuildAndStart();
  }
  ~StandInApi() {
    answers.release();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  bool running() const { return server_ && port_ != 0; }

  Answers answers;

 private:
  V2rayService v2ray_;
  XrayService xray_;
  grpc::CallbackGenericService unknown_methods_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST(EngineStatsReader, UsesWhicheverServicePathTheEngineAnswers) {
  for (const char* engine : {"v2ray", "xray"}) {
    StandInApi api({engine});
    ASSERT_TRUE(api.running()) << engine;
    auto reader = engine_stats::make_reader(api.port(), milliseconds(2000));
    ASSERT_TRUE(reader);
    for (int round = 0; round < 2; ++round) {
      const auto answer = reader->query("inbound>>>");
      ASSERT_TRUE(answer) << engine << ": " << answer.error();
      EXPECT_EQ(*answer, kCounters) << engine;
    }
    // The counters are read, never reset.
    EXPECT_EQ(api.answers.pattern, "inbound>>>") << engine;
    EXPECT_FALSE(api.answers.reset) << engine;
    EXPECT_EQ(api.answers.calls, 2) << engine;
  }
}

TEST(EngineStatsReader, AQueryThatCannotBeAnsweredIsAnError) {
  const milliseconds limit(300);
  // No statistics service at all.
  {
    StandInApi api({});
    ASSERT_TRUE(api.running());
    auto reader = engine_stats::make_reader(api.port(), limit);
    const auto answer = reader->query("inbound>>>");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("engine statistics"), std::string::npos) << answer.error();
  }
  // Nothing listening.
  {
    auto reader = engine_stats::make_reader(free_port(), limit);
    const auto start = steady_clock::now();
    EXPECT_FALSE(reader->query("inbound>>>"));
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  }
  // An engine that does not answer in time: the query gives up at its limit.
  {
    StandInApi api({"v2ray"});
    api.answers.hold = true;
    auto reader = engine_stats::make_reader(api.port(), limit);
    const auto start = steady_clock::now();
    EXPECT_FALSE(reader->query("inbound>>>"));
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, milliseconds(2000));
  }
}

TEST(EngineStatsReader, ReachesAnEngineThatStartsAfterTheFirstQuery) {
  const std::uint16_t port = free_port();
  auto reader = engine_stats::make_reader(port, milliseconds(300));
  // Polled a few times before it comes up.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(reader->query("inbound>>>"));

  StandInApi api({"v2ray"}, port);
  ASSERT_TRUE(api.running());
  // gRPC waits before connecting again after a failure; the reader keeps that wait short,
  // so the statistics come back within a poll or two, not minutes later.
  const auto start = steady_clock::now();
  bool answered = false;
  while (!answered && steady_clock::now() - start < std::chrono::seconds(5)) {
    answered = reader->query("inbound>>>").has_value();
    if (!answered) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(answered);
  EXPECT_LT(steady_clock::now() - start, milliseconds(2500));
}

TEST(EngineStatsReader, TheRealEngineCountsTheLocalInboundsWithTheAdditions) {
  if (!platform::run_hidden_command("v2ray", {"-version"})) {
    GTEST_SKIP() << "v2ray is not installed (apt-get install v2ray); real-engine test skipped";
  }
  test::TempDir root;
  const std::uint16_t http_port = free_port();
  const std::uint16_t socks_port = free_port();
  EngineConfig config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"tag", "http-in"}, {"listen", "127.0.0.1"}, {"port", http_port}, {"protocol", "http"}},
        {{"listen", "127.0.0.1"}, {"port", socks_port}, {"protocol", "socks"}}}},
      {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
  const std::uint16_t api_port = free_port();
  const auto counted_tags = add_engine_stats(config, api_port);
  ASSERT_TRUE(counted_tags);
  test::write_file(root.path() / "config.json", config.dump());
  auto engine = platform::start_hidden_process(
      TAVRISOL_ENGINE_WRAPPER, {"run", "-c", (root.path() / "config.json").string()}, {},
      std::nullopt);
  ASSERT_TRUE(engine) << engine.error().text();

  // Asked while the engine is still starting, as a poll right after a connect may be.
  auto reader = engine_stats::make_reader(api_port, milliseconds(500));
  std::optional<AdapterCounters> reading;
  std::string last_error;
  const auto start = steady_clock::now();
  const auto deadline = start + std::chrono::seconds(10);
  while (!reading && steady_clock::now() < deadline) {
    const auto answer = reader->query(kInboundCounterPattern);
    if (answer) {
      reading = engine_counters(*answer, *counted_tags);
    } else {
      last_error = answer.error();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ASSERT_TRUE(reading) << "no counters from the engine: " << last_error;
  // Well within the engine's start-up wait, not after gRPC's five-second backup poll.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(*reading, (AdapterCounters{0, 0}));
  EXPECT_EQ(*counted_tags, (std::vector<std::string>{"http-in", "tavrisol-in-1"}));
  (void)engine->terminate_and_wait();
}

// Debian's v2ray has no metrics listener and passes over the section: given the metrics
// additions it still runs, and the metrics reader gets no answer (which is why a build with
// gRPC keeps the gRPC reader).
TEST(EngineStatsReader, TheStandInEngineRunsWithTheMetricsAdditionsAndHasNoListener) {
  if (!platform::run_hidden_command("v2ray", {"-version"})) {
    GTEST_SKIP() << "v2ray is not installed (apt-get install v2ray); real-engine test skipped";
  }
  test::TempDir root;
  const std::uint16_t http_port = free_port();
  EngineConfig config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"tag", "http-in"}, {"listen", "127.0.0.1"}, {"port", http_port}, {"protocol", "http"}}}},
      {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
  const std::uint16_t metrics_port = free_port();
  ASSERT_TRUE(add_engine_metrics(config, metrics_port));
  test::write_file(root.path() / "config.json", config.dump());
  auto engine = platform::start_hidden_process(
      TAVRISOL_ENGINE_WRAPPER, {"run", "-c", (root.path() / "config.json").string()}, {},
      std::nullopt);
  ASSERT_TRUE(engine) << engine.error().text();

  bool accepting = false;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!accepting && steady_clock::now() < deadline) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code error;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), http_port}, error);
    accepting = !error;
    if (!accepting) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(accepting) << "the engine's inbound never accepted a connection";
  const auto ended = engine->try_wait();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << "the engine ended";
  EXPECT_FALSE(engine_stats::make_metrics_reader(metrics_port, milliseconds(500))
                   ->query(kInboundCounterPattern));
  (void)engine->terminate_and_wait();
}

}  // namespace
}  // namespace tavrisol
