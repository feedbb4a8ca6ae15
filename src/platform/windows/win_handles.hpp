// Win32 kernel handles and registry keys with one owner.
#pragma once

#include <windows.h>

#include "../unique_handle.hpp"

namespace tavrisol::platform {

// Kernel objects: some functions answer "none" with null, others with
// INVALID_HANDLE_VALUE; both hold nothing.
struct HandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() { return nullptr; }
  static bool is_valid(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  }
  static void close(HANDLE handle) { CloseHandle(handle); }
};

struct RegistryKeyTraits {
  using value_type = HKEY;
  static HKEY invalid() { return nullptr; }
  static bool is_valid(HKEY key) { return key != nullptr; }
  static void close(HKEY key) { RegCloseKey(key); }
};

struct IconTraits {
  using value_type = HICON;
  static HICON invalid() { return nullptr; }
  static bool is_valid(HICON icon) { return icon != nullptr; }
  static void close(HICON icon) { DestroyIcon(icon); }
};

using UniqueWinHandle = UniqueHandle<HandleTraits>;
using UniqueRegistryKey = UniqueHandle<RegistryKeyTraits>;
using UniqueIcon = UniqueHandle<IconTraits>;

}  // namespace tavrisol::platform
