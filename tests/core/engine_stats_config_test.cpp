// The additions that make the engine count the local inbounds' traffic and answer on a
// loopback API, and the reading of its answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_stats_config.hpp"
#include "engine_stats_source.hpp"

namespace tavrisol {
namespace {

using nlohmann::json;

constexpr std::uint16_t kApiPort = 41234;

// Works on a parsed copy, so `original` stays available for comparison. A refusal is a test
// failure here; it is reported with ADD_FAILURE because the fatal assertions need a function
// returning void, and the null value returned makes the caller's comparisons fail too.
json added(const json& original, std::vector<std::string>* counted = nullptr) {
  EngineConfig config = EngineConfig::parse(original.dump());
  const auto result = add_engine_stats(config, kApiPort);
  if (!result) {
    ADD_FAILURE() << "no additions for " << original.dump();
    return json();
  }
  if (counted) *counted = *result;
  // Parsed again as plain json, whose comparison ignores the order of members. The order has a
  // test of its own.
  return json::parse(config.dump());
}

// The additions of either kind made to a copy of `original`; nothing when it takes none.
struct Added {
  json config;
  std::vector<std::string> counted_tags;
};
// Unlike added(), this hands a refusal back to the caller and leaves it to the test to decide
// whether that is an error.
std::optional<Added> additions(const json& original, bool metrics) {
  EngineConfig config = EngineConfig::parse(original.dump());
  auto counted =
      metrics ? add_engine_metrics(config, kApiPort) : add_engine_stats(config, kApiPort);
  if (!counted) return std::nullopt;
  return Added{json::parse(config.dump()), std::move(*counted)};
}

// The configuration the account service issues, in short.
json service_config() {
  // Has no stats, policy, api or metrics section, so whatever appears under those names after a
  // call was added. Both inbounds are named, which keeps generated names out of the basic tests.
  return json::parse(R"({
    "log": {"loglevel": "warning"},
    "inbounds": [
      {"tag": "socks-in", "listen": "127.0.0.1", "port": 10808, "protocol": "socks"},
      {"tag": "http-in", "listen": "127.0.0.1", "port": 10809, "protocol": "http"}],
    "outbounds": [
      {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.7",
        "port": 443, "users": [{"id": "u", "encryption": "none"}]}]}},
      {"tag": "direct", "protocol": "freedom", "settings": {}}],
    "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]}})");
}

// The inbound expected to be added for the API. It listens on loopback only, so the statistics
// cannot be reached from another machine.
json api_inbound(const std::string& tag) {
  return {{"tag", tag},
          {"listen", "127.0.0.1"},
          {"port", kApiPort},
          {"protocol", "dokodemo-door"},
          {"settings", {{"address", "127.0.0.1"}}}};
}

// json::array makes the one-element list explicit; braces alone leave it to the library whether a
// list or a single value is meant.
json api_rule(const std::string& inbound, const std::string& api) {
  return {{"type", "field"}, {"inboundTag", json::array({inbound})}, {"outboundTag", api}};
}

TEST(EngineStatsConfig, AddsCountingAndALoopbackApiAndLeavesTheRestAlone) {
  const json original = service_config();
  std::vector<std::string> counted;
  const json config = added(original, &counted);

  EXPECT_EQ(config["stats"], json::object());
  EXPECT_EQ(config["api"], json::parse(R"({"tag": "tavrisol-api", "services": ["StatsService"]})"));
  EXPECT_EQ(
      config["policy"],
      json::parse(R"({"system": {"statsInboundUplink": true, "statsInboundDownlink": true}})"));
  // The API inbound is appended, so the existing inbounds keep their positions as well as their
  // content.
  ASSERT_EQ(config["inbounds"].size(), 3u);
  EXPECT_EQ(config["inbounds"][0], original["inbounds"][0]);
  EXPECT_EQ(config["inbounds"][1], original["inbounds"][1]);
  EXPECT_EQ(config["inbounds"][2], api_inbound("tavrisol-api"));
  // The API rule comes first, so no rule of the service's can take the API's traffic.
  EXPECT_EQ(config["routing"]["rules"], json::array({api_rule("tavrisol-api", "tavrisol-api"),
                                                     original["routing"]["rules"][0]}));
  EXPECT_EQ(config["routing"]["domainStrategy"], "AsIs");
  EXPECT_EQ(config["outbounds"], original["outbounds"]);
  EXPECT_EQ(config["log"], original["log"]);
  // Lists the tags in the order of the inbounds and leaves out the API's own. The reader later
  // sums just these, so the polling itself does not count as the user's traffic.
  EXPECT_EQ(counted, (std::vector<std::string>{"socks-in", "http-in"}));
}

