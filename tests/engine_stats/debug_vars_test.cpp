// Taking apart what Xray's metrics listener answers to GET /debug/vars: the HTTP answer
// around the document, and the document's layout as Xray documents it. Pure: runs on every
// host (and under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine_stats/metrics/debug_vars.hpp"

namespace tavrisol::engine_stats {
namespace {

// Tests two separate steps with literal input. http_answer_body takes the bytes received so far
// and whether the connection has ended, and gives a body, a request for more, or an error;
// parse_debug_vars turns a document into a flat list of named counters. Neither test feeds one
// step's result to the other, so a failure points at one of them. Counter order is not part of
// what is checked: this helper sorts a copy by name before it is compared, which means the
// expected lists must be written in name order.
std::vector<StatCounter> sorted(std::vector<StatCounter> counters) {
  std::sort(counters.begin(), counters.end(),
            [](const StatCounter& a, const StatCounter& b) { return a.name < b.name; });
  return counters;
}

// The documented example, shortened, with the standard members Xray's answer also has.
constexpr const char* kDocumentedAnswer = R"({
  "cmdline": ["xray", "run", "-c", "config.json"],
  "memstats": {"Alloc": 4419160, "PauseNs": [10417, 7250, 0], "BySize": [{"Size": 8, "Mallocs": 1}]},
  "observatory": {"tcp_outbound": {"alive": true, "delay": 782, "outbound_tag": "tcp_outbound"}},
  "stats": {
    "inbound": {
      "api": {"downlink": 0, "uplink": 0},
      "http_inbound": {"downlink": 74460, "uplink": 10231},
      "socks_inbound": {"downlink": 19925615, "uplink": 5512}
    },
    "outbound": {
      "direct": {"downlink": 97714548, "uplink": 3234617},
      "tcp_outbound": {"downlink": 23873238, "uplink": 1049595}
    },
    "user": {"love@example.com": {"downlink": 17, "uplink": 4}}
  }
})";

// The path through the document becomes the name: stats, inbound, http_inbound, downlink with
// 74460 turns into "inbound>>>http_inbound>>>traffic>>>downlink". Six tags with two directions
// make twelve counters; zero counts are kept, and the members beside "stats" add nothing.
TEST(DebugVars, NamesEveryCounterOfTheDocumentedLayoutAsTheStatsServiceDoes) {
  const auto counters = parse_debug_vars(kDocumentedAnswer);
  ASSERT_TRUE(counters) << counters.error();
  const std::vector<StatCounter> expected = {
      {"inbound>>>api>>>traffic>>>downlink", 0},
      {"inbound>>>api>>>traffic>>>uplink", 0},
      {"inbound>>>http_inbound>>>traffic>>>downlink", 74460},
      {"inbound>>>http_inbound>>>traffic>>>uplink", 10231},
      {"inbound>>>socks_inbound>>>traffic>>>downlink", 19925615},
      {"inbound>>>socks_inbound>>>traffic>>>uplink", 5512},
      {"outbound>>>direct>>>traffic>>>downlink", 97714548},
      {"outbound>>>direct>>>traffic>>>uplink", 3234617},
      {"outbound>>>tcp_outbound>>>traffic>>>downlink", 23873238},
      {"outbound>>>tcp_outbound>>>traffic>>>uplink", 1049595},
      {"user>>>love@example.com>>>traffic>>>downlink", 17},
      {"user>>>love@example.com>>>traffic>>>uplink", 4},
  };
  EXPECT_EQ(sorted(*counters), expected);
}

TEST(DebugVars, DocumentsThatAreNotTheLayout) {
  struct Case {
    const char* document;
    std::optional<std::vector<StatCounter>> counters;  // none: an error
  };
  // An empty list and an error are different results. An object without "stats" is a valid answer
  // with no counters, while a "stats" that is no object, an array at the top or text that is cut
  // short is an error. In the mixed case 1.5, "7" and null are dropped and 3 stays, although its
  // key "y" is neither uplink nor downlink: the value's type decides, not the key.
  const std::vector<Case> cases = {
      // An engine that counts nothing, or whose stats manager is off.
      {R"({"cmdline": [], "memstats": {}})", std::vector<StatCounter>{}},
      {R"({"stats": {"inbound": {}, "outbound": {}, "user": {}}})", std::vector<StatCounter>{}},
      // Parts that are not counters are passed over; the rest still counts.
      {R"({"stats": {"inbound": {"in": {"uplink": 1.5, "downlink": "7", "x": null, "y": 3}},
                     "outbound": [], "user": {"u": 5}}})",
       std::vector<StatCounter>{{"inbound>>>in>>>traffic>>>y", 3}}},
      // A count past the signed range stays the largest count, not a negative one.
      {R"({"stats": {"inbound": {"in": {"downlink": 18446744073709551615}}}})",
       std::vector<StatCounter>{{"inbound>>>in>>>traffic>>>downlink", 9223372036854775807}}},
      {R"({"stats": "off"})", std::nullopt},
      {R"([{"stats": {}}])", std::nullopt},
      {R"({"stats": {"inbound": )", std::nullopt},
      {"", std::nullopt},
      {"404 page not found\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto counters = parse_debug_vars(c.document);
    // Stops the test on a mismatch, so below this line a parsed result guarantees that the case
    // has an expected list to dereference.
    ASSERT_EQ(static_cast<bool>(counters), c.counters.has_value())
        << (counters ? "" : counters.error());
    if (counters) {
      EXPECT_EQ(sorted(*counters), *c.counters);
    }
  }
}

