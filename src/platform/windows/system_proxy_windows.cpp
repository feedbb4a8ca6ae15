// The current user's WinINet proxy setting under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings: switched to the engine's
// local HTTP port (the user's PAC address and auto-detection, which WinINet would prefer to
// a manual proxy, are switched off with it) or off, and the user's own values read and
// written back as a whole. Each change goes through WinINet's per-connection option, then
// the legacy values (ProxyEnable, ProxyServer, ProxyOverride, AutoConfigURL) and the
// per-connection record Connections\DefaultConnectionSettings are written to match, so
// whichever of them a program reads (WinHTTP and the browsers read the record) says the
// same; then WinINet is told to reread them.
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

#include "../connection_record.hpp"
#include "../os_error.hpp"
#include "../platform_services.hpp"
#include "../proxy_settings.hpp"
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
// The per-connection record (connection_record.hpp), which WinHTTP reads.
constexpr wchar_t kConnectionsKey[] = L"Connections";
constexpr wchar_t kDefaultConnection[] = L"DefaultConnectionSettings";
// Switched: our proxy only, neither auto-detection nor a PAC address.
constexpr std::uint32_t kOurFlags = kConnectionDirect | kConnectionProxy;

using RegistryKey = UniqueRegistryKey;

OsError failure(std::string_view prefix, LSTATUS status) {
  return prefixed(prefix, os_error(static_cast<int>(status)));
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

// Text for the record: the system's ANSI code page, as WinINet stores it.
std::string ansi(const std::optional<std::string>& utf8) {
  if (!utf8 || utf8->empty()) return {};
  const std::wstring wide = widen(*utf8);
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  }
  return text;
}

// The Connections key and the per-connection record in it, as it is now.
class ConnectionValue {
 public:
  // Opens the Connections key for reading and writing, creating it when `create` (else an
  // absent key is no record).
  static Expected<ConnectionValue, LSTATUS> open(const RegistryKey& settings, bool create = true) {
    ConnectionValue value;
    constexpr REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
    LSTATUS status =
        create
            ? RegCreateKeyExW(settings.get(), kConnectionsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              access, nullptr, value.key_.out(), nullptr)
            : RegOpenKeyExW(settings.get(), kConnectionsKey, 0, access, value.key_.out());
    if (!create && status == ERROR_FILE_NOT_FOUND) return value;
    if (status != ERROR_SUCCESS) return unexpected(status);
    auto raw = read_value(value.key_.get(), kDefaultConnection);
    if (!raw) return unexpected(raw.error());
    if (*raw && (*raw)->type == REG_BINARY) {
      value.record_ = decode_connection_record(
          std::vector<std::uint8_t>((*raw)->bytes.begin(), (*raw)->bytes.end()));
    }
    return value;
  }

  const std::optional<ConnectionRecord>& record() const { return record_; }

  // The record rewritten with these flags and texts, its counter one more.
  LSTATUS write(std::uint32_t flags, const std::optional<std::string>& server,
                const std::optional<std::string>& bypass, const std::optional<std::string>& pac) {
    return store(next_connection_record(record_, flags, ansi(server), ansi(bypass), ansi(pac)));
  }

  // The flags changed, the texts kept.
  LSTATUS set_flags(std::uint32_t flags) {
    ConnectionRecord record = record_.value_or(ConnectionRecord{});
    return store(next_connection_record(record_, flags, record.proxy_server, record.proxy_bypass,
                                        record.auto_config_url));
  }

  LSTATUS remove() {
    if (!key_) return ERROR_SUCCESS;
    record_.reset();
    return delete_value(key_, kDefaultConnection);
  }

 private:
  LSTATUS store(ConnectionRecord record) {
    const auto bytes = encode_connection_record(record);
    const LSTATUS status = RegSetValueExW(key_.get(), kDefaultConnection, 0, REG_BINARY,
                                          bytes.data(), static_cast<DWORD>(bytes.size()));
    if (status == ERROR_SUCCESS) record_ = std::move(record);
    return status;
  }