TEST(EngineStatsConfig, KeepsTheOrderOfTheServiceMembers) {
  EngineConfig config =
      EngineConfig::parse(R"({"outbounds": [], "log": {}, "inbounds": [{"tag": "a", "port": 1}]})");
  // The members are given in an order that is not alphabetical. A container that sorts its keys
  // would put "inbounds" before "log" and "outbounds" last, and both comparisons below would fail.
  ASSERT_TRUE(add_engine_stats(config, kApiPort));
  const std::string text = config.dump();
  const auto outbounds = text.find("\"outbounds\"");
  const auto log = text.find("\"log\"");
  const auto inbounds = text.find("\"inbounds\"");
  EXPECT_LT(outbounds, log);
  EXPECT_LT(log, inbounds);
}

TEST(EngineStatsConfig, MergesWithSectionsTheConfigurationAlreadyHas) {
  // Each row looks at one place in the result. Existing members and names are kept and only what
  // is missing is added. A name already in use gets a number: with an outbound called
  // "tavrisol-api" the API becomes "tavrisol-api-2".
  struct Case {
    const char* name;
    const char* change;  // merged into the service configuration
    const char* pointer;
    const char* expected;
  } cases[] = {
      {"stats kept", R"({"stats": {"x": 1}})", "/stats", R"({"x": 1})"},
      {"stats not an object", R"({"stats": null})", "/stats", R"({})"},
      {"policy levels and system members kept",
       R"({"policy": {"levels": {"0": {"handshake": 4}}, "system": {"statsOutboundUplink": true}}})",
       "/policy",
       R"({"levels": {"0": {"handshake": 4}}, "system": {"statsOutboundUplink": true,
           "statsInboundUplink": true, "statsInboundDownlink": true}})"},
      {"counting switched off is switched on",
       R"({"policy": {"system": {"statsInboundUplink": false}}})", "/policy/system",
       R"({"statsInboundUplink": true, "statsInboundDownlink": true})"},
      {"api with other services: name and services kept",
       R"({"api": {"tag": "myapi", "services": ["HandlerService"]}})", "/api",
       R"({"tag": "myapi", "services": ["HandlerService", "StatsService"]})"},
      {"api already serving statistics",
       R"({"api": {"tag": "myapi", "services": ["StatsService"]}})", "/api",
       R"({"tag": "myapi", "services": ["StatsService"]})"},
      {"api without a name", R"({"api": {"services": ["LoggerService"]}})", "/api",
       R"({"services": ["LoggerService", "StatsService"], "tag": "tavrisol-api"})"},
      {"api name taken by an outbound",
       R"({"outbounds": [{"tag": "tavrisol-api", "protocol": "freedom"}]})", "/api/tag",
       R"("tavrisol-api-2")"},
      {"the rule goes to an existing api's name", R"({"api": {"tag": "myapi"}})",
       "/routing/rules/0/outboundTag", R"("myapi")"},
      {"no routing at all", R"({"routing": null})", "/routing",
       R"({"rules": [{"type": "field", "inboundTag": ["tavrisol-api"],
           "outboundTag": "tavrisol-api"}]})"},
      {"routing without rules keeps its members", R"({"routing": {"rules": null,
           "domainStrategy": "IPIfNonMatch"}})",
       "/routing/domainStrategy", R"("IPIfNonMatch")"},
      {"inbound name taken", R"({"inbounds": [{"tag": "tavrisol-api", "port": 10808}]})",
       "/inbounds/1/tag", R"("tavrisol-api-2")"},
  };
  for (const auto& c : cases) {
    json original = service_config();
    // A merge patch joins objects member by member but replaces arrays whole, and null removes a
    // member. The row that sets "inbounds" therefore leaves a single inbound and the added one is
    // found at index 1; the row with "routing": null leaves no routing at all.
    original.merge_patch(json::parse(c.change));
    const json config = added(original);
    const json::json_pointer pointer(c.pointer);
    // Checked before the lookup, so that a missing path fails with the name of its case and not
    // inside the json library.
    ASSERT_TRUE(config.contains(pointer)) << c.name;
    EXPECT_EQ(config[pointer], json::parse(c.expected)) << c.name;
    // Whatever was merged, the outbounds are the service's.
    EXPECT_EQ(config["outbounds"], original["outbounds"]) << c.name;
  }
}