TEST(DebugVars, HttpAnswers) {
  // "more" is a success that holds an empty optional: nothing is wrong yet, but the body is
  // incomplete.
  enum class Outcome { body, more, error };
  struct Case {
    const char* name;
    std::string received;
    // Whether the peer has closed the connection. It can change the outcome for the same bytes: 4
    // of 7 promised bytes mean "more" while it is open and an error once it has ended.
    bool ended;
    Outcome outcome;
    std::string body;
  };
  // Stops short of the blank line that ends a head, so that each case can add its own headers and
  // then close the head itself.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n";
  // In the first chunked case, size 4 covers {"a" and size 3 covers :1}, with the extension ";x=y"
  // ignored; together they give the 7 bytes of {"a":1}. Sizes are hexadecimal, so A announces ten
  // bytes. A chunk must be followed by a line break, which is why size 2 before {"a"} is an error
  // even though the connection is open. With neither a length nor chunks, only the end of the
  // connection completes the body.
  const std::vector<Case> cases = {
      {"by its length", ok + "Content-Length: 7\r\n\r\n{\"a\":1}", false, Outcome::body,
       "{\"a\":1}"},
      {"header names in any case", ok + "content-LENGTH:  2\r\n\r\n{}", false, Outcome::body, "{}"},
      {"bytes past the length are not the body", ok + "Content-Length: 2\r\n\r\n{}xyz", true,
       Outcome::body, "{}"},
      {"half of its length", ok + "Content-Length: 7\r\n\r\n{\"a\"", false, Outcome::more, ""},
      {"half of its length, then the end", ok + "Content-Length: 7\r\n\r\n{\"a\"", true,
       Outcome::error, ""},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-Le", false, Outcome::more, ""},
      {"half a head, then the end", "HTTP/1.1 200 OK\r\nContent-Le", true, Outcome::error, ""},
      {"nothing, then the end", "", true, Outcome::error, ""},
      // Go codes a longer answer in chunks.
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3;x=y\r\n:1}\r\n0\r\n\r\n",
       false, Outcome::body, "{\"a\":1}"},
      {"chunked with a trailer and hex sizes",
       ok + "Transfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", false,
       Outcome::body, "0123456789"},
      {"chunked without its last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n",
       false, Outcome::more, ""},
      {"chunked, cut within a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"", true,
       Outcome::error, ""},
      {"a chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\n{\"a\"}\r\n",
       false, Outcome::error, ""},
      {"a chunk size that is no number", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       Outcome::error, ""},
      {"a chunk larger than any answer may be",
       ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", false, Outcome::error,
       ""},
      {"until the end of the connection", ok + "\r\n{\"b\":2}", true, Outcome::body, "{\"b\":2}"},
      {"until the end, not there yet", ok + "\r\n{\"b\"", false, Outcome::more, ""},
      {"HTTP/1.0, no reason phrase", "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\n{}", false,
       Outcome::body, "{}"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n404 page not found\n",
       false, Outcome::error, ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, Outcome::error, ""},
      {"a length larger than any answer may be", ok + "Content-Length: 99999999999\r\n\r\n", false,
       Outcome::error, ""},
      {"a length that is no number", ok + "Content-Length: 1e3\r\n\r\n", false, Outcome::error, ""},
      {"an unknown coding", ok + "Transfer-Encoding: gzip\r\n\r\n", false, Outcome::error, ""},
      {"a header line without a colon", ok + "Broken\r\n\r\n{}", true, Outcome::error, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = http_answer_body(c.received, c.ended);
    switch (c.outcome) {
      case Outcome::body:
        ASSERT_TRUE(body) << body.error();
        // The result has two layers, an error or a success and inside it an optional, and both
        // must be checked before the double dereference.
        ASSERT_TRUE(body->has_value());
        EXPECT_EQ(**body, c.body);
        break;
      case Outcome::more:
        ASSERT_TRUE(body) << body.error();
        EXPECT_FALSE(body->has_value()) << **body;
        break;
      case Outcome::error:
        // The message is evaluated only when the assertion fails, and then a body is present to
        // print. A success without a body passes here and is caught by the next check.
        ASSERT_FALSE(body && body->has_value()) << **body;
        EXPECT_FALSE(body);
        // The check above does not stop the test, so error() is read only when there is one.
        if (!body) {
          // rfind with position 0 can match only at the start, so this tests for a prefix.
          EXPECT_EQ(body.error().rfind("engine statistics: ", 0), 0u) << body.error();
        }
        break;
    }
  }
}

}  // namespace
}  // namespace tavrisol::engine_stats
