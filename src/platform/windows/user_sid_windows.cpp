/*
 * Turns the user SID held in an access token into text. The process variant opens its own token
 * for query and passes it to the token variant, which leaves the handle to its caller; failures
 * come back as a step name with the system's error.
 */
#include "user_sid.hpp"

#include <sddl.h>

#include <vector>

#include "../os_error.hpp"
#include "wide_text.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {
namespace {

std::string failed(const char* step) { return step + (": " + last_os_error().text()); }

}  // namespace

Expected<std::string, std::string> token_user_sid(HANDLE token) {
  DWORD size = 0;
  // Expected to fail: it only reports the size needed. If no size comes back, the one-byte buffer
  // still lets the second call fail and supply the error.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return unexpected(failed("cannot read the caller's token"));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return unexpected(failed("cannot read the caller's SID"));
  std::string sid = narrow(text);
  LocalFree(text);
  return sid;
}

Expected<std::string, std::string> process_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return unexpected(failed("cannot read the process token"));
  UniqueWinHandle token(raw);
  return token_user_sid(token.get());
}

}  // namespace tavrisol::platform
