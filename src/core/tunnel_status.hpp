#pragma once

#include <string_view>

namespace tavrisol {

// The core's connection state, as the last connect or disconnect left it.
enum class TunnelStatus { disconnected, connecting, connected, error };

constexpr std::string_view to_wire(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::disconnected: return "disconnected";
    case TunnelStatus::connecting: return "connecting";
    case TunnelStatus::connected: return "connected";
    case TunnelStatus::error: return "error";
  }
  return "error";
}

// How a connected tunnel carries traffic: every program's (full-system) or the system
// proxy's users (proxy mode).
enum class TunnelMode { full_system, proxy };

constexpr std::string_view to_wire(TunnelMode mode) {
  return mode == TunnelMode::full_system ? "full_system" : "proxy";
}

}  // namespace tavrisol
