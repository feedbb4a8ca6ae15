// The engine configuration from the account service is kept local before it is written,
// and texts from outside are bounded before anything parses them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config_guard.hpp"
#include "request_limits.hpp"

namespace tavrisol {
namespace {

using nlohmann::json;

TEST(EngineConfigGuard, InboundsListenOnLoopbackAndLogFilesAreDropped) {
  struct Case {
    const char* name;
    const char* config;
    const char* expected;  // nullptr: the text is written unchanged
    std::size_t changes;
  };
  const Case cases[] = {
      {"already local",
       R"({"inbounds":[{"tag":"socks","listen":"127.0.0.1","port":10808},)"
       R"({"tag":"http","listen":"::1","port":10809},{"listen":"/run/x.sock"}],)"
       R"("log":{"loglevel":"warning"}})",
       nullptr, 0},
      {"every interface", R"({"inbounds":[{"tag":"socks","listen":"0.0.0.0","port":10808}]})",
       R"({"inbounds":[{"tag":"socks","listen":"127.0.0.1","port":10808}]})", 1},
      {"listen unset (the engine's default is every interface)",
       R"({"inbounds":[{"port":10808},{"tag":"h","listen":"192.168.1.2"}]})",
       R"({"inbounds":[{"port":10808,"listen":"127.0.0.1"},{"tag":"h","listen":"127.0.0.1"}]})", 2},
      {"a listen that only looks local",
       R"({"inbounds":[{"listen":"127.0.0.1.evil"},{"listen":"127.1"},{"listen":7}]})",
       R"({"inbounds":[{"listen":"127.0.0.1"},{"listen":"127.0.0.1"},{"listen":"127.0.0.1"}]})", 3},
      {"log files", R"({"log":{"access":"/home/u/.bashrc","error":"/tmp/e","loglevel":"info"}})",
       R"({"log":{"loglevel":"info"}})", 2},
      {"no inbounds at all", R"({"outbounds":[]})", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guarded = guard_engine_config(c.config);
    ASSERT_TRUE(guarded) << guarded.error();
    EXPECT_EQ(guarded->changes.size(), c.changes);
    if (c.expected) {
      EXPECT_EQ(json::parse(guarded->text), json::parse(c.expected));
    } else {
      EXPECT_EQ(guarded->text, c.config);
    }
  }
}

TEST(EngineConfigGuard, RefusesWhatIsNotAJsonObject) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {std::string(""), std::string("not json"), std::string("[1]"),
                                  std::string("\"{}\""), std::string("{\"a\":"), deep}) {
    auto guarded = guard_engine_config(text);
    ASSERT_FALSE(guarded) << text.substr(0, 20);
    EXPECT_EQ(guarded.error(), kConfigNotObjectText);
  }
}

TEST(RequestLimits, DepthCountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t depth, bytes;
    bool within;
  } cases[] = {
      {"[[[]]]", 3, 100, true},
      {"[[[[]]]]", 3, 100, false},
      {R"({"a":"[[[[[[[["})", 1, 100, true},
      {R"({"a":"\"[[[["})", 1, 100, true},
      {R"(["\\",[[]]])", 2, 100, false},
      {"]]]][[", 2, 100, true},
      {"{}", 1, 1, false},
      {std::string(128, '[') + std::string(128, ']'), kMaxJsonDepth, kMaxRequestBytes, true},
      {std::string(129, '[') + std::string(129, ']'), kMaxJsonDepth, kMaxRequestBytes, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_within_limits(c.text, c.depth, c.bytes), c.within) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace tavrisol
