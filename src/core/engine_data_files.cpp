/*
 * Collects entry names from a protobuf list and reduces them to three flags. The overloads of
 * data_file_names differ only in their byte source, memory or a buffered file, and meet in the one
 * that walks the list. The walk keeps nested budgets, one for the list and one for the current
 * entry; the helpers lower the budget they are given as they consume bytes, so a length in the
 * data cannot lead past its enclosing message. Budget and source position must therefore move
 * together. The first error ends the walk, and read_engine_data_info turns it into false flags.
 */
#include "engine_data_files.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

namespace tavrisol {

namespace {

class MemoryBytes final : public DataFileBytes {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  bool read(char* into, std::size_t size) override {
    // string_view::copy would quietly copy fewer bytes, so a short source has to be refused here.
    if (size > bytes_.size()) return false;
    bytes_.copy(into, size);
    bytes_.remove_prefix(size);
    return true;
  }
  bool skip(std::uint64_t size) override {
    if (size > bytes_.size()) return false;
    bytes_.remove_prefix(static_cast<std::size_t>(size));
    return true;
  }
  std::uint64_t left() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// Reads through a buffer of its own: the names are a few bytes among many small fields
// that are stepped over, which the stream would each answer with a seek.
class FileBytes final : public DataFileBytes {
 public:
  FileBytes(std::ifstream& stream, std::uint64_t size) : stream_(stream), left_(size) {}
  bool read(char* into, std::size_t size) override {
    if (size > left_) return false;
    while (size > 0) {
      // One request may span several buffer loads. When the file ends early, into is left partly
      // filled and the caller must discard it.
      if (at_ == filled_ && !refill()) return false;
      const std::size_t n = std::min(size, filled_ - at_);
      std::copy_n(buffer_.data() + at_, n, into);
      at_ += n;
      into += n;
      size -= n;
      left_ -= n;
    }
    return true;
  }
  bool skip(std::uint64_t size) override {
    if (size > left_) return false;
    const std::uint64_t buffered = filled_ - at_;
    if (size <= buffered) {
      at_ += static_cast<std::size_t>(size);
    } else {
      // The stream already stands behind the buffered bytes, so only the rest is sought: with 536
      // bytes buffered, skipping 1000 seeks 464 forward.
      if (!stream_.seekg(static_cast<std::streamoff>(size - buffered), std::ios::cur)) return false;
      at_ = filled_ = 0;
    }
    left_ -= size;
    return true;
  }
  std::uint64_t left() const override { return left_; }

 private:
  bool refill() {
    stream_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    filled_ = static_cast<std::size_t>(stream_.gcount());
    at_ = 0;
    // A short last read sets eofbit and failbit; left set, they would make a later seekg fail
    // although bytes were delivered.
    if (filled_ > 0) stream_.clear();
    return filled_ > 0;
  }

