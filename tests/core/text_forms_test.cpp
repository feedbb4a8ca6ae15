/*
 * Pins the exact bytes of the text conversions: quoting paths for reports, repairing UTF-8,
 * trimming white space, and the wire forms of the status and the traffic statistics. The first
 * three are tables of input and expected output run in a loop; the others compare literal strings.
 * The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "text.hpp"
#include "traffic_stats.hpp"
#include "tunnel_status.hpp"

namespace tavrisol {
namespace {

TEST(QuotedPath, EscapesAsTheReportLinesShowThem) {
  struct Case {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/opt/tavrisol/resources/xray", "\"/opt/tavrisol/resources/xray\""},
      {"C:\\App\\resources\\xray.exe", "\"C:\\\\App\\\\resources\\\\xray.exe\""},
      {"/a \"b\"/c", "\"/a \\\"b\\\"/c\""},
      {"/tab\there/cr\rlf\n", "\"/tab\\there/cr\\rlf\\n\""},
      {std::string("/esc\x1b/del\x7f"), "\"/esc\\u{1b}/del\\u{7f}\""},
      // The C1 controls U+0080 to U+009F by their code point; U+00A0 is no control.
      {"/c1\u0080/\u0085/\u009f/\u00a0", "\"/c1\\u{80}/\\u{85}/\\u{9f}/\u00a0\""},
      {std::string("/lone\xC2/\xC2\xC2\x85"), "\"/lone\xEF\xBF\xBD/\xEF\xBF\xBD\\u{85}\""},
      {"/домой/файл", "\"/домой/файл\""},
      {std::string("/bad\xff"), "\"/bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_path(std::filesystem::path(c.path)), c.quoted) << c.path;
  }
}

// The count of U+FFFD depends on how far a sequence could still have been valid. E2 82 is the
// start of a real character and gives one; ED can never be followed by A0, so ED A0 80 gives
// three.
TEST(Utf8Lossy, ReplacesEachIllFormedSubpartOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one U+FFFD
      {"\xE2\x82(", "\xEF\xBF\xBD("},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// Trimming goes by whole characters, not bytes, and does not repair the text: a stray FF or C2 at
// an end stays as it is, unlike in utf8_lossy().
TEST(TrimWhiteSpace, CutsUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  12|34\r\n", "12|34"},
      {"\u00a012|34\u00a0", "12|34"},              // no-break space
      {"\u3000192.168.1.1\u3000", "192.168.1.1"},  // ideographic space
      {"\t\u0085\u2000\u200a\u2028\u2029\u202f\u205f\u1680 x \u00a0y\r\n\u3000\v\f",
       "x \u00a0y"},  // mixed; inner space kept
      {"\u00a0\u3000 \n", ""},
      {"", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white
      {"\xff x \xC2", "\xff x \xC2"},      // invalid bytes are kept
      {"\u00e9", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(TextForms, TrimAndWireForms) {
  EXPECT_EQ(trim_ascii("  12|34\r\n"), "12|34");
  EXPECT_EQ(trim_ascii(" \t\n"), "");
  EXPECT_EQ(to_wire(TunnelStatus::disconnected), "disconnected");
  EXPECT_EQ(to_wire(TunnelStatus::connecting), "connecting");
  EXPECT_EQ(to_wire(TunnelStatus::connected), "connected");
  EXPECT_EQ(to_wire(TunnelStatus::error), "error");
}

TEST(TrafficStatsJson, SixMembersInOrderCompact) {
  EXPECT_EQ(to_json_text(TrafficStats{}),
            "{\"upload_speed\":0,\"download_speed\":0,\"upload_total\":0,\"download_total\":0,"
            "\"connected_since\":null,\"latency_ms\":0}");
  // The largest 64-bit total has to be printed digit for digit; passing through a double would
  // round it to 18446744073709551616.
  TrafficStats stats{1, 2, 3, 18446744073709551615ull, "2025-03-07T09:05:03.042Z", 42};
  EXPECT_EQ(
      to_json_text(stats),
      "{\"upload_speed\":1,\"download_speed\":2,\"upload_total\":3,"
      "\"download_total\":18446744073709551615,\"connected_since\":\"2025-03-07T09:05:03.042Z\","
      "\"latency_ms\":42}");
}

}  // namespace
}  // namespace tavrisol
