// What the system proxy switch writes: the engine's local HTTP proxy and the addresses
// that bypass it.
#pragma once

#include <string_view>

namespace tavrisol::platform {

inline constexpr std::string_view kProxyHost = "127.0.0.1";
inline constexpr int kProxyPort = 10809;
inline constexpr std::string_view kProxyServer = "127.0.0.1:10809";

// Semicolon-separated: loopback, the private ranges (172.16/12 one entry per second
// octet) and "<local>", WinINet's token for plain host names.
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

}  // namespace tavrisol::platform
