/*
 * Converts a path's native wide text to a std::string through narrow().
 */
#include "../platform_services.hpp"
#include "wide_text.hpp"

namespace tavrisol::platform {

std::string path_argument(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace tavrisol::platform
