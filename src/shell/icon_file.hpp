// Windows icon files (.ico) whose images are stored as PNG: the tray and application
// icons the program carries.
#pragma once

#include <optional>
#include <string_view>

namespace tavrisol::shell {

struct IconImage {
  int width = 0;
  int height = 0;
  std::string_view png;  // the image's bytes inside the file
};

// The largest image of the file (by width, then height); nothing when the file is not a
// well-formed icon file, or the chosen image lies outside it or is not PNG.
std::optional<IconImage> largest_icon_image(std::string_view file);

// The image of exactly `size` pixels square; nothing when the file has none.
std::optional<IconImage> icon_image_of_size(std::string_view file, int size);

}  // namespace tavrisol::shell
