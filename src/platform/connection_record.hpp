// WinINet's per-connection record, the binary value
// HKCU\...\Internet Settings\Connections\DefaultConnectionSettings: what WinINet and WinHTTP
// (and through it Chrome and Edge) take the user's proxy setting from. Encoded and decoded
// here without an OS header, so the layout is checked on any host.
//
// Layout, every number a little-endian 32-bit value: the record's version, a change counter
// (one more on every write), the flags below, then the proxy server, the bypass list and the
// PAC address, each as its length in bytes and its bytes (ANSI text, no NUL); whatever
// follows (auto-detection's own findings) is kept as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrisol::platform {

inline constexpr std::uint32_t kConnectionRecordVersion = 0x46;
// The flags: the PROXY_TYPE_* values of WinINet's INTERNET_PER_CONN_FLAGS.
inline constexpr std::uint32_t kConnectionDirect = 0x01;
inline constexpr std::uint32_t kConnectionProxy = 0x02;
inline constexpr std::uint32_t kConnectionAutoProxyUrl = 0x04;
inline constexpr std::uint32_t kConnectionAutoDetect = 0x08;

struct ConnectionRecord {
  std::uint32_t version = kConnectionRecordVersion;
  std::uint32_t counter = 0;
  std::uint32_t flags = kConnectionDirect;
  std::string proxy_server;
  std::string proxy_bypass;
  std::string auto_config_url;
  // The bytes after the PAC address; a record written from nothing gets 32 zero bytes, as
  // Windows writes a record that has detected nothing yet.
  std::vector<std::uint8_t> rest = std::vector<std::uint8_t>(32, 0);
  bool operator==(const ConnectionRecord&) const = default;
};

// The record from its bytes; none when they are too short for the version, counter and
// flags. Texts whose lengths run past the end are read as empty, with nothing after them.
std::optional<ConnectionRecord> decode_connection_record(const std::vector<std::uint8_t>& bytes);

std::vector<std::uint8_t> encode_connection_record(const ConnectionRecord& record);

// The flags a setting gives: direct always, then a manual proxy, a PAC address and
// auto-detection as they are on.
std::uint32_t connection_flags(bool proxy, bool auto_config_url, bool auto_detect);

// `current` (none: no record yet) rewritten with `flags` and the three texts, its counter one
// more, its version and the rest kept.
ConnectionRecord next_connection_record(const std::optional<ConnectionRecord>& current,
                                        std::uint32_t flags, std::string proxy_server,
                                        std::string proxy_bypass, std::string auto_config_url);

}  // namespace tavrisol::platform
