// The Windows helper's pipe: its name, the security it is created with, and who is on the
// other end of a connection. Shared by the service and its tests.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/expected.hpp"
#include "platform/windows/helper_pipe_client.hpp"

namespace tavrisol::helper {

inline constexpr const wchar_t* kPipeName = platform::kHelperPipeName;
inline constexpr const wchar_t* kServiceName = platform::kHelperServiceName;

// The pipe's DACL, protected (nothing inherited): NETWORK denied everything; SYSTEM and
// Administrators all access; interactive users read and write-data only (0x12008b:
// FILE_GENERIC_READ | FILE_WRITE_DATA), so never FILE_CREATE_PIPE_INSTANCE, never
// WRITE_DAC or WRITE_OWNER.
inline constexpr wchar_t kPipeSddl[] =
    L"D:P(D;;FA;;;NU)(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x0012008b;;;IU)";
inline constexpr DWORD kInteractiveAccess = 0x0012008b;

// A new instance of `name`, overlapped, byte mode, with the descriptor above. The first
// instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE: when another process already owns
// the name, creating it fails (ERROR_ACCESS_DENIED) instead of joining that process's pipe.
Expected<HANDLE, std::string> create_pipe_instance(const std::wstring& name, bool first);

// The user SID (text form) of the client connected to `pipe`, read from its token through
// impersonation; a client that allows less than identification gives nothing.
Expected<std::string, std::string> pipe_client_sid(HANDLE pipe);

// The SID of this process's user (text form).
Expected<std::string, std::string> own_user_sid();

}  // namespace tavrisol::helper
