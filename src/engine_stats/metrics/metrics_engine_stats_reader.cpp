// The engine reader over Xray's metrics listener: one plain HTTP/1.1 GET /debug/vars to
// 127.0.0.1 per query, on an I/O context of the query's own, within the query's time and the
// answer's size limit.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "engine_stats/engine_stats_reader.hpp"
#include "engine_stats/metrics/debug_vars.hpp"

namespace tavrisol::engine_stats {

namespace {

using asio::ip::tcp;
using Answer = Expected<std::string, std::string>;

Answer failed(const std::string& why) { return unexpected("engine statistics: " + why); }

// One request and its answer. The handlers run on the query's thread only, inside run_for().
class Exchange {
 public:
  Exchange(asio::io_context& io, std::uint16_t port) : socket_(io), port_(port) {
    request_ = "GET /debug/vars HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  }

  // Only queues the connect; nothing happens until fetch() runs the context. The handlers capture
  // `this`, so the exchange must outlive them.
  void start() {
    socket_.async_connect(
        {asio::ip::make_address_v4("127.0.0.1"), port_}, [this](const asio::error_code& error) {
          if (error) return finish(failed("metrics listener: " + error.message()));
          // async_write reads the buffer until it completes, which is why the request text is a
          // member and not a local.
          asio::async_write(socket_, asio::buffer(request_),
                            [this](const asio::error_code& error, std::size_t) {
                              if (error) {
                                return finish(failed("metrics request: " + error.message()));
                              }
                              read_more();
                            });
        });
  }

  // Ends what is under way; its handlers then run at once with an error.
  void cancel() {
    asio::error_code ignored;
    // An error here does not matter: the socket may already have been closed by finish().
    socket_.close(ignored);
  }

  const std::optional<Answer>& outcome() const { return outcome_; }

 private:
  void read_more() {
    socket_.async_read_some(
        asio::buffer(chunk_), [this](const asio::error_code& error, std::size_t count) {
          // A read that completes after the outcome is settled must neither change it nor start
          // another read.
          if (outcome_) return;
          received_.append(chunk_.data(), count);
          // The end of the connection is not a failure yet: a body without a length ends there,
          // and http_answer_body() judges whether the answer is whole.
          const bool ended = error == asio::error::eof;
          if (error && !ended) return finish(failed("metrics answer: " + error.message()));
          // Checked after each read of at most 16 KiB, so the buffer passes the limit by less than
          // one chunk before the exchange ends.
          if (received_.size() > kMaxDebugVarsAnswer) {
            return finish(failed("the metrics answer is larger than " +
                                 std::to_string(kMaxDebugVarsAnswer) + " bytes"));
          }
          auto body = http_answer_body(received_, ended);
          // These errors already carry the "engine statistics: " prefix, so they bypass failed(),
          // which would add it twice.
          if (!body) return finish(unexpected(body.error()));
          if (*body) return finish(std::move(**body));
          read_more();
        });
  }

  // The first outcome stands. Closing the socket leaves the context without work, so run_for()
  // returns at once instead of waiting out the limit.
  void finish(Answer answer) {
    if (outcome_) return;
    outcome_ = std::move(answer);
    cancel();
  }

  tcp::socket socket_;
  std::uint16_t port_;
  std::string request_;
  std::array<char, 16 * 1024> chunk_{};
  std::string received_;
  std::optional<Answer> outcome_;
};

class MetricsEngineStatsReader final : public EngineStatsReader {
 public:
  MetricsEngineStatsReader(std::uint16_t port, std::chrono::milliseconds limit)
      : port_(port), limit_(limit) {}

  // Each query opens its own connection and touches only the port and the limit, so nothing
  // carries over between queries. The listener's document is parsed whole and filtered here; an
  // empty pattern matches every counter.
  Expected<std::vector<StatCounter>, std::string> query(std::string_view pattern) override {
    const Answer answer = fetch();
    if (!answer) return unexpected(answer.error());
    auto counters = parse_debug_vars(*answer);
    if (!counters) return counters;
    std::vector<StatCounter> matching;
    for (auto& counter : *counters) {
      if (counter.name.find(pattern) != std::string::npos) matching.push_back(std::move(counter));
    }
    return matching;
  }

 private:
  Answer fetch() {
    // Declared before the exchange, so that the exchange's socket is destroyed while its context
    // still exists.
    asio::io_context io;
    Exchange exchange(io, port_);
    exchange.start();
    io.run_for(limit_);
    if (!exchange.outcome()) {
      // Out of time: cancel, and let the handlers end before the exchange goes.
      exchange.cancel();
      io.restart();
      // Runs the cancelled handlers to their end. They may settle an outcome, but the caller still
      // gets the timeout message below.
      io.run();
      return failed("no metrics answer within " + std::to_string(limit_.count()) + " ms");
    }
    return *exchange.outcome();
  }

  std::uint16_t port_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<EngineStatsReader> make_metrics_reader(std::uint16_t port,
                                                       std::chrono::milliseconds limit) {
  return std::make_unique<MetricsEngineStatsReader>(port, limit);
}

}  // namespace tavrisol::engine_stats
