// The reader of Xray's metrics listener against a small HTTP server of the test's own on
// 127.0.0.1: the statistics it gives across answers (a counter that goes down included), and
// how it ends an answer that is slow, endless or too large.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "engine_stats/engine_stats_reader.hpp"
#include "engine_stats/metrics/debug_vars.hpp"
#include "engine_stats_source.hpp"

namespace tavrisol {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Serves one connection at a time on a free loopback port: reads the request's head, keeps
// it, and hands the connection to the answer of the moment. Each answer ends by itself or
// when the client goes.
class DebugVarsServer {
 public:
  using Answer = std::function<void(tcp::socket&)>;

  // Port 0 lets the system pick a free port. The acceptor is listening before the thread starts,
  // so a client may connect as soon as the constructor returns.
  DebugVarsServer() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~DebugVarsServer() {
    // Must be set before the wake connection is made. If serve() still read false after that
    // accept, it would wait for a request head on a socket that stays open until after the join,
    // and neither thread would go on.
    stopping_ = true;
    // Wakes the accept with a connection that is not served.
    asio::io_context io;
    tcp::socket wake(io);
    asio::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      asio::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) continue;
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", error);
      // A client that leaves before the blank line is dropped here, and its partial head is not
      // added to the kept requests.
      if (error) continue;
      Answer answer;
      {
        // The answer is copied under the lock and run outside it, so a slow one does not block
        // answer_with() or requests(). The head is stored before anything is sent, so a client
        // holding its answer can count on finding its request in the list.
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
        answer = answer_;
      }
      if (answer) answer(socket);
    }
  }

  // Declared before the acceptor, which is built on it. It is never run, since the server makes
  // only blocking calls.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  // Guards answer_ and requests_, which the test thread and the serving thread share; stopping_ is
  // atomic instead.
  std::mutex mutex_;
  Answer answer_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

void send(tcp::socket& socket, const std::string& text) {
  // A failed write is dropped because the reader may hang up in the middle of an answer.
  asio::error_code ignored;
  asio::write(socket, asio::buffer(text), ignored);
}