  std::ifstream& stream_;
  std::uint64_t left_;
  std::array<char, 64 * 1024> buffer_{};
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

constexpr char kDamaged[] = "not a list of named entries";

// A varint of at most ten bytes, not past `limit` bytes of the source.
bool read_varint(DataFileBytes& bytes, std::uint64_t& limit, std::uint64_t& value) {
  value = 0;
  // Seven bits per byte, lowest group first: the bytes 0xAC 0x02 give 44 + (2 << 7) = 300. Ten
  // bytes that all have the top bit set are refused.
  for (int shift = 0; shift < 70; shift += 7) {
    char byte = 0;
    if (limit == 0 || !bytes.read(&byte, 1)) return false;
    --limit;
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(byte) & 0x7f) << shift;
    if ((static_cast<unsigned char>(byte) & 0x80) == 0) return true;
  }
  return false;
}

// Steps over one field's value of the given wire type within `limit`.
bool skip_value(DataFileBytes& bytes, std::uint64_t& limit, std::uint64_t wire_type) {
  std::uint64_t size = 0;
  switch (wire_type) {
    case 0: return read_varint(bytes, limit, size);
    case 1: size = 8; break;
    case 2:
      if (!read_varint(bytes, limit, size)) return false;
      break;
    case 5: size = 4; break;
    default: return false;  // groups (3, 4) are not used by these files
  }
  // Checked against the enclosing budget first, as the source may well hold more bytes than this
  // message does.
  if (size > limit || !bytes.skip(size)) return false;
  limit -= size;
  return true;
}

// The name (field 1) of an entry of `size` bytes; empty when it has none.
Expected<std::string, std::string> entry_name(DataFileBytes& bytes, std::uint64_t size) {
  std::string name;
  while (size > 0) {
    std::uint64_t key = 0;
    if (!read_varint(bytes, size, key)) return unexpected(std::string(kDamaged));
    // A key holds the field number above three bits of wire type: key 10 is field 1 with type 2, a
    // length-prefixed value.
    if (key >> 3 == 1 && (key & 7) == 2) {
      std::uint64_t length = 0;
      if (!read_varint(bytes, size, length) || length > size) {
        return unexpected(std::string(kDamaged));
      }
      if (length > kDataFileMaxNameBytes)
        return unexpected(std::string("an entry name is too long"));
      // A repeated name field overwrites the earlier one, so the last stands.
      name.assign(static_cast<std::size_t>(length), '\0');
      if (!bytes.read(name.data(), name.size())) return unexpected(std::string(kDamaged));
      size -= length;
    } else if (!skip_value(bytes, size, key & 7)) {
      return unexpected(std::string(kDamaged));
    }
  }
  return name;
}

std::string upper_case(std::string text) {
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool holds(const Expected<std::set<std::string>, std::string>& names, const char* name) {
  return names && names->count(name) > 0;
}

}  // namespace

Expected<std::set<std::string>, std::string> data_file_names(DataFileBytes& bytes) {
  std::set<std::string> names;
  std::size_t entries = 0;
  std::uint64_t left = bytes.left();
  while (left > 0) {
    std::uint64_t key = 0;
    if (!read_varint(bytes, left, key)) return unexpected(std::string(kDamaged));
    if (key >> 3 != 1 || (key & 7) != 2) {
      // Another field of the list: not ours to read, but it may be there.
      if (!skip_value(bytes, left, key & 7)) return unexpected(std::string(kDamaged));
      continue;
    }
    std::uint64_t size = 0;
    if (!read_varint(bytes, left, size) || size > left) return unexpected(std::string(kDamaged));
    // Counts unnamed and repeated entries too, which the size of the set would miss.
    if (++entries > kDataFileMaxEntries) return unexpected(std::string("too many entries"));
    auto name = entry_name(bytes, size);
    if (!name) return unexpected(std::move(name.error()));
    // entry_name counted down its own copy of size and, on success, consumed exactly that many
    // bytes.
    left -= size;
    if (!name->empty()) names.insert(upper_case(std::move(*name)));
  }
  return names;
}

Expected<std::set<std::string>, std::string> data_file_names(std::string_view bytes) {
  MemoryBytes source(bytes);
  return data_file_names(source);
}

Expected<std::set<std::string>, std::string> data_file_names(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return unexpected(error.message());
  if (size > kDataFileMaxBytes) return unexpected(std::string("the file is too large"));
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return unexpected(std::string("cannot open the file"));
  // source keeps a reference to stream, which therefore has to outlive it.
  FileBytes source(stream, size);
  return data_file_names(source);
}

EngineDataInfo read_engine_data_info(const std::filesystem::path& folder) {
  const auto geoip = data_file_names(folder / "geoip.dat");
  const auto geosite = data_file_names(folder / "geosite.dat");
  EngineDataInfo info;
  // The names asked for must be in upper case, as data_file_names stores them that way.
  info.ru_geoip = holds(geoip, "RU");
  info.private_geoip = holds(geoip, "PRIVATE");
  info.ru_geosite = holds(geosite, "CATEGORY-RU");
  return info;
}

}  // namespace tavrisol
