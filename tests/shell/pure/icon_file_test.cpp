// PNG-in-ICO icon files: the committed icons and damaged files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "icon_file.hpp"

namespace tavrisol::shell {
namespace {

// A file that cannot be opened gives an empty string, not an error, so callers that need the
// content assert on it. Binary mode keeps the bytes unchanged.
std::string read(const std::string& name) {
  std::ifstream in(std::filesystem::path(TAVRISOL_ICONS_DIR) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(IconFiles, CommittedIconsHoldTheirSizesAsPng) {
  const std::string tray = read("tray.ico");
  const std::string app = read("tavrisol.ico");
  ASSERT_FALSE(tray.empty());
  ASSERT_FALSE(app.empty());
  auto tray_largest = largest_icon_image(tray);
  ASSERT_TRUE(tray_largest);
  EXPECT_EQ(tray_largest->width, 64);
  auto app_largest = largest_icon_image(app);
  ASSERT_TRUE(app_largest);
  EXPECT_EQ(app_largest->width, 256);  // stored as 0 in the directory
  for (int size : {16, 32, 64}) EXPECT_TRUE(icon_image_of_size(tray, size)) << size;
  for (int size : {16, 32, 64, 128, 256}) EXPECT_TRUE(icon_image_of_size(app, size)) << size;
  EXPECT_FALSE(icon_image_of_size(tray, 128));
  // 32-bit images in the directory.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(static_cast<unsigned char>(tray[6 + i * 16 + 6]), 32);
}

// The packaging set's Apple icon file: an "icns" container whose entries are PNG images of
// the sizes their type codes stand for.
TEST(IconFiles, AppleIconFileHoldsEachSizeAsPng) {
  const std::string file = read("tavrisol.icns");
  ASSERT_GE(file.size(), 8u);
  // Reads a big-endian number without a bounds check; callers make sure four bytes are there. The
  // cast to uint8_t comes first because a signed char such as 0x89 would otherwise spread its sign
  // into the higher bytes.
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(file[at])) << 24) |
           (std::uint32_t(std::uint8_t(file[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(file[at + 2])) << 8) |
           std::uint32_t(std::uint8_t(file[at + 3]));
  };
  EXPECT_EQ(file.substr(0, 4), "icns");
  EXPECT_EQ(be32(4), file.size());
  std::map<std::string, std::uint32_t> sizes;
  // Each entry is a four-byte type, a length that includes these eight bytes, then the image.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::uint32_t length = be32(at + 4);
    // Room for the entry header and the PNG up to its height field; it also keeps a zero length
    // from looping forever.
    ASSERT_GE(length, 8u + 24u);
    ASSERT_LE(at + length, file.size());
    EXPECT_EQ(file.substr(at + 8, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(be32(at + 8 + 16), be32(at + 8 + 20));  // square
    sizes[file.substr(at, 4)] = be32(at + 8 + 16);    // the IHDR width
    at += length;
  }
  const std::map<std::string, std::uint32_t> expected = {{"icp4", 16},  {"icp5", 32},  {"icp6", 64},
                                                         {"ic07", 128}, {"ic08", 256}, {"ic11", 32},
                                                         {"ic12", 64},  {"ic13", 256}};
  // Comparing whole maps catches a missing size as well as an unexpected entry.
  EXPECT_EQ(sizes, expected);
}

TEST(IconFiles, DamagedFilesAreRefused) {
  const std::string good = read("tray.ico");
  std::string bad_type = good;
  bad_type[2] = 2;  // a cursor file
  std::string outside = good;
  outside[6 + 12] = static_cast<char>(0xff);  // first image's offset past the end
  outside[6 + 13] = static_cast<char>(0xff);
  std::string not_png = good;
  // Little-endian, low two bytes only, which is enough while the first image starts below 65536.
  const auto offset =
      static_cast<unsigned char>(good[6 + 12]) | (static_cast<unsigned char>(good[6 + 13]) << 8);
  not_png[offset + 1] = 'X';
  // The cuts fall inside the six-byte header, inside the second directory entry (it spans bytes 22
  // to 37) and one byte before the end. The last case is a valid header with zero images; its
  // explicit length is needed because the text starts with a NUL.
  for (const std::string& file :
       {std::string(), good.substr(0, 5), good.substr(0, 30), good.substr(0, good.size() - 1),
        bad_type, outside, not_png, std::string("\0\0\1\0\0\0", 6)}) {
    EXPECT_FALSE(largest_icon_image(file));
  }
}

}  // namespace
}  // namespace tavrisol::shell