  RegistryKey key_;
  std::optional<ConnectionRecord> record_;
};

// The documented way to change the setting (INTERNET_OPTION_PER_CONNECTION_OPTION, for the
// LAN connection): WinINet writes its record and values and tells its own users. Wine's
// WinINet writes only the legacy values here, so the values and the record are written by us
// as well, after this call; its result is therefore not needed and ignored.
void set_per_connection_options(std::vector<INTERNET_PER_CONN_OPTIONW> options) {
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = nullptr;  // the LAN connection
  list.dwOptionCount = static_cast<DWORD>(options.size());
  list.pOptions = options.data();
  InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list);
}

INTERNET_PER_CONN_OPTIONW flags_option(std::uint32_t flags) {
  INTERNET_PER_CONN_OPTIONW option{};
  option.dwOption = INTERNET_PER_CONN_FLAGS;
  option.Value.dwValue = flags;
  return option;
}

// The flags and the three texts (absent: cleared).
void set_per_connection(std::uint32_t flags, const std::optional<std::string>& server,
                        const std::optional<std::string>& bypass,
                        const std::optional<std::string>& pac) {
  std::wstring texts[3] = {widen(server.value_or("")), widen(bypass.value_or("")),
                           widen(pac.value_or(""))};
  const DWORD text_options[3] = {INTERNET_PER_CONN_PROXY_SERVER, INTERNET_PER_CONN_PROXY_BYPASS,
                                 INTERNET_PER_CONN_AUTOCONFIG_URL};
  std::vector<INTERNET_PER_CONN_OPTIONW> options{flags_option(flags)};
  for (int i = 0; i < 3; ++i) {
    INTERNET_PER_CONN_OPTIONW option{};
    option.dwOption = text_options[i];
    option.Value.pszValue = texts[i].empty() ? nullptr : texts[i].data();
    options.push_back(option);
  }
  set_per_connection_options(std::move(options));
}

LSTATUS put_text(const RegistryKey& key, const wchar_t* name,
                 const std::optional<std::string>& value) {
  return value ? set_text(key, name, widen(*value)) : delete_value(key, name);
}

// The flags a saved setting had: what its legacy values and its auto-detection say.
std::uint32_t saved_flags(const WindowsProxySnapshot& saved) {
  return connection_flags(saved.proxy_enable.value_or(0) != 0,
                          !saved.auto_config_url.value_or("").empty(),
                          saved.auto_detect.value_or(false));
}

// The saved values back, the switch itself last, then the record to match them (none when
// there was none).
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
  if (LSTATUS status = saved.proxy_enable ? set_dword(key, kEnableValue, *saved.proxy_enable)
                                          : delete_value(key, kEnableValue);
      status != ERROR_SUCCESS) {
    return status;
  }
  auto connection = ConnectionValue::open(key, saved.auto_detect.has_value());
  if (!connection) return connection.error();
  if (!saved.auto_detect) return connection->remove();
  return connection->write(saved_flags(saved), saved.proxy_server, saved.proxy_override,
                           saved.auto_config_url);
}

// Tells WinINet (and the programs that follow it) to reread the settings. The results say
// nothing useful and are ignored.
void notify_settings_changed() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

class WindowsSystemProxy final : public SystemProxy {
 public:
  Expected<void, OsError> enable() override;
  Expected<void, OsError> disable() override;
  Expected<ProxySnapshot, OsError> read_current() override;
  Expected<void, OsError> restore(const ProxySnapshot& snapshot) override;
};

}  // namespace

