// Pure parts of the connect sequence: the moment text and the server address.
#include <gtest/gtest.h>

#include <chrono>

#include "server_address.hpp"
#include "utc_time.hpp"

namespace tavrisol {
namespace {

using namespace std::chrono;

TEST(UtcTimestamp, GregorianDatesAndTruncatedMilliseconds) {
  struct Case {
    system_clock::duration since_epoch;
    const char* text;
  } cases[] = {
      {seconds(0), "1970-01-01T00:00:00.000Z"},
      {seconds(1741338303) + milliseconds(42), "2025-03-07T09:05:03.042Z"},
      // 2000 is a leap year (divisible by 400): 29 February exists.
      {seconds(951868799) + milliseconds(999), "2000-02-29T23:59:59.999Z"},
      {seconds(951868800), "2000-03-01T00:00:00.000Z"},
      // 2100 is not (a whole century not divisible by 400): 28 February is followed by 1 March.
      {seconds(4107542400) - seconds(1), "2100-02-28T23:59:59.000Z"},
      {seconds(4107542400), "2100-03-01T00:00:00.000Z"},
      // Day 366 of a leap year, and the last moment of a century year.
      {seconds(1735689599), "2024-12-31T23:59:59.000Z"},
      {seconds(946684799) + microseconds(999999), "1999-12-31T23:59:59.999Z"},
      // The sub-second part is cut, never rounded.
      {seconds(1741338303) + microseconds(42999), "2025-03-07T09:05:03.042Z"},
      {seconds(1741338303) + nanoseconds(999999999), "2025-03-07T09:05:03.999Z"},
  };
  for (const auto& c : cases) {
    const auto text = utc_timestamp(system_clock::time_point(c.since_epoch));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), 24u);
  }
}

TEST(ServerAddress, FirstResolvingPointerDecides) {
  struct Case {
    const char* config;
    std::optional<std::string> address;
  } cases[] = {
      {R"({"outbounds":[{"settings":{"vnext":[{"address":"203.0.113.5","port":443}]}}]})",
       "203.0.113.5"},
      {R"({"outbounds":[{"settings":{"servers":[{"address":"vpn.example.net"}]}}]})",
       "vpn.example.net"},
      // Both present: vnext first.
      {R"({"outbounds":[{"settings":{"vnext":[{"address":"a"}],"servers":[{"address":"b"}]}}]})",
       "a"},
      // The first pointer resolves to a non-string: the search stops there.
      {R"({"outbounds":[{"settings":{"vnext":[{"address":5}],"servers":[{"address":"b"}]}}]})",
       std::nullopt},
      {R"({"outbounds":[{"settings":{"vnext":[{"address":null}],"servers":[{"address":"b"}]}}]})",
       std::nullopt},
      // The first does not resolve (empty list, missing member): the second is asked.
      {R"({"outbounds":[{"settings":{"vnext":[],"servers":[{"address":"b"}]}}]})", "b"},
      {R"({"outbounds":[{"settings":{"vnext":[{"port":1}],"servers":[{"address":"b"}]}}]})", "b"},
      {R"({"outbounds":[{"settings":{"servers":[{"address":["x"]}]}}]})", std::nullopt},
      // Only the first outbound is looked at.
      {R"({"outbounds":[{"protocol":"freedom"},{"settings":{"vnext":[{"address":"a"}]}}]})",
       std::nullopt},
      // An object member named "0" is what the pointer's "0" names in an object.
      {R"({"outbounds":{"0":{"settings":{"vnext":{"0":{"address":"obj"}}}}}})", "obj"},
      {R"({"outbounds":[{"settings":{"vnext":{"address":"a"}}}]})", std::nullopt},
      {R"({"outbounds":[]})", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {R"("text")", std::nullopt},
      {"not json at all", std::nullopt},
      {"", std::nullopt},
      {R"({"outbounds":[{"settings":{"vnext":[{"address":""}]}}]})", ""},
      {R"({"outbounds":[{"settings":{"vnext":[{"address":"\u0441\u0435\u0440\u0432\u0435\u0440"}]}}]})",
       "\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_address_of(c.config), c.address) << c.config;
}

}  // namespace
}  // namespace tavrisol
