#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "platform/adapter_counters.hpp"
#include "stats_reading.hpp"

namespace tavrisol {
namespace {

TEST(AdapterReading, ParsesOnlyTwoPiecesOfDigits) {
  struct Case {
    std::string output;
    std::optional<AdapterCounters> reading;
  } cases[] = {
      {"1200|340", AdapterCounters{1200, 340}},
      {"  1200|340\r\n", AdapterCounters{1200, 340}},  // the tool's line ending
      {"0|0", AdapterCounters{0, 0}},
      {"+15|+7", AdapterCounters{15, 7}},  // leading plus is read without it
      {"12a|34", AdapterCounters{0, 34}},  // a letter: that piece counts as 0
      {"12|x", AdapterCounters{12, 0}},
      {"|5", AdapterCounters{0, 5}},  // an empty piece counts as 0
      {"+|5", AdapterCounters{0, 5}},
      {"++1|5", AdapterCounters{0, 5}},
      {"-1|5", AdapterCounters{0, 5}},
      {" 1|5", AdapterCounters{1, 5}},                     // the whole text is trimmed...
      {"1 |5", AdapterCounters{0, 5}},                     // ...not the pieces
      {"\u00a012|34\u00a0\r\n", AdapterCounters{12, 34}},  // Unicode white space too
      {"18446744073709551615|1", AdapterCounters{std::numeric_limits<std::uint64_t>::max(), 1}},
      {"18446744073709551616|1", AdapterCounters{0, 1}},  // out of range
      {"\xff"
       "1|2",
       AdapterCounters{0, 2}},  // invalid UTF-8 becomes U+FFFD
      {"1|2|3", std::nullopt},  // three pieces
      {"12", std::nullopt},     // no "|"
      {"", std::nullopt},
      {"Get-NetAdapterStatistics : not recognized", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_adapter_reading(c.output), c.reading) << '"' << c.output << '"';
  }
}

TEST(AdapterReading, SpeedsFollowFromTheSecondAcceptedReading) {
  TrafficStats stats;
  stats.connected_since = "2025-03-07T09:05:03.042Z";
  stats.latency_ms = 42;

  // No adapter: dropped, nothing changes.
  EXPECT_FALSE(apply_reading(stats, {0, 0}));
  EXPECT_EQ(stats.download_total, 0u);

  // First reading sets the totals and leaves the speeds at 0.
  EXPECT_TRUE(apply_reading(stats, {5000, 1200}));
  EXPECT_EQ(stats.download_total, 5000u);
  EXPECT_EQ(stats.upload_total, 1200u);
  EXPECT_EQ(stats.download_speed, 0u);
  EXPECT_EQ(stats.upload_speed, 0u);

  // Second reading: the differences.
  EXPECT_TRUE(apply_reading(stats, {8000, 1500}));
  EXPECT_EQ(stats.download_speed, 3000u);
  EXPECT_EQ(stats.upload_speed, 300u);
  EXPECT_EQ(stats.download_total, 8000u);
  EXPECT_EQ(stats.upload_total, 1500u);

  // "0|0" between readings changes nothing, speeds included.
  EXPECT_FALSE(apply_reading(stats, {0, 0}));
  EXPECT_EQ(stats.download_speed, 3000u);
  EXPECT_EQ(stats.download_total, 8000u);

  // Counters went down (adapter recreated): speeds 0, totals take the smaller values.
  EXPECT_TRUE(apply_reading(stats, {100, 2000}));
  EXPECT_EQ(stats.download_speed, 0u);
  EXPECT_EQ(stats.upload_speed, 500u);
  EXPECT_EQ(stats.download_total, 100u);
  EXPECT_EQ(stats.upload_total, 2000u);

  // Latency and the connection time are not the reading's business.
  EXPECT_EQ(stats.latency_ms, 42u);
  EXPECT_EQ(stats.connected_since, "2025-03-07T09:05:03.042Z");
}

TEST(AdapterReading, SpeedsWaitForANonZeroDownloadTotal) {
  // Only sent bytes so far: the download total stays 0, so no speed is computed yet.
  TrafficStats stats;
  EXPECT_TRUE(apply_reading(stats, {0, 700}));
  EXPECT_TRUE(apply_reading(stats, {0, 900}));
  EXPECT_EQ(stats.upload_speed, 0u);
  EXPECT_EQ(stats.upload_total, 900u);
  EXPECT_TRUE(apply_reading(stats, {50, 1000}));
  EXPECT_EQ(stats.upload_speed, 0u);
  EXPECT_TRUE(apply_reading(stats, {80, 1100}));
  EXPECT_EQ(stats.download_speed, 30u);
  EXPECT_EQ(stats.upload_speed, 100u);
}

TEST(AdapterReading, WholeMillisecondsTruncate) {
  using namespace std::chrono;
  EXPECT_EQ(whole_milliseconds(nanoseconds(0)), 0u);
  EXPECT_EQ(whole_milliseconds(nanoseconds(999'999)), 0u);
  EXPECT_EQ(whole_milliseconds(nanoseconds(1'000'000)), 1u);
  EXPECT_EQ(whole_milliseconds(seconds(3) + nanoseconds(2'999'999)), 3002u);
}

TEST(StatsRecord, IsCompactJsonInFixedOrder) {
  TrafficStats stats{1, 2, 3, 4, std::string("2025-03-07T09:05:03.042Z"), 18446744073709551615u};
  EXPECT_EQ(
      to_json_text(stats),
      "{\"upload_speed\":1,\"download_speed\":2,\"upload_total\":3,\"download_total\":4,"
      "\"connected_since\":\"2025-03-07T09:05:03.042Z\",\"latency_ms\":18446744073709551615}");
  EXPECT_EQ(to_json_text(TrafficStats{}),
            "{\"upload_speed\":0,\"download_speed\":0,\"upload_total\":0,\"download_total\":0,"
            "\"connected_since\":null,\"latency_ms\":0}");
}

}  // namespace
}  // namespace tavrisol
