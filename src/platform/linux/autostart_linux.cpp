/*
 * Keeps one desktop entry in the user's autostart folder, and the presence of that file is the
 * whole record of whether the program starts at login. The query and the change get the path from
 * the same function, so they agree while the environment stays the same. Turning the start on
 * writes an entry naming the running executable; turning it off deletes the file.
 */
#include <cstdlib>
#include <system_error>

#include "../autostart.hpp"
#include "../autostart_entry.hpp"
#include "../files.hpp"
#include "../os_error.hpp"
#include "../platform_services.hpp"

namespace tavrisol::platform {

namespace fs = std::filesystem;

namespace {

constexpr char kRegisterFailed[] = "Failed to register the start at login: ";
constexpr char kRemoveFailed[] = "Failed to remove the start at login: ";
constexpr char kNoConfigFolder[] = "the user's configuration folder cannot be determined";

class LinuxAutostart final : public Autostart {
 public:
  Expected<bool, OsError> registered() override;
  Expected<void, OsError> set(bool enabled) override;
};

}  // namespace

std::optional<fs::path> autostart_entry_path() {
  const fs::path entry = fs::path("autostart") / "app.tavrisol.vpn.desktop";
  // XDG base directories: a relative $XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return fs::path(config) / entry;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return fs::path(home) / ".config" / entry;
  }
  return std::nullopt;
}

// Never gives an error: an unknown folder or a failed lookup reads as not registered. The content
// of the entry is not looked at.
Expected<bool, OsError> LinuxAutostart::registered() {
  const auto path = autostart_entry_path();
  if (!path) return false;
  std::error_code error;
  const bool present = fs::is_regular_file(*path, error);
  return present && !error;
}

Expected<void, OsError> LinuxAutostart::set(bool enabled) {
  const auto path = autostart_entry_path();
  if (!path) {
    // Without a folder there is no entry to remove, so turning off succeeds while turning on
    // fails.
    if (!enabled) return {};
    return unexpected(text_error(std::string(kRegisterFailed) + kNoConfigFolder));
  }
  if (!enabled) {
    std::error_code error;
    // Removing a file that is not there sets no error, so turning off twice succeeds.
    fs::remove(*path, error);
    if (error) return unexpected(prefixed(kRemoveFailed, os_error(error.value())));
    return {};
  }
  std::error_code error;
  // The folder must exist before the write, which makes its temporary file beside the entry and
  // renames it into place.
  fs::create_directories(path->parent_path(), error);
  if (error) return unexpected(prefixed(kRegisterFailed, os_error(error.value())));
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) {
    return unexpected(
        text_error(std::string(kRegisterFailed) + "the program's path cannot be determined"));
  }
  if (auto written = write_private_file(*path, autostart_desktop_entry(self.string())); !written) {
    return unexpected(prefixed(kRegisterFailed, written.error()));
  }
  return {};
}

std::unique_ptr<Autostart> make_autostart() { return std::make_unique<LinuxAutostart>(); }

}  // namespace tavrisol::platform
