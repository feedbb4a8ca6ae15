// Small engine data files for tests, written as the engine reads them: geoip.dat a
// GeoIPList (entries of a country code and CIDRs), geosite.dat a GeoSiteList (entries of a
// country code and domains).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrisol::test {

inline std::string proto_varint(std::uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  bytes += static_cast<char>(value);
  return bytes;
}

// Field `number` with wire type 2 (bytes) holding `payload`.
inline std::string proto_bytes(int number, const std::string& payload) {
  return proto_varint(static_cast<std::uint64_t>(number) << 3 | 2) + proto_varint(payload.size()) +
         payload;
}

inline std::string proto_number(int number, std::uint64_t value) {
  return proto_varint(static_cast<std::uint64_t>(number) << 3) + proto_varint(value);
}

// One IPv4 range, such as {"198.18.1.0", 24}.
struct Ipv4Range {
  std::string address;
  int prefix;
};

inline std::string ipv4_bytes(const std::string& address) {
  std::string bytes;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = address.find('.', start);
    bytes += static_cast<char>(std::stoi(address.substr(start, dot - start)));
    start = dot + 1;
  }
  return bytes;
}

// A GeoIPList of {country code, ranges}.
inline std::string geoip_file(
    const std::vector<std::pair<std::string, std::vector<Ipv4Range>>>& entries) {
  std::string file;
  for (const auto& [code, ranges] : entries) {
    std::string entry = proto_bytes(1, code);
    for (const auto& range : ranges) {
      entry += proto_bytes(2, proto_bytes(1, ipv4_bytes(range.address)) +
                                  proto_number(2, static_cast<std::uint64_t>(range.prefix)));
    }
    file += proto_bytes(1, entry);
  }
  return file;
}

// A GeoSiteList of {country code, domains} (each a domain with its subdomains).
inline std::string geosite_file(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  std::string file;
  for (const auto& [code, domains] : entries) {
    std::string entry = proto_bytes(1, code);
    for (const auto& domain : domains) {
      entry += proto_bytes(2, proto_number(1, 2) + proto_bytes(2, domain));
    }
    file += proto_bytes(1, entry);
  }
  return file;
}

}  // namespace tavrisol::test