TEST(EngineStatsConfig, NamesUnnamedInboundsAndCountsEveryInboundButTheApiOnes) {
  // A configuration with its own API inbound (routed to its API) and two unnamed inbounds,
  // one of which would clash with the first generated name.
  const json original = json::parse(R"({
    "api": {"tag": "api", "services": ["HandlerService"]},
    "inbounds": [
      {"port": 10808, "protocol": "socks"},
      {"tag": "tavrisol-in-1", "port": 10809, "protocol": "http"},
      {"tag": "own-api", "listen": "127.0.0.1", "port": 10085, "protocol": "dokodemo-door",
       "settings": {"address": "127.0.0.1"}},
      {"tag": "", "port": 10810, "protocol": "http"}],
    "outbounds": [{"protocol": "freedom"}],
    "routing": {"rules": [{"type": "field", "inboundTag": ["own-api"], "outboundTag": "api"}]}})");
  std::vector<std::string> counted;
  const json config = added(original, &counted);
  // The numbering skips names in use: "tavrisol-in-1" belongs to the second inbound, so the first
  // gets 2 and the last gets 3. An empty tag is treated like a missing one.
  EXPECT_EQ(config["inbounds"][0]["tag"], "tavrisol-in-2");
  EXPECT_EQ(config["inbounds"][2], original["inbounds"][2]);  // the service's API inbound as it was
  EXPECT_EQ(config["inbounds"][3]["tag"], "tavrisol-in-3");
  EXPECT_EQ(config["inbounds"][4], api_inbound("tavrisol-api"));
  // The new rule points at the name the configuration already gave its API, "api", and stands
  // before the existing rule, which still serves the configuration's own API inbound.
  EXPECT_EQ(config["routing"]["rules"],
            json::array({api_rule("tavrisol-api", "api"), original["routing"]["rules"][0]}));
  EXPECT_EQ(config["api"]["services"], json::array({"HandlerService", "StatsService"}));
  // "own-api" is missing because a rule routes it to the API. The existing name "tavrisol-in-1"
  // keeps its place between the generated ones, since the list follows the inbounds and not the
  // numbers.
  EXPECT_EQ(counted, (std::vector<std::string>{"tavrisol-in-2", "tavrisol-in-1", "tavrisol-in-3"}));
  EXPECT_EQ(config["outbounds"], original["outbounds"]);
}

TEST(EngineStatsConfig, ConfigurationsThatTakeNoAdditionsStayAsTheyAre) {
  // The root has to be an object and "inbounds" a list; otherwise there is nothing to count.
  for (const char* text : {"[1, 2]", "42", R"({"outbounds": []})", R"({"inbounds": {"port": 1}})",
                           R"({"inbounds": null})"}) {
    EngineConfig config = EngineConfig::parse(text);
    EXPECT_FALSE(add_engine_stats(config, kApiPort)) << text;
    // Compared with a fresh parse, because a refusal must not leave a half-made change behind,
    // such as a stats section without an inbound to count.
    EXPECT_EQ(config, EngineConfig::parse(text)) << text;
  }
}