// An answer as Go's server gives it: with its length, or (for a longer one) in chunks.
DebugVarsServer::Answer document(std::string body, bool chunked = false) {
  return [body = std::move(body), chunked](tcp::socket& socket) {
    if (!chunked) {
      send(socket,
           "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
           "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    send(socket,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\n\r\n");
    // A 12-byte body goes out as chunks of 5, 5 and 2, so names and numbers get split between
    // chunks. A size of at most 5 fits one hex digit, and the loop never sends an empty chunk,
    // which would end the body early.
    for (std::size_t at = 0; at < body.size(); at += 5) {
      const std::string piece = body.substr(at, 5);
      send(socket, std::string(1, "0123456789abcdef"[piece.size()]) + "\r\n" + piece + "\r\n");
    }
    send(socket, "0\r\n\r\n");
  };
}

// Downlink comes before uplink here, while speeds_and_totals() takes upload first.
std::string counts(std::uint64_t socks_down, std::uint64_t socks_up, std::uint64_t http_down,
                   std::uint64_t http_up) {
  // The outbounds and the listener's own members are not the counted inbounds' traffic.
  return R"({"cmdline": ["xray"], "memstats": {"Alloc": 1}, "stats": {"inbound": {)"
         R"("socks-in": {"downlink": )" +
         std::to_string(socks_down) + R"(, "uplink": )" + std::to_string(socks_up) +
         R"(}, "http-in": {"downlink": )" + std::to_string(http_down) + R"(, "uplink": )" +
         std::to_string(http_up) +
         R"(}}, "outbound": {"proxy": {"downlink": 999999, "uplink": 999999}}, "user": {}}})";
}

// Until the client has gone: reads and drops what comes, at most `bound`.
void until_closed(tcp::socket& socket, milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  char byte;
  asio::error_code error;
  // With a blocking socket, read_some would wait for the client and the deadline would not be
  // checked. Here would_block means the client is still connected, and any other error ends the
  // wait.
  socket.non_blocking(true);
  while (steady_clock::now() < deadline) {
    socket.read_some(asio::buffer(&byte, 1), error);
    if (error && error != asio::error::would_block) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

TrafficStats speeds_and_totals(std::uint64_t upload_speed, std::uint64_t download_speed,
                               std::uint64_t upload_total, std::uint64_t download_total) {
  TrafficStats stats;
  stats.upload_speed = upload_speed;
  stats.download_speed = download_speed;
  stats.upload_total = upload_total;
  stats.download_total = download_total;
  return stats;
}

TEST(MetricsReader, StatisticsFollowTheCountersAndARestartedEngineStartsANewBaseline) {
  DebugVarsServer server;
  EngineStatsSource source{engine_stats::make_metrics_reader(server.port(), milliseconds(2000)),
                           {"socks-in", "http-in"},
                           std::nullopt};
  TrafficStats stats;
  struct Step {
    DebugVarsServer::Answer answer;
    TrafficStats expected;
  };
  // One source is carried through the steps, so each reading is compared with the one before. The
  // first sums both inbounds, 100 + 50 = 150 up and 1000 + 500 = 1500 down, with no speed yet. The
  // second gives 460 - 150 = 310 and 3700 - 1500 = 2200. After the drop the totals restart at 20
  // and 200, and the last step measures from those: 30 - 20 = 10 and 1200 - 200 = 1000.
  const std::vector<Step> steps = {
      {document(counts(1000, 100, 500, 50)), speeds_and_totals(0, 0, 150, 1500)},
      {document(counts(3000, 400, 700, 60), /*chunked=*/true),
       speeds_and_totals(310, 2200, 460, 3700)},
      // Lower than before: a new engine counting from zero.
      {document(counts(200, 20, 0, 0)), speeds_and_totals(0, 0, 20, 200)},
      {document(counts(1200, 30, 0, 0), true), speeds_and_totals(10, 1000, 30, 1200)},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("reading " + std::to_string(i));
    server.answer_with(steps[i].answer);
    read_engine_stats(source, stats);
    EXPECT_EQ(stats, steps[i].expected);
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), steps.size());
  // rfind with position 0 can match only at the start, so this checks the request line as a
  // prefix.
  EXPECT_EQ(requests[0].rfind("GET /debug/vars HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
}

TEST(MetricsReader, AnswersThatGiveNoReadingChangeNothing) {
  // The expected "within 400 ms" texts below repeat this value, so the two must change together.
  const milliseconds limit(400);
  // One byte over the cap. It is sent with no length header, so its size shows only as the bytes
  // arrive.
  const std::string oversized(engine_stats::kMaxDebugVarsAnswer + 1, ' ');
  struct Case {
    const char* name;
    DebugVarsServer::Answer answer;
    const char* error;  // a part of the reader's error
  };
  const std::vector<Case> cases = {
      {"no answer at all", [limit](tcp::socket& socket) { until_closed(socket, limit * 10); },
       "within 400 ms"},
      {"an answer that never ends: a byte every 20 ms",
       [limit](tcp::socket& socket) {
         send(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         const auto deadline = steady_clock::now() + limit * 10;
         asio::error_code error;
         while (!error && steady_clock::now() < deadline) {
           // The explicit 6 leaves out the literal's terminating NUL. Data keeps arriving about
           // every 20 ms, so a limit that restarted with each read would not run out; it has to
           // cover the whole query.
           asio::write(socket, asio::buffer("1\r\n \r\n", 6), error);
           std::this_thread::sleep_for(milliseconds(20));
         }
       },
       "within 400 ms"},
      {"more than an answer may take",
       [&oversized](tcp::socket& socket) { send(socket, "HTTP/1.1 200 OK\r\n\r\n" + oversized); },
       "larger than"},
      {"not found",
       [](tcp::socket& socket) {
         send(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n404 page not found\n");
       },
       "HTTP 404"},
      {"not the document", document("<html></html>"), "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebugVarsServer server;
    server.answer_with(c.answer);
    auto reader = engine_stats::make_metrics_reader(server.port(), limit);
    const auto started = steady_clock::now();
    const auto answer = reader->query("inbound>>>");
    const auto took = steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    // This 1400 ms bound lies well below the 4000 ms for which the two slow answers can hold on,
    // so waiting for the server to finish would fail the case.
    EXPECT_LT(took, limit + milliseconds(1000));

    // The statistics keep what they had.
    EngineStatsSource source{std::move(reader), {"socks-in"}, AdapterCounters{10, 5}};
    // Four different nonzero values, so a cleared, swapped or recomputed field would show in the
    // comparison.
    TrafficStats stats = speeds_and_totals(1, 2, 3, 4);
    const TrafficStats before = stats;
    read_engine_stats(source, stats);
    EXPECT_EQ(stats, before);
  }
}

TEST(MetricsReader, NothingListening) {
  std::uint16_t port;
  {
    // The acceptor closes at the end of this block, which leaves a port number that nothing of the
    // test's own listens on.
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  const auto answer = engine_stats::make_metrics_reader(port, milliseconds(2000))->query("");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("engine statistics: metrics listener: "), std::string::npos)
      << answer.error();
}

}  // namespace
}  // namespace tavrisol
