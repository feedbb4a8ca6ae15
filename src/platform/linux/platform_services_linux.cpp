/*
 * Turns a path into argument text; POSIX paths are already narrow strings, so no conversion
 * happens.
 */
#include "../platform_services.hpp"

namespace tavrisol::platform {

std::string path_argument(const std::filesystem::path& path) { return path.string(); }

}  // namespace tavrisol::platform
