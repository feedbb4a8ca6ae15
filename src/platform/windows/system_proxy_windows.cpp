// The current user's WinINet proxy setting under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings: switched to the engine's
// local HTTP port (the user's PAC address and auto-detection, which WinINet would prefer to
// a manual proxy, are switched off with it) or off, and the user's own values read and
// written back as a whole.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "../os_error.hpp"
#include "../proxy_settings.hpp"
#include "../system_proxy.hpp"
#include "wide_text.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {
namespace {

constexpr wchar_t kInternetSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t kEnableValue[] = L"ProxyEnable";
constexpr wchar_t kServerValue[] = L"ProxyServer";
constexpr wchar_t kOverrideValue[] = L"ProxyOverride";
constexpr wchar_t kAutoConfigValue[] = L"AutoConfigURL";
// Per connection: the binary record whose flags say, among others, "Automatically detect
// settings" (bit 0x08 of the byte at offset 8, after the record's version and change count).
constexpr wchar_t kConnectionsKey[] = L"Connections";
constexpr wchar_t kDefaultConnection[] = L"DefaultConnectionSettings";
constexpr std::size_t kFlagsOffset = 8;
constexpr BYTE kAutoDetectFlag = 0x08;

using RegistryKey = UniqueRegistryKey;

std::string failure(std::string_view prefix, LSTATUS status) {
  return std::string(prefix) + os_error(static_cast<int>(status)).text();
}

std::wstring widen_ascii(std::string_view text) { return std::wstring(text.begin(), text.end()); }

LSTATUS open_settings_key(RegistryKey& key) {
  return RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, nullptr,
                         REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
}

LSTATUS set_dword(const RegistryKey& key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

// REG_SZ: UTF-16 text with its terminating NUL, the size counting the NUL.
LSTATUS set_text(const RegistryKey& key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS delete_value(const RegistryKey& key, const wchar_t* name) {
  const LSTATUS status = RegDeleteValueW(key.get(), name);
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

struct RawValue {
  DWORD type = 0;
  std::vector<BYTE> bytes;
};

// One value as stored; none when it is absent.
Expected<std::optional<RawValue>, LSTATUS> read_value(HKEY key, const wchar_t* name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    RawValue value;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<RawValue>();
    if (status != ERROR_SUCCESS) return unexpected(status);
    value.bytes.resize(size);
    status = RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size);
    if (status == ERROR_MORE_DATA) continue;  // grown meanwhile
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<RawValue>();
    if (status != ERROR_SUCCESS) return unexpected(status);
    value.bytes.resize(size);
    return std::optional<RawValue>(std::move(value));
  }
  return unexpected(static_cast<LSTATUS>(ERROR_MORE_DATA));
}

std::string value_name(const wchar_t* name) { return narrow(name); }

Expected<std::optional<std::string>, std::string> read_text(const RegistryKey& key,
                                                            const wchar_t* name) {
  auto value = read_value(key.get(), name);
  if (!value) return unexpected(os_error(static_cast<int>(value.error())).text());
  if (!*value) return std::optional<std::string>();
  const RawValue& raw = **value;
  if (raw.type != REG_SZ && raw.type != REG_EXPAND_SZ) {
    return unexpected("the value \"" + value_name(name) + "\" is not text");
  }
  std::wstring text(raw.bytes.size() / sizeof(wchar_t), L'\0');
  std::copy(raw.bytes.begin(), raw.bytes.begin() + text.size() * sizeof(wchar_t),
            reinterpret_cast<BYTE*>(text.data()));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return std::optional<std::string>(narrow(text));
}

Expected<std::optional<std::uint32_t>, std::string> read_dword(const RegistryKey& key,
                                                               const wchar_t* name) {
  auto value = read_value(key.get(), name);
  if (!value) return unexpected(os_error(static_cast<int>(value.error())).text());
  if (!*value) return std::optional<std::uint32_t>();
  const RawValue& raw = **value;
  if ((raw.type != REG_DWORD && raw.type != REG_BINARY) || raw.bytes.size() < 4) {
    return unexpected("the value \"" + value_name(name) + "\" is not a number");
  }
  return std::optional<std::uint32_t>(raw.bytes[0] | raw.bytes[1] << 8 | raw.bytes[2] << 16 |
                                      static_cast<std::uint32_t>(raw.bytes[3]) << 24);
}

// The per-connection record, when it is there and long enough to hold the flags.
class ConnectionRecord {
 public:
  // Opens the Connections key for reading and writing; absent is no record.
  static Expected<ConnectionRecord, LSTATUS> open(const RegistryKey& settings) {
    ConnectionRecord record;
    LSTATUS status = RegOpenKeyExW(settings.get(), kConnectionsKey, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, record.key_.out());
    if (status == ERROR_FILE_NOT_FOUND) return record;
    if (status != ERROR_SUCCESS) return unexpected(status);
    auto value = read_value(record.key_.get(), kDefaultConnection);
    if (!value) return unexpected(value.error());
    if (*value && (*value)->type == REG_BINARY && (*value)->bytes.size() > kFlagsOffset) {
      record.bytes_ = std::move((*value)->bytes);
    }
    return record;
  }

  std::optional<bool> auto_detect() const {
    if (bytes_.empty()) return std::nullopt;
    return (bytes_[kFlagsOffset] & kAutoDetectFlag) != 0;
  }

  // Sets the flag, the rest of the record as it is; nothing to write when it holds it.
  LSTATUS set_auto_detect(bool on) {
    if (bytes_.empty() || auto_detect() == on) return ERROR_SUCCESS;
    bytes_[kFlagsOffset] =
        on ? (bytes_[kFlagsOffset] | kAutoDetectFlag) : (bytes_[kFlagsOffset] & ~kAutoDetectFlag);
    return RegSetValueExW(key_.get(), kDefaultConnection, 0, REG_BINARY, bytes_.data(),
                          static_cast<DWORD>(bytes_.size()));
  }

 private:
  RegistryKey key_;
  std::vector<BYTE> bytes_;
};

LSTATUS put_text(const RegistryKey& key, const wchar_t* name,
                 const std::optional<std::string>& value) {
  return value ? set_text(key, name, widen(*value)) : delete_value(key, name);
}

// The saved values back, the switch itself last.
LSTATUS write_back(const RegistryKey& key, const WindowsProxySnapshot& saved) {
  if (LSTATUS status = put_text(key, kServerValue, saved.proxy_server); status != ERROR_SUCCESS) {
    return status;
  }
  if (LSTATUS status = put_text(key, kOverrideValue, saved.proxy_override);
      status != ERROR_SUCCESS) {
    return status;
  }
  if (LSTATUS status = put_text(key, kAutoConfigValue, saved.auto_config_url);
      status != ERROR_SUCCESS) {
    return status;
  }
  if (saved.auto_detect) {
    auto record = ConnectionRecord::open(key);
    if (!record) return record.error();
    if (LSTATUS status = record->set_auto_detect(*saved.auto_detect); status != ERROR_SUCCESS) {
      return status;
    }
  }
  return saved.proxy_enable ? set_dword(key, kEnableValue, *saved.proxy_enable)
                            : delete_value(key, kEnableValue);
}

// Tells WinINet (and the programs that follow it) to reread the settings. The results say
// nothing useful and are ignored.
void notify_settings_changed() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace

Expected<void, std::string> enable_system_proxy() {
  RegistryKey key;
  if (LSTATUS status = open_settings_key(key); status != ERROR_SUCCESS) {
    return unexpected(failure("Registry error: ", status));
  }
  if (LSTATUS status = set_dword(key, kEnableValue, 1); status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to enable proxy: ", status));
  }
  if (LSTATUS status = set_text(key, kServerValue, widen_ascii(kProxyServer));
      status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to set proxy server: ", status));
  }
  if (LSTATUS status = set_text(key, kOverrideValue, widen_ascii(kProxyBypassList));
      status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to set proxy override: ", status));
  }
  // WinINet tries auto-detection and a PAC address before a manual proxy: both go while
  // switched (the saved copy brings them back).
  if (LSTATUS status = delete_value(key, kAutoConfigValue); status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to enable proxy: ", status));
  }
  auto record = ConnectionRecord::open(key);
  if (!record) return unexpected(failure("Failed to enable proxy: ", record.error()));
  if (LSTATUS status = record->set_auto_detect(false); status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to enable proxy: ", status));
  }
  notify_settings_changed();
  return {};
}

Expected<void, std::string> disable_system_proxy() {
  RegistryKey key;
  if (LSTATUS status = open_settings_key(key); status != ERROR_SUCCESS) {
    return unexpected(failure("Registry error: ", status));
  }
  if (LSTATUS status = set_dword(key, kEnableValue, 0); status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to disable proxy: ", status));
  }
  notify_settings_changed();
  return {};
}

Expected<ProxySnapshot, std::string> save_system_proxy() {
  RegistryKey key;
  if (LSTATUS status = open_settings_key(key); status != ERROR_SUCCESS) {
    return unexpected(failure("Registry error: ", status));
  }
  WindowsProxySnapshot saved;
  auto enable = read_dword(key, kEnableValue);
  if (!enable) return unexpected("Registry error: " + enable.error());
  saved.proxy_enable = *enable;
  for (auto [name, field] : {std::pair{kServerValue, &saved.proxy_server},
                             std::pair{kOverrideValue, &saved.proxy_override},
                             std::pair{kAutoConfigValue, &saved.auto_config_url}}) {
    auto text = read_text(key, name);
    if (!text) return unexpected("Registry error: " + text.error());
    *field = std::move(*text);
  }
  auto record = ConnectionRecord::open(key);
  if (!record) return unexpected(failure("Registry error: ", record.error()));
  saved.auto_detect = record->auto_detect();
  return ProxySnapshot{std::move(saved)};
}

Expected<void, std::string> restore_system_proxy(const ProxySnapshot& snapshot) {
  const auto* saved = std::get_if<WindowsProxySnapshot>(&snapshot.setting);
  if (!saved) {
    return unexpected(std::string(
        "Failed to disable proxy: the saved proxy setting is not one of this system's"));
  }
  RegistryKey key;
  if (LSTATUS status = open_settings_key(key); status != ERROR_SUCCESS) {
    return unexpected(failure("Registry error: ", status));
  }
  if (LSTATUS status = write_back(key, *saved); status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to disable proxy: ", status));
  }
  notify_settings_changed();
  return {};
}

}  // namespace tavrisol::platform
