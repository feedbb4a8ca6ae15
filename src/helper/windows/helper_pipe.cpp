/*
 * Creates the instances of the helper's named pipe and finds out which user is at the other end of
 * one. The accept loop gets a raw handle from create_pipe_instance and owns it; once data has been
 * read from the connection, pipe_client_sid borrows the handle to take the caller's SID. Failures
 * come back as text made from the thread's last error.
 */
#include "helper_pipe.hpp"

#include <sddl.h>

#include "platform/os_error.hpp"
#include "platform/windows/user_sid.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"

namespace tavrisol::helper {
namespace {

using platform::UniqueWinHandle;

// Reads the thread's last error, so no other system call may come between the failure and this
// one.
std::string failed(const char* step) { return step + (": " + platform::last_os_error().text()); }

}  // namespace

Expected<HANDLE, std::string> create_pipe_instance(const std::wstring& name, bool first) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return unexpected(failed("cannot build the pipe's security descriptor"));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const DWORD mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe =
      CreateNamedPipeW(name.c_str(), mode,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &attributes);
  // Kept because LocalFree may change the last error that failed() reports.
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    SetLastError(error);
    return unexpected(failed("cannot create the pipe"));
  }
  return pipe;
}

Expected<std::string, std::string> pipe_client_sid(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return unexpected(failed("cannot identify the caller"));
  HANDLE raw = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  const DWORD error = GetLastError();
  // Reverted before anything else, so the thread does not go on working as the client.
  RevertToSelf();
  if (!opened) {
    SetLastError(error);
    return unexpected(failed("cannot identify the caller"));
  }
  UniqueWinHandle token(raw);
  return platform::token_user_sid(token.get());
}

Expected<std::string, std::string> own_user_sid() { return platform::process_user_sid(); }

}  // namespace tavrisol::helper
