// WinINet's per-connection record: its layout, and the record each write leaves.
#include <gtest/gtest.h>

#include "platform/connection_record.hpp"

namespace tavrisol::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view value) {
  Bytes bytes = {static_cast<std::uint8_t>(value.size()), 0, 0, 0};
  bytes.insert(bytes.end(), value.begin(), value.end());
  return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A record as Windows writes it: version 0x46, counter 0x2a, flags 0x0b (direct, proxy,
// auto-detect), the three texts, then what auto-detection found.
const Bytes kWindowsRecord = join({{0x46, 0, 0, 0, 0x2a, 0, 0, 0, 0x0b, 0, 0, 0},
                                   text("proxy.corp.example:3128"),
                                   text("<local>"),
                                   text(""),
                                   {1, 0, 0, 0, 0xc0, 0xa8, 0x01, 0x07}});

TEST(ConnectionRecord, DecodesAndEncodesTheLayoutWindowsWrites) {
  const auto record = decode_connection_record(kWindowsRecord);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, 0x46u);
  EXPECT_EQ(record->counter, 0x2au);
  EXPECT_EQ(record->flags, kConnectionDirect | kConnectionProxy | kConnectionAutoDetect);
  EXPECT_EQ(record->proxy_server, "proxy.corp.example:3128");
  EXPECT_EQ(record->proxy_bypass, "<local>");
  EXPECT_EQ(record->auto_config_url, "");
  EXPECT_EQ(record->rest, (Bytes{1, 0, 0, 0, 0xc0, 0xa8, 0x01, 0x07}));
  EXPECT_EQ(encode_connection_record(*record), kWindowsRecord);
}

TEST(ConnectionRecord, ShortOrBrokenRecords) {
  // Too short for the header: no record.
  EXPECT_FALSE(decode_connection_record({0x46, 0, 0, 0, 1, 0, 0, 0, 0x09, 0, 0}));
  // The header alone, and texts whose lengths run past the end: the flags are kept, the
  // texts read as empty.
  for (const Bytes& bytes :
       {Bytes{0x46, 0, 0, 0, 1, 0, 0, 0, 0x09, 0, 0, 0},
        join({{0x46, 0, 0, 0, 1, 0, 0, 0, 0x09, 0, 0, 0}, text("a:1"), {0xff, 0, 0, 0, 'x'}}),
        join({{0x46, 0, 0, 0, 1, 0, 0, 0, 0x09, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff}})}) {
    const auto record = decode_connection_record(bytes);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->flags, 0x09u);
    EXPECT_EQ(record->proxy_server, "");
    EXPECT_TRUE(record->rest.empty());
  }
}

TEST(ConnectionRecord, EachWriteCountsOneMoreAndKeepsWhatFollows) {
  const auto current = decode_connection_record(kWindowsRecord);
  const auto next = next_connection_record(current, connection_flags(true, false, false),
                                           "127.0.0.1:10809", "localhost;<local>", "");
  EXPECT_EQ(next.version, 0x46u);
  EXPECT_EQ(next.counter, 0x2bu);
  EXPECT_EQ(next.flags, 0x03u);
  EXPECT_EQ(next.proxy_server, "127.0.0.1:10809");
  EXPECT_EQ(next.rest, current->rest);
  EXPECT_EQ(encode_connection_record(next), join({{0x46, 0, 0, 0, 0x2b, 0, 0, 0, 0x03, 0, 0, 0},
                                                  text("127.0.0.1:10809"),
                                                  text("localhost;<local>"),
                                                  text(""),
                                                  {1, 0, 0, 0, 0xc0, 0xa8, 0x01, 0x07}}));

  // From no record: counter 1 and 32 zero bytes after the texts.
  const auto fresh = next_connection_record(std::nullopt, connection_flags(false, true, true), "",
                                            "", "http://wpad/proxy.pac");
  EXPECT_EQ(fresh.counter, 1u);
  EXPECT_EQ(fresh.flags, 0x0du);
  EXPECT_EQ(fresh.rest, Bytes(32, 0));
  EXPECT_EQ(decode_connection_record(encode_connection_record(fresh)), fresh);
}

}  // namespace
}  // namespace tavrisol::platform
