/*
 * Reads and rebuilds the connection record with bounds-checked offsets, so truncated input still
 * yields a usable value. A change goes through decode_connection_record, then
 * next_connection_record with bits from connection_flags, then encode_connection_record, whose
 * field order must match the decoder's.
 */
#include "connection_record.hpp"

#include <cstddef>
#include <utility>

namespace tavrisol::platform {
namespace {

constexpr std::size_t kHeaderSize = 12;

std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // The top byte is made unsigned before its shift, because 0x80 or more moved up 24 bits does not
  // fit a signed int.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void put_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void put_text(std::vector<std::uint8_t>& bytes, const std::string& text) {
  put_u32(bytes, static_cast<std::uint32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
}

// One length-prefixed text at `at`, moving `at` past it; none when it runs past the end.
std::optional<std::string> take_text(const std::vector<std::uint8_t>& bytes, std::size_t& at) {
  // Needs `at` within the buffer, or the unsigned subtraction wraps. Comparing what remains,
  // rather than adding `length` to `at`, keeps a huge stored length from overflowing the check.
  // With `at` 12 and length 5, the text is bytes 16 to 20 and `at` becomes 21.
  if (bytes.size() - at < 4) return std::nullopt;
  const std::uint32_t length = read_u32(bytes, at);
  if (bytes.size() - at - 4 < length) return std::nullopt;
  std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
  at += 4 + length;
  return text;
}

}  // namespace

std::optional<ConnectionRecord> decode_connection_record(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  ConnectionRecord record;
  record.version = read_u32(bytes, 0);
  record.counter = read_u32(bytes, 4);
  record.flags = read_u32(bytes, 8);
  // Drops the 32 default zeros, so a record whose texts are cut short comes back with an empty
  // tail.
  record.rest.clear();
  std::size_t at = kHeaderSize;
  auto server = take_text(bytes, at);
  // Each text starts where the previous one ended, so one failure skips the others and none of the
  // three is kept.
  auto bypass = server ? take_text(bytes, at) : std::nullopt;
  auto pac = bypass ? take_text(bytes, at) : std::nullopt;
  if (!pac) return record;
  record.proxy_server = std::move(*server);
  record.proxy_bypass = std::move(*bypass);
  record.auto_config_url = std::move(*pac);
  record.rest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  return record;
}

std::vector<std::uint8_t> encode_connection_record(const ConnectionRecord& record) {
  std::vector<std::uint8_t> bytes;
  put_u32(bytes, record.version);
  put_u32(bytes, record.counter);
  put_u32(bytes, record.flags);
  put_text(bytes, record.proxy_server);
  put_text(bytes, record.proxy_bypass);
  put_text(bytes, record.auto_config_url);
  bytes.insert(bytes.end(), record.rest.begin(), record.rest.end());
  return bytes;
}

std::uint32_t connection_flags(bool proxy, bool auto_config_url, bool auto_detect) {
  // The bits combine: proxy and auto-detection without a PAC address give 0x01 | 0x02 | 0x08 =
  // 0x0B.
  return kConnectionDirect | (proxy ? kConnectionProxy : 0) |
         (auto_config_url ? kConnectionAutoProxyUrl : 0) |
         (auto_detect ? kConnectionAutoDetect : 0);
}

ConnectionRecord next_connection_record(const std::optional<ConnectionRecord>& current,
                                        std::uint32_t flags, std::string proxy_server,
                                        std::string proxy_bypass, std::string auto_config_url) {
  ConnectionRecord record = current.value_or(ConnectionRecord{});
  // Unsigned, so after 0xFFFFFFFF the counter goes on at 0.
  record.counter = current ? current->counter + 1 : 1;
  // An empty tail, as decoding cut-short texts leaves it, gets the default 32 zero bytes back.
  if (record.rest.empty()) record.rest = ConnectionRecord{}.rest;
  record.flags = flags;
  record.proxy_server = std::move(proxy_server);
  record.proxy_bypass = std::move(proxy_bypass);
  record.auto_config_url = std::move(auto_config_url);
  return record;
}

}  // namespace tavrisol::platform
