// What the engine's data files hold: geoip.dat (a GeoIPList) and geosite.dat (a
// GeoSiteList) are protobuf files, a list of entries each named by a `country_code` string
// (field 1 of the entry, the list's entries being its field 1). The engine refuses to start
// on a rule that names an entry its file lacks, so the connect asks before it adds one.
//
// The reader walks the list without loading it: each entry's fields are read or skipped in
// turn, and only the names are kept, under fixed limits (file size, entry count, name
// length), so a damaged or hostile file costs a bounded amount of work and memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace tavrisol {

// Limits of the reader: a file larger than this is refused, and so is a list with more
// entries or an entry name longer than these.
inline constexpr std::uint64_t kDataFileMaxBytes = 256ull << 20;
inline constexpr std::size_t kDataFileMaxEntries = 100000;
inline constexpr std::size_t kDataFileMaxNameBytes = 256;

// The sequential bytes of one file: read the next bytes, or step over some.
class DataFileBytes {
 public:
  virtual ~DataFileBytes() = default;
  // Fills `into` with the next `size` bytes; false when fewer are left.
  virtual bool read(char* into, std::size_t size) = 0;
  // Steps over the next `size` bytes; false when fewer are left.
  virtual bool skip(std::uint64_t size) = 0;
  // How many bytes are left.
  virtual std::uint64_t left() const = 0;
};

// The entry names of a list, in upper case (the engine matches them without regard to
// case); an error text when the bytes are not such a list or break a limit.
Expected<std::set<std::string>, std::string> data_file_names(DataFileBytes& bytes);
Expected<std::set<std::string>, std::string> data_file_names(std::string_view bytes);
// The same for a file; a file that is not there is an error too.
Expected<std::set<std::string>, std::string> data_file_names(const std::filesystem::path& file);

// What the connect and `engine_info` need to know of the data files in the engine's folder.
struct EngineDataInfo {
  bool ru_geoip = false;       // geoip.dat has "RU"
  bool ru_geosite = false;     // geosite.dat has "CATEGORY-RU"
  bool private_geoip = false;  // geoip.dat has "PRIVATE"
};

// A file that is missing or cannot be read counts as holding nothing.
EngineDataInfo read_engine_data_info(const std::filesystem::path& folder);

}  // namespace tavrisol
