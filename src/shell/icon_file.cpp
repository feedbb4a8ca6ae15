/*
 * Picks PNG images out of an .ico file held in memory: the largest, or one of an exact square
 * size. Both lookups parse the whole directory anew and copy no image data, so a result's view
 * points into the caller's buffer, which must outlive it. One bad entry rejects the whole file,
 * and neither lookup then finds anything.
 */
#include "icon_file.hpp"

#include <cstdint>
#include <vector>

namespace tavrisol::shell {
namespace {

std::uint32_t le16(std::string_view bytes, std::size_t at) {
  // The unsigned casts keep a byte of 0x80 or more from sign-extending where char is signed; bytes
  // 00 01 give 256. The caller checks the bounds.
  return static_cast<std::uint8_t>(bytes[at]) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return le16(bytes, at) | (le16(bytes, at + 2) << 16);
}

// Every directory entry of a well-formed file; empty when the header is wrong or any
// entry points outside the file or at something other than PNG.
std::vector<IconImage> images(std::string_view file) {
  constexpr std::size_t kHeader = 6;
  constexpr std::size_t kEntry = 16;
  if (file.size() < kHeader || le16(file, 0) != 0 || le16(file, 2) != 1) return {};
  const std::size_t count = le16(file, 4);
  if (count == 0 || file.size() < kHeader + count * kEntry) return {};
  std::vector<IconImage> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeader + i * kEntry;
    // Each side is stored in one byte, so 0 stands for 256.
    const int width =
        static_cast<std::uint8_t>(file[entry]) == 0 ? 256 : static_cast<std::uint8_t>(file[entry]);
    const int height = static_cast<std::uint8_t>(file[entry + 1]) == 0
                           ? 256
                           : static_cast<std::uint8_t>(file[entry + 1]);
    const std::uint64_t size = le32(file, entry + 8);
    const std::uint64_t offset = le32(file, entry + 12);
    // Added in 64 bits, two 32-bit fields cannot wrap round and pass the check; 8 is the length of
    // the PNG signature.
    if (size < 8 || offset + size > file.size()) return {};
    std::string_view png = file.substr(offset, size);
    if (!png.starts_with("\x89PNG\r\n\x1a\n")) return {};
    out.push_back({width, height, png});
  }
  return out;
}

}  // namespace

std::optional<IconImage> largest_icon_image(std::string_view file) {
  std::optional<IconImage> best;
  for (const IconImage& image : images(file)) {
    // Strict comparisons keep the earlier of two entries of equal size.
    if (!best || image.width > best->width ||
        (image.width == best->width && image.height > best->height)) {
      best = image;
    }
  }
  return best;
}

std::optional<IconImage> icon_image_of_size(std::string_view file, int size) {
  for (const IconImage& image : images(file)) {
    if (image.width == size && image.height == size) return image;
  }
  return std::nullopt;
}

}  // namespace tavrisol::shell