TEST(EngineStatsConfig, PortsTheConfigurationUses) {
  // A port may be a number or a text holding single ports and ranges separated by commas, with or
  // without spaces. The numbers are compared as numbers: "412345" begins with 41234 but is another
  // value. A text that names an environment variable is not resolved and counts as not using the
  // port.
  struct Case {
    const char* port_value;
    std::uint16_t port;
    bool used;
  } cases[] = {
      {"41234", 41234, true},
      {"41235", 41234, false},
      {R"("41234")", 41234, true},
      {R"("41000-42000")", 41234, true},
      {R"("41000 - 42000")", 41234, true},
      {R"("40000-41000")", 41234, false},
      {R"("10808,41234")", 41234, true},
      {R"("10808, 41230-41240")", 41234, true},
      {R"("10808,10809")", 41234, false},
      {R"("env:PORT")", 41234, false},
      {R"("412345")", 41234, false},
      {"null", 41234, false},
  };
  for (const auto& c : cases) {
    // The value is inserted as raw JSON, so the quotes in the table decide between number and
    // text. It belongs to the second inbound, which shows that the search goes on after the first
    // one did not match.
    const std::string config =
        std::string(R"({"inbounds": [{"port": 10808}, {"port": )") + c.port_value + "}]}";
    EXPECT_EQ(config_uses_port(EngineConfig::parse(config), c.port), c.used) << c.port_value;
  }
  // A bare number is no port, neither in a root that is a list nor as an entry of "inbounds": only
  // the "port" member of an inbound object is read.
  EXPECT_FALSE(config_uses_port(EngineConfig::parse("[41234]"), 41234));
  EXPECT_FALSE(config_uses_port(EngineConfig::parse(R"({"inbounds": [41234]})"), 41234));
}

TEST(EngineMetricsConfig, AddsCountingAndALoopbackMetricsListenerInsteadOfTheApi) {
  const json original = service_config();
  const auto result = additions(original, true);
  ASSERT_TRUE(result);
  const json& config = result->config;

  EXPECT_EQ(config["metrics"],
            json::parse(R"({"tag": "tavrisol-metrics", "listen": "127.0.0.1:41234"})"));
  EXPECT_EQ(config["stats"], json::object());
  EXPECT_EQ(
      config["policy"],
      json::parse(R"({"system": {"statsInboundUplink": true, "statsInboundDownlink": true}})"));
  // No API, no inbound and no rule of the client's: the listener is the engine's own.
  EXPECT_FALSE(config.contains("api"));
  EXPECT_EQ(config["inbounds"], original["inbounds"]);
  EXPECT_EQ(config["routing"], original["routing"]);
  EXPECT_EQ(config["outbounds"], original["outbounds"]);
  EXPECT_EQ(result->counted_tags, (std::vector<std::string>{"socks-in", "http-in"}));
}

TEST(EngineMetricsConfig, MergesWithSectionsTheConfigurationAlreadyHas) {
  struct Case {
    const char* name;
    const char* change;  // merged into the service configuration
    const char* pointer;
    const char* expected;
  } cases[] = {
      {"a metrics section keeps its name and gets the listener",
       R"({"metrics": {"tag": "m", "listen": "127.0.0.1:11111"}})", "/metrics",
       R"({"tag": "m", "listen": "127.0.0.1:41234"})"},
      {"a metrics section without a name", R"({"metrics": {"tag": ""}})", "/metrics",
       R"({"tag": "tavrisol-metrics", "listen": "127.0.0.1:41234"})"},
      {"metrics not an object", R"({"metrics": 1})", "/metrics",
       R"({"tag": "tavrisol-metrics", "listen": "127.0.0.1:41234"})"},
      {"the name taken by an outbound",
       R"({"outbounds": [{"tag": "tavrisol-metrics", "protocol": "freedom"}]})", "/metrics/tag",
       R"("tavrisol-metrics-2")"},
      {"an api is left as it is", R"({"api": {"tag": "a", "services": ["HandlerService"]}})",
       "/api", R"({"tag": "a", "services": ["HandlerService"]})"},
      {"policy system members kept", R"({"policy": {"system": {"statsOutboundUplink": true}}})",
       "/policy/system",
       R"({"statsOutboundUplink": true, "statsInboundUplink": true, "statsInboundDownlink": true})"},
  };
  for (const auto& c : cases) {
    json original = service_config();
    original.merge_patch(json::parse(c.change));
    const auto result = additions(original, true);
    ASSERT_TRUE(result) << c.name;
    const json& config = result->config;
    const json::json_pointer pointer(c.pointer);
    ASSERT_TRUE(config.contains(pointer)) << c.name;
    EXPECT_EQ(config[pointer], json::parse(c.expected)) << c.name;
  }
  for (const char* text : {"[1, 2]", R"({"outbounds": []})"}) {
    EngineConfig config = EngineConfig::parse(text);
    EXPECT_FALSE(add_engine_metrics(config, kApiPort)) << text;
    EXPECT_EQ(config, EngineConfig::parse(text)) << text;
  }
}

