#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "../app_paths.hpp"
#include "../paths.hpp"

namespace tavrisol::platform {

namespace fs = std::filesystem;

std::optional<fs::path> program_dir() {
  std::error_code error;
  auto exe = fs::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

fs::path choose_resource_dir(const fs::path& program_folder,
                             const std::function<bool(const fs::path&)>& exists) {
  if (exists(program_folder / "resources")) return program_folder;
  // Installed: the program in <prefix>/bin, its outside programs in <prefix>/lib/tavrisol.
  fs::path installed = (program_folder / ".." / "lib" / "tavrisol").lexically_normal();
  if (exists(installed / "resources")) return installed;
  return program_folder;
}

std::optional<fs::path> resource_dir() {
  const auto folder = program_dir();
  if (!folder) return std::nullopt;
  return choose_resource_dir(*folder, [](const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
  });
}

namespace {

// The user's home folder from the password database, when it names an absolute one.
std::optional<fs::path> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  // Grows the buffer when an entry does not fit, up to a bound.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace

std::optional<fs::path> user_data_dir(const std::string& identifier) {
  // XDG base directories: a relative $XDG_DATA_HOME is invalid and must be ignored.
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/') {
    return fs::path(data_home) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return fs::path(home) / ".local" / "share" / identifier;
  }
  if (auto home = password_home()) return *home / ".local" / "share" / identifier;
  return std::nullopt;
}

std::optional<fs::path> machine_data_dir(const std::string& identifier) {
  return user_data_dir(identifier);
}

std::optional<fs::path> SystemAppPaths::resource_dir() const { return platform::resource_dir(); }

std::optional<fs::path> SystemAppPaths::app_data_dir() const {
  return user_data_dir(kAppIdentifier);
}

std::optional<fs::path> SystemAppPaths::machine_data_dir() const {
  return platform::machine_data_dir(kAppIdentifier);
}

}  // namespace tavrisol::platform
