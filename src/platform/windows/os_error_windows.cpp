// The system's own message for a Win32, WinSock or registry error code (they share one
// number space), as FormatMessageW gives it in the user's language.
#include <windows.h>

#include <cwctype>

#include "../os_error.hpp"
#include "wide_text.hpp"

namespace tavrisol::platform {

OsError os_error(int code) {
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD number = static_cast<DWORD>(code);
  HMODULE module = nullptr;
  // An NTSTATUS carried as an error code: its text lives in ntdll's message table.
  constexpr DWORD kFacilityNtBit = 0x10000000;
  if (number & kFacilityNtBit) {
    module = GetModuleHandleW(L"ntdll.dll");
    if (module) {
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
      number ^= kFacilityNtBit;
    }
  }
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(flags, module, number, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    const DWORD format_error = GetLastError();
    if (buffer) LocalFree(buffer);
    return OsError{code, "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
                             std::to_string(format_error) + ")"};
  }
  std::wstring_view message(buffer, length);
  // FormatMessageW ends the text with a line break.
  while (!message.empty() && std::iswspace(message.back())) message.remove_suffix(1);
  OsError error{code, narrow(message)};
  LocalFree(buffer);
  return error;
}

OsError last_os_error() { return os_error(static_cast<int>(GetLastError())); }

}  // namespace tavrisol::platform
