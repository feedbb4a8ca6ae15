#pragma once

#include <string_view>

namespace tavrisol::shell {

// How the web view draws. With a GPU, WebKit composites the page's layers with GL. Without
// one, GL is Mesa's software rasteriser, which costs more than painting the page directly:
// over 200 MiB more in the web process, a quarter more CPU for the connected screen's
// once-a-second update, and the rasteriser's libraries (about 30 MiB) in this process for
// as long as it runs, web view or not.
enum class Rendering { composited, software };

// `requested`: the TAVRISOL_RENDERING variable ("composited" or "software"; anything else
// lets the machine decide); `always_software`: Mesa's LIBGL_ALWAYS_SOFTWARE;
// `render_node`: whether the machine has a GPU render node (/dev/dri/renderD*).
Rendering choose_rendering(std::string_view requested, std::string_view always_software,
                           bool render_node);

}  // namespace tavrisol::shell
