// Names of the outside components: their files on this platform, and the adapter.
#pragma once

#include <optional>
#include <string_view>

namespace tavrisol::platform {

// The name of the virtual adapter the adapter program creates.
inline constexpr std::string_view kAdapterName = "Tavrisol";

struct ComponentNames {
  std::string_view engine;  // the proxy engine
  // The tun2socks adapter program; absent where the privileged helper sets up full-system
  // mode (Linux), so the core starts no adapter of its own.
  std::optional<std::string_view> adapter;
  // The adapter's driver library; absent where the kernel provides TUN itself.
  std::optional<std::string_view> driver;
};

#ifdef _WIN32
inline constexpr ComponentNames kComponentNames{"xray.exe", "tun2socks.exe", "wintun.dll"};
#else
inline constexpr ComponentNames kComponentNames{"xray", std::nullopt, std::nullopt};
#endif

}  // namespace tavrisol::platform
