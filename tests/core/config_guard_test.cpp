// The engine configuration from the account service is kept local before it is written,
// and texts from outside are bounded before anything parses them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config_guard.hpp"
#include "request_limits.hpp"

namespace tavrisol {
namespace {

using nlohmann::json;

// Runs each configuration through guard_engine_config and checks both the written text and the
// number of reported changes. A change is counted per rewritten listener or dropped log file key:
// the "log files" case loses access and error, so it expects 2, while loglevel stays.
TEST(EngineConfigGuard, InboundsListenOnLoopbackAndLogFilesAreDropped) {
  struct Case {
    const char* name;
    const char* config;
    const char* expected;  // nullptr: the text is written unchanged
    // Size of the guard's change list. It is 0 exactly in the cases that expect the text
    // unchanged.
    std::size_t changes;
  };
  // A listen value stays only when it is a loopback address in a form the guard accepts, or a
  // socket path such as /run/x.sock. Spelling counts, not meaning: "127.1" is short for a loopback
  // address and is still rewritten, and so is the number 7, which is no text at all.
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
    // Rewritten text is compared as parsed JSON, so spacing and key order do not matter. With
    // nothing to change the comparison is byte for byte: such a configuration must come back as it
    // was sent, not parsed and printed anew.
    if (c.expected) {
      EXPECT_EQ(json::parse(guarded->text), json::parse(c.expected));
    } else {
      EXPECT_EQ(guarded->text, c.config);
    }
  }
}

// The engine reads keys as Go's encoding/json does: whatever their case, a repeated key
// read again, the legacy inbound keys too. What it would read otherwise than the guard is
// refused; every listener it can open is held on loopback.
TEST(EngineConfigGuard, SeesTheDocumentAsTheEngineReadsIt) {
  struct Case {
    const char* name;
    const char* config;
    const char* expected;  // the written configuration, or the refusal text
    bool refused;
  };
  const Case cases[] = {
      {"a listen given twice", R"({"inbounds":[{"listen":"127.0.0.1","listen":"0.0.0.0"}]})",
       R"(Invalid config: "listen" repeats "listen" in /inbounds/0)", true},
      {"a listen given twice in another case",
       R"({"inbounds":[{"listen":"127.0.0.1","Listen":"0.0.0.0"}]})",
       R"(Invalid config: "Listen" repeats "listen" in /inbounds/0)", true},
      {"Go's folding: long s",
       "{\"inbounds\":[{\"port\":1,\"li\u017Ften\":\"0.0.0.0\",\"listen\":\"::1\"}]}",
       "Invalid config: \"listen\" repeats \"li\u017Ften\" in /inbounds/0", true},
      {"a top-level key given twice", R"({"log":{},"inbounds":[],"Inbounds":[{}]})",
       R"(Invalid config: "Inbounds" repeats "inbounds" in the top level)", true},
      {"a key repeated deep down", R"({"dns":{"hosts":{"a/b~":{"x":1,"x":2}}}})",
       R"(Invalid config: "x" repeats "x" in /dns/hosts/a~1b~0)", true},
      {"Inbounds", R"({"Inbounds":[{"listen":"0.0.0.0"}]})",
       R"(Invalid config: "Inbounds" must be written "inbounds")", true},
      {"Listen alone", R"({"inbounds":[{"port":1},{"Listen":"0.0.0.0"}]})",
       R"(Invalid config: "Listen" in /inbounds/1 must be written "listen")", true},
      {"Go's folding in a top-level key", "{\"inbound\u017F\":[]}",
       "Invalid config: \"inbound\u017F\" must be written \"inbounds\"", true},
      {"api's Listen", R"({"api":{"Listen":"0.0.0.0:1"}})",
       R"(Invalid config: "Listen" in /api must be written "listen")", true},
      {"legacy inbound and inboundDetour",
       R"({"inbound":{"port":1},"inboundDetour":[{"listen":"0.0.0.0"},{"listen":"::1"}]})",
       R"({"inbound":{"port":1,"listen":"127.0.0.1"},)"
       R"("inboundDetour":[{"listen":"127.0.0.1"},{"listen":"::1"}]})",
       false},
      {"api and metrics listeners",
       R"({"api":{"tag":"a","listen":"0.0.0.0:8080"},"metrics":{"listen":"[::]:9"}})",
       R"({"api":{"tag":"a","listen":"127.0.0.1:8080"},"metrics":{"listen":"127.0.0.1:9"}})",
       false},
      {"api and metrics listeners without a port",
       R"({"api":{"tag":"a","listen":"0.0.0.0"},"metrics":{"listen":""}})",
       R"({"api":{"tag":"a"},"metrics":{}})", false},
      {"local api and metrics stay",
       R"({"api":{"listen":"127.0.0.1:10085"},"metrics":{"listen":"[::1]:1"}})",
       R"({"api":{"listen":"127.0.0.1:10085"},"metrics":{"listen":"[::1]:1"}})", false},
      {"log files in any case",
       "{\"log\":{\"ERROR\":\"/tmp/e\",\"acce\u017F\u017F\":\"/x\","
       "\"loglevel\":\"info\"}}",
       R"({"log":{"loglevel":"info"}})", false},
      {"reverse", R"({"reverse":{"bridges":[{"tag":"b","domain":"x.example"}]}})",
       kConfigReverseText, true},
      {"Reverse in another case", R"({"REVERSE":{}})", kConfigReverseText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guarded = guard_engine_config(c.config);
    // A refusal has to match its text exactly, key names and place included. An accepted document
    // is compared as parsed JSON, since the guard may have printed it anew.
    if (c.refused) {
      ASSERT_FALSE(guarded) << guarded->text;
      EXPECT_EQ(guarded.error(), c.expected);
    } else {
      ASSERT_TRUE(guarded) << guarded.error();
      EXPECT_EQ(json::parse(guarded->text), json::parse(c.expected));
    }
  }
}

// The form the connect shares: the parsed value is rewritten in place.
TEST(EngineConfigGuard, RewritesAParsedDocumentInPlace) {
  // Parsing returns the document together with facts about the text. The guard needs both, because
  // a parsed object holds a key only once and no longer shows that the text gave it twice.
  auto parsed = parse_engine_config(R"({"inbounds":[{"tag":"s"}],"log":{"error":"/e"}})");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto changes = guard_engine_document(parsed->document, parsed->facts);
  ASSERT_TRUE(changes) << changes.error();
  // The lines follow the order of the work, inbounds before log. A missing listen is reported as
  // "unset", and the inbound is named by its tag.
  EXPECT_EQ(*changes,
            (std::vector<std::string>{"Config: inbound s listened on unset, now on 127.0.0.1 only",
                                      "Config: log file setting \"error\" dropped"}));
  // Only the error key goes; the log object itself stays, now empty.
  EXPECT_EQ(parsed->document,
            EngineConfig::parse(R"({"inbounds":[{"tag":"s","listen":"127.0.0.1"}],"log":{}})"));
  // Parsing accepts repeated keys. The refusal comes from guard_engine_document, so a caller that
  // parses and does not go on to the guard would not see it.
  auto repeated = parse_engine_config(R"({"a":1,"A":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(guard_engine_document(repeated->document, repeated->facts).error(),
            R"(Invalid config: "A" repeats "a" in the top level)");
}

TEST(EngineConfigGuard, RefusesWhatIsNotAJsonObject) {
  // Balanced brackets nested 100000 deep: the call must return the ordinary refusal instead of
  // using up the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The text "\"{}\"" is valid JSON, but a string that merely contains an object, so it is refused
  // like the array "[1]".
  for (const std::string& text : {std::string(""), std::string("not json"), std::string("[1]"),
                                  std::string("\"{}\""), std::string("{\"a\":"), deep}) {
    auto guarded = guard_engine_config(text);
    ASSERT_FALSE(guarded) << text.substr(0, 20);
    EXPECT_EQ(guarded.error(), kConfigNotObjectText);
  }
}

// The check scans the text without parsing it. An escaped quote keeps a string open, so the
// brackets behind it do not count; in ["\\",[[]]] the backslash is itself escaped, the string
// ends, and the brackets after it reach depth 3 against a limit of 2. Stray closing brackets are
// no reason to refuse: "]]]][[" passes with limit 2. The last two rows fix kMaxJsonDepth at 128,
// which is still allowed.
TEST(RequestLimits, DepthCountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    // Both limits are inclusive for depth and refuse when exceeded: "{}" has 2 bytes and fails a
    // limit of 1.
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
