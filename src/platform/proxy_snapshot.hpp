// What the user's system proxy setting held before our switch first changed it, so that a
// disable can put it back: one plain record per desktop, and its JSON form (the crash
// journal keeps it, so a setting changed by a run that crashed is put back at the next
// start). Includes no OS header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "expected.hpp"

namespace tavrisol::platform {

// GNOME's proxy settings (GSettings org.gnome.system.proxy and its per-protocol children).
struct GnomeProxySnapshot {
  struct Server {
    std::string host;
    int port = 0;
    bool operator==(const Server&) const = default;
  };
  std::string mode = "none";  // "none", "manual" or "auto"
  std::string autoconfig_url;
  std::vector<std::string> ignore_hosts;
  Server http;
  Server https;
  Server ftp;
  Server socks;
  bool operator==(const GnomeProxySnapshot&) const = default;
};

// The current Windows user's WinINet settings
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings). A value that was
// absent is none here and is put back as absent.
struct WindowsProxySnapshot {
  std::optional<std::uint32_t> proxy_enable;
  std::optional<std::string> proxy_server;  // texts in UTF-8
  std::optional<std::string> proxy_override;
  std::optional<std::string> auto_config_url;
  // "Automatically detect settings": bit 0x08 of the flags in the binary value
  // Connections\DefaultConnectionSettings; none when that value is absent or too short.
  std::optional<bool> auto_detect;
  bool operator==(const WindowsProxySnapshot&) const = default;
};

struct ProxySnapshot {
  std::variant<GnomeProxySnapshot, WindowsProxySnapshot> setting;
  bool operator==(const ProxySnapshot&) const = default;
};

// True when the setting is our own switch's (manual, with the engine's local HTTP port as the
// HTTP proxy), as a run that crashed leaves it: there is nothing of the user's to put back.
bool is_our_proxy(const ProxySnapshot& snapshot);

// Why the record cannot be written back (a mode or a port the settings do not take), or
// empty when it can.
std::string proxy_snapshot_problem(const ProxySnapshot& snapshot);

// The JSON form: {"system": "gnome", "mode": ..., "autoconfig_url": ..., "ignore_hosts": [...],
// "http": {"host": ..., "port": ...}, "https", "ftp", "socks"} or {"system": "windows",
// "proxy_enable": n, "proxy_server": ..., "proxy_override": ..., "auto_config_url": ...,
// "auto_detect": bool}, where a Windows value that was absent has no member.
nlohmann::json to_json(const ProxySnapshot& snapshot);
void to_json(nlohmann::json& json, const ProxySnapshot& snapshot);

// The record back from its JSON form; anything else (a missing or mistyped member, a mode
// or port out of range) is refused with a text saying what. Never throws.
Expected<ProxySnapshot, std::string> proxy_snapshot_from_json(const nlohmann::json& json);

}  // namespace tavrisol::platform
