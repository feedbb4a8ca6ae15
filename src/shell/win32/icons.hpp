// Icons from the program's resources, decoded at a chosen size.
#pragma once

#include <windows.h>

namespace tavrisol::shell::win32 {

// The largest image of the icon resource `id` of `module` (which may be a module loaded as
// a data file), decoded at its own size; nullptr when the resource is missing or cannot be
// decoded.
HICON load_largest_icon(HMODULE module, int id);

// The image of the icon resource `id` that best fits `size` pixels square, scaled to it.
HICON load_icon_of_size(HMODULE module, int id, int size);

// The pixel size of an icon; 0 when it cannot be read.
int icon_width(HICON icon);

}  // namespace tavrisol::shell::win32
