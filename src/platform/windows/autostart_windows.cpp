/*
 * Turns the program's start at login on and off for the current user, through one value under the
 * Run key. That value is the whole state: nothing is cached here. Turning on stores the command
 * that autostart_run_command makes from the program's path; turning off deletes the value.
 */
#include <windows.h>

#include <string>

#include "../autostart_entry.hpp"
#include "../os_error.hpp"
#include "../platform_services.hpp"
#include "wide_text.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Tavrisol";
constexpr char kRegisterFailed[] = "Failed to register the start at login: ";
constexpr char kRemoveFailed[] = "Failed to remove the start at login: ";

// The running program's full path; empty when it cannot be read.
std::wstring program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A path that does not fit is cut and the length returned equals the buffer's size, so only a
    // smaller length means a whole path. Doubling from 260 reaches 33280 characters on the eighth
    // try, above the 32767 a Windows path can have.
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

// Opens the Run key, creating it if missing, and closes it with the object. The handle is usable
// only when status() is ERROR_SUCCESS.
class RunKey {
 public:
  explicit RunKey(REGSAM access) {
    status_ = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, access, nullptr,
                              key_.out(), nullptr);
  }

  LSTATUS status() const { return status_; }
  HKEY get() const { return key_.get(); }

 private:
  UniqueRegistryKey key_;
  LSTATUS status_ = ERROR_SUCCESS;
};

class WindowsAutostart final : public Autostart {
 public:
  Expected<bool, OsError> registered() override;
  Expected<void, OsError> set(bool enabled) override;
};

}  // namespace

Expected<bool, OsError> WindowsAutostart::registered() {
  DWORD type = 0;
  // Checks only that a REG_SZ value of this name exists; its text is not compared with this
  // program's path.
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, &type, nullptr, nullptr);
  return status == ERROR_SUCCESS;
}

Expected<void, OsError> WindowsAutostart::set(bool enabled) {
  if (!enabled) {
    RunKey key(KEY_SET_VALUE);
    if (key.status() != ERROR_SUCCESS) {
      return unexpected(prefixed(kRemoveFailed, os_error(static_cast<int>(key.status()))));
    }
    const LSTATUS status = RegDeleteValueW(key.get(), kRunValue);
    // An absent value is already off, so turning off twice succeeds.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      return unexpected(prefixed(kRemoveFailed, os_error(static_cast<int>(status))));
    }
    return {};
  }
  const std::wstring path = program_path();
  if (path.empty()) return unexpected(prefixed(kRegisterFailed, last_os_error()));
  const std::wstring command = widen(autostart_run_command(narrow(path)));
  RunKey key(KEY_SET_VALUE);
  if (key.status() != ERROR_SUCCESS) {
    return unexpected(prefixed(kRegisterFailed, os_error(static_cast<int>(key.status()))));
  }
  // The size is in bytes and includes the final NUL: 10 characters take (10 + 1) * 2 = 22.
  const LSTATUS status = RegSetValueExW(key.get(), kRunValue, 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(command.c_str()),
                                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) {
    return unexpected(prefixed(kRegisterFailed, os_error(static_cast<int>(status))));
  }
  return {};
}

std::unique_ptr<Autostart> make_autostart() { return std::make_unique<WindowsAutostart>(); }

}  // namespace tavrisol::platform
