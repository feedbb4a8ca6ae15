#include "helper_pipe.hpp"

#include <sddl.h>

#include <vector>

#include "platform/os_error.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"

namespace tavrisol::helper {
namespace {

using platform::UniqueWinHandle;

std::string failed(const char* step) { return step + (": " + platform::last_os_error().text()); }

Expected<std::string, std::string> token_user_sid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return unexpected(failed("cannot read the caller's token"));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return unexpected(failed("cannot read the caller's SID"));
  std::string sid = platform::narrow(text);
  LocalFree(text);
  return sid;
}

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
  RevertToSelf();
  if (!opened) {
    SetLastError(error);
    return unexpected(failed("cannot identify the caller"));
  }
  UniqueWinHandle token(raw);
  return token_user_sid(token.get());
}

Expected<std::string, std::string> own_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return unexpected(failed("cannot read the process token"));
  UniqueWinHandle token(raw);
  return token_user_sid(token.get());
}

}  // namespace tavrisol::helper
