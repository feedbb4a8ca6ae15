#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "../paths.hpp"

namespace tavrisol::platform {

std::optional<std::filesystem::path> program_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> user_data_dir(const std::string& identifier) {
  // XDG base directories: a relative $XDG_DATA_HOME is invalid and must be ignored.
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/') {
    return std::filesystem::path(data_home) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  return std::nullopt;
}

}  // namespace tavrisol::platform