TEST(EngineMetricsConfig, InboundsOfTheConfigurationsOwnApiOrMetricsAreNotCounted) {
  // The two rules write "inboundTag" in both accepted forms, a list for "api-in" and a plain text
  // for "metrics_in". Both have to be recognised, or the configuration's own statistics traffic
  // would be counted.
  const json original = json::parse(R"({
    "api": {"tag": "api", "services": ["StatsService"]},
    "metrics": {"tag": "metrics_out"},
    "inbounds": [
      {"port": 10808, "protocol": "socks"},
      {"tag": "api-in", "port": 10085, "protocol": "dokodemo-door"},
      {"tag": "metrics_in", "port": 11111, "protocol": "dokodemo-door"}],
    "outbounds": [{"protocol": "freedom"}],
    "routing": {"rules": [
      {"type": "field", "inboundTag": ["api-in"], "outboundTag": "api"},
      {"type": "field", "inboundTag": "metrics_in", "outboundTag": "metrics_out"}]}})");
  // Each kind of addition has to leave out both inbounds, not just the one that belongs to its own
  // section. The remaining inbound has no name and gets the first generated one.
  for (const bool metrics : {false, true}) {
    const auto result = additions(original, metrics);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->counted_tags, (std::vector<std::string>{"tavrisol-in-1"})) << metrics;
  }
}

TEST(EngineStatsConfig, TheReaderChoosesTheAdditions) {
  const EngineConfig original = EngineConfig::parse(service_config().dump());
  // A factory that yields no reader is enough here: the choice depends on the kind of API given
  // along with it, not on a reader that works.
  const auto no_reader = [](std::uint16_t, std::chrono::milliseconds) {
    return std::unique_ptr<engine_stats::EngineStatsReader>();
  };
  for (const auto api : {engine_stats::EngineApi::grpc, engine_stats::EngineApi::metrics}) {
    EngineConfig prepared_config = original;
    const PreparedEngineConfig prepared =
        prepare_engine_config(prepared_config, EngineStatsReaderFactory(no_reader, api));
    // The port is chosen during the preparation and is not known beforehand, so the checks compare
    // the configuration with the value returned. 0 means that no statistics were set up.
    ASSERT_NE(prepared.api_port, 0);
    const json config = json::parse(prepared_config.dump());
    const bool metrics = api == engine_stats::EngineApi::metrics;
    EXPECT_EQ(config.contains("api"), !metrics);
    EXPECT_EQ(config["inbounds"].size(), metrics ? 2u : 3u);
    if (metrics) {
      EXPECT_EQ(config["metrics"]["listen"], "127.0.0.1:" + std::to_string(prepared.api_port));
    } else {
      EXPECT_EQ(config["inbounds"][2]["port"], prepared.api_port);
    }
    EXPECT_EQ(prepared.counted_tags, (std::vector<std::string>{"socks-in", "http-in"}));
  }
  // No reader: the configuration as it was.
  EngineConfig unchanged_config = original;
  // Without a factory nobody would read the counters, so no port is taken and no section is added.
  const PreparedEngineConfig unchanged = prepare_engine_config(unchanged_config, nullptr);
  EXPECT_EQ(unchanged.api_port, 0);
  EXPECT_EQ(unchanged_config, original);
  // This build's own reader: gRPC where it has gRPC, else the metrics listener.
  EXPECT_EQ(default_engine_stats_reader_factory().api, engine_stats::reader_available()
                                                           ? engine_stats::EngineApi::grpc
                                                           : engine_stats::EngineApi::metrics);
}