Expected<void, OsError> WindowsSystemProxy::enable() {
  RegistryKey key;
  if (LSTATUS status = open_settings_key(key); status != ERROR_SUCCESS) {
    return unexpected(failure("Registry error: ", status));
  }
  const std::optional<std::string> server{std::string(kProxyServer)};
  const std::optional<std::string> bypass{std::string(kProxyBypassList)};
  set_per_connection(kOurFlags, server, bypass, std::nullopt);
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
  auto connection = ConnectionValue::open(key);
  if (!connection) return unexpected(failure("Failed to enable proxy: ", connection.error()));
  if (LSTATUS status = connection->write(kOurFlags, server, bypass, std::nullopt);
      status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to enable proxy: ", status));
  }
  notify_settings_changed();
  return {};
}

Expected<void, OsError> WindowsSystemProxy::disable() {
  RegistryKey key;
  if (LSTATUS status = open_settings_key(key); status != ERROR_SUCCESS) {
    return unexpected(failure("Registry error: ", status));
  }
  auto connection = ConnectionValue::open(key);
  if (!connection) return unexpected(failure("Failed to disable proxy: ", connection.error()));
  // The manual proxy goes; auto-detection and a PAC address stay as they are.
  const std::optional<ConnectionRecord> current = connection->record();
  const std::uint32_t flags =
      ((current ? current->flags : kConnectionDirect) & ~kConnectionProxy) | kConnectionDirect;
  set_per_connection_options({flags_option(flags)});
  if (LSTATUS status = set_dword(key, kEnableValue, 0); status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to disable proxy: ", status));
  }
  // Read again: WinINet may have written the record meanwhile (and counted the change).
  connection = ConnectionValue::open(key);
  if (!connection) return unexpected(failure("Failed to disable proxy: ", connection.error()));
  if (current) {
    if (LSTATUS status = connection->set_flags(flags); status != ERROR_SUCCESS) {
      return unexpected(failure("Failed to disable proxy: ", status));
    }
  }
  notify_settings_changed();
  return {};
}

Expected<ProxySnapshot, OsError> WindowsSystemProxy::read_current() {
  RegistryKey key;
  if (LSTATUS status = open_settings_key(key); status != ERROR_SUCCESS) {
    return unexpected(failure("Registry error: ", status));
  }
  WindowsProxySnapshot saved;
  auto enable = read_dword(key, kEnableValue);
  if (!enable) return unexpected(text_error("Registry error: " + enable.error()));
  saved.proxy_enable = *enable;
  for (auto [name, field] : {std::pair{kServerValue, &saved.proxy_server},
                             std::pair{kOverrideValue, &saved.proxy_override},
                             std::pair{kAutoConfigValue, &saved.auto_config_url}}) {
    auto text = read_text(key, name);
    if (!text) return unexpected(text_error("Registry error: " + text.error()));
    *field = std::move(*text);
  }
  auto connection = ConnectionValue::open(key, false);
  if (!connection) return unexpected(failure("Registry error: ", connection.error()));
  if (const auto& record = connection->record()) {
    saved.auto_detect = (record->flags & kConnectionAutoDetect) != 0;
  }
  return ProxySnapshot{std::move(saved)};
}

Expected<void, OsError> WindowsSystemProxy::restore(const ProxySnapshot& snapshot) {
  const auto* saved = std::get_if<WindowsProxySnapshot>(&snapshot.setting);
  if (!saved) {
    return unexpected(
        text_error("Failed to disable proxy: the saved proxy setting is not one of this system's"));
  }
  RegistryKey key;
  if (LSTATUS status = open_settings_key(key); status != ERROR_SUCCESS) {
    return unexpected(failure("Registry error: ", status));
  }
  set_per_connection(saved_flags(*saved), saved->proxy_server, saved->proxy_override,
                     saved->auto_config_url);
  if (LSTATUS status = write_back(key, *saved); status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to disable proxy: ", status));
  }
  notify_settings_changed();
  return {};
}

std::unique_ptr<SystemProxy> make_system_proxy() { return std::make_unique<WindowsSystemProxy>(); }

}  // namespace tavrisol::platform
