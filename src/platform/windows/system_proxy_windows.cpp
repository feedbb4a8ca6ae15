// The current user's WinINet proxy setting under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wininet.h>

#include <string>
#include <string_view>

#include "../os_error.hpp"
#include "../proxy_settings.hpp"
#include "../system_proxy.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {
namespace {

constexpr wchar_t kInternetSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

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
  if (LSTATUS status = set_dword(key, L"ProxyEnable", 1); status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to enable proxy: ", status));
  }
  if (LSTATUS status = set_text(key, L"ProxyServer", widen_ascii(kProxyServer));
      status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to set proxy server: ", status));
  }
  if (LSTATUS status = set_text(key, L"ProxyOverride", widen_ascii(kProxyBypassList));
      status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to set proxy override: ", status));
  }
  notify_settings_changed();
  return {};
}

Expected<void, std::string> disable_system_proxy() {
  RegistryKey key;
  if (LSTATUS status = open_settings_key(key); status != ERROR_SUCCESS) {
    return unexpected(failure("Registry error: ", status));
  }
  if (LSTATUS status = set_dword(key, L"ProxyEnable", 0); status != ERROR_SUCCESS) {
    return unexpected(failure("Failed to disable proxy: ", status));
  }
  notify_settings_changed();
  return {};
}

}  // namespace tavrisol::platform