TEST(EngineStatsReading, SumsTheCountedInboundsOnly) {
  using engine_stats::StatCounter;
  const std::vector<std::string> counted = {"socks-in", "http-in"};
  // A counter's name has four parts separated by ">>>": kind, tag, "traffic" and direction.
  // Downlink comes first in the result: 1000 + 500 gives 1500 and 10 + 5 gives 15. Two values of
  // INT64_MAX make 2^64 - 2, which still fits; the third would wrap around, so the sum stays at
  // UINT64_MAX. A reading of zero differs from no reading, which is what an answer without a
  // counted inbound gives.
  struct Case {
    const char* name;
    std::vector<StatCounter> answer;
    std::optional<AdapterCounters> reading;
  } cases[] = {
      {"both inbounds",
       {{"inbound>>>socks-in>>>traffic>>>downlink", 1000},
        {"inbound>>>socks-in>>>traffic>>>uplink", 10},
        {"inbound>>>http-in>>>traffic>>>downlink", 500},
        {"inbound>>>http-in>>>traffic>>>uplink", 5}},
       AdapterCounters{1500, 15}},
      {"the API inbound and other counters are not the connection's",
       {{"inbound>>>tavrisol-api>>>traffic>>>downlink", 999},
        {"inbound>>>http-in>>>traffic>>>downlink", 7},
        {"outbound>>>proxy>>>traffic>>>downlink", 999},
        {"user>>>a@b>>>traffic>>>downlink", 999},
        {"inbound>>>http-in>>>traffic>>>elsewhere", 999}},
       AdapterCounters{7, 0}},
      {"zeros are a reading", {{"inbound>>>http-in>>>traffic>>>uplink", 0}}, AdapterCounters{0, 0}},
      {"a negative value counts as 0",
       {{"inbound>>>http-in>>>traffic>>>downlink", -5},
        {"inbound>>>socks-in>>>traffic>>>downlink", 3}},
       AdapterCounters{3, 0}},
      {"sums stop at the largest value",
       {{"inbound>>>http-in>>>traffic>>>downlink", INT64_MAX},
        {"inbound>>>socks-in>>>traffic>>>downlink", INT64_MAX},
        {"inbound>>>socks-in>>>traffic>>>downlink", INT64_MAX}},
       AdapterCounters{UINT64_MAX, 0}},
      {"nothing counted", {{"inbound>>>tavrisol-api>>>traffic>>>downlink", 9}}, std::nullopt},
      {"empty answer", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_counters(c.answer, counted), c.reading) << c.name;
  }
}

TEST(EngineStatsReading, SpeedsAreDifferencesFromTheEnginesBaseline) {
  TrafficStats stats;
  stats.connected_since = "2025-03-07T09:05:03.042Z";
  stats.latency_ms = 42;
  stats.download_speed = 77;  // left from an earlier connection
  // Empty until the first reading. The caller keeps it between calls, and every reading replaces
  // it, so a speed is the difference from the previous reading and not from the start of the
  // connection.
  std::optional<AdapterCounters> baseline;

  // The first reading of an engine is its baseline: speeds 0, even for a reading of zeros.
  apply_engine_reading(stats, baseline, {0, 0});
  EXPECT_EQ(stats.download_speed, 0u);
  EXPECT_EQ(stats.download_total, 0u);

  apply_engine_reading(stats, baseline, {600000, 2000});
  // 600000 - 0 and 2000 - 0. The difference is used as the speed without dividing by a time, and
  // the totals are the engine's own counters as read.
  EXPECT_EQ(stats.download_speed, 600000u);
  EXPECT_EQ(stats.upload_speed, 2000u);
  EXPECT_EQ(stats.download_total, 600000u);
  EXPECT_EQ(stats.upload_total, 2000u);

  apply_engine_reading(stats, baseline, {600000, 2000});
  EXPECT_EQ(stats.download_speed, 0u);
  EXPECT_EQ(stats.upload_speed, 0u);

  // Counters went down (a new engine): a new baseline, speeds 0 where they went down.
  apply_engine_reading(stats, baseline, {100, 2500});
  // The directions are judged separately: download fell from 600000 to 100 and gives 0 instead of
  // a wrapped unsigned value, while upload rose from 2000 to 2500 and still gives 500.
  EXPECT_EQ(stats.download_speed, 0u);
  EXPECT_EQ(stats.upload_speed, 500u);
  EXPECT_EQ(stats.download_total, 100u);
  EXPECT_EQ(stats.upload_total, 2500u);
  apply_engine_reading(stats, baseline, {150, 2500});
  // 150 - 100 shows that the lower reading became the new baseline; measured against the old
  // 600000 the speed would have stayed at 0.
  EXPECT_EQ(stats.download_speed, 50u);

  // A reading changes speeds and totals only. The latency and the connection's start time come
  // from elsewhere and have to survive it.
  EXPECT_EQ(stats.latency_ms, 42u);
  EXPECT_EQ(stats.connected_since, "2025-03-07T09:05:03.042Z");
}

}  // namespace
}  // namespace tavrisol
