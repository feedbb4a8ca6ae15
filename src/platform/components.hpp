// Names of the outside components: their files on this platform, and the adapter.
#pragma once

#include <optional>
#include <string_view>

namespace tavrisol::platform {

// The name of the virtual adapter the adapter program creates.
inline constexpr std::string_view kAdapterName = "Tavrisol";

// Which routing tools and command lines the system takes.
enum class RoutingFamily { linux_ip, windows_route };

struct ComponentNames {
  std::string_view engine;   // the proxy engine
  std::string_view adapter;  // the tun2socks adapter program
  // The adapter's driver library; absent where the kernel provides TUN itself.
  std::optional<std::string_view> driver;
};

#ifdef _WIN32
inline constexpr ComponentNames kComponentNames{"xray.exe", "tun2socks.exe", "wintun.dll"};
#else
inline constexpr ComponentNames kComponentNames{"xray", "tun2socks", std::nullopt};
#endif

}  // namespace tavrisol::platform
