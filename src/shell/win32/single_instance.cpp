/*
 * Decides whether this process is the first copy, from the mutex and the error left by creating
 * it, and lets a later copy find the first one's window and post it the registered show message.
 */
#include "single_instance.hpp"

namespace tavrisol::shell::win32 {

InstanceClaim instance_claim(bool created, DWORD error) {
  if (created)
    return error == ERROR_ALREADY_EXISTS ? InstanceClaim::already_running : InstanceClaim::first;
  return error == ERROR_ACCESS_DENIED ? InstanceClaim::already_running : InstanceClaim::first;
}

InstanceClaim claim_single_instance(const wchar_t* name) {
  // Never closed: the system releases it when the process ends.
  const HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
  // A handle comes back for an existing mutex too; only the error tells them apart, so no other
  // call may come between.
  return instance_claim(mutex != nullptr, GetLastError());
}

UINT show_request_message() {
  static const UINT message = RegisterWindowMessageW(L"Tavrisol.ShowMainWindow");
  return message;
}

void allow_show_request(HWND window) {
  if (const UINT message = show_request_message()) {
    ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr);
  }
}

bool hand_over(const wchar_t* window_class, std::chrono::milliseconds wait) {
  const UINT message = show_request_message();
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
  for (;;) {
    // The window is looked for at least once, even with no wait; a wait of 250 ms gives looks at
    // about 0, 100, 200 and 300 ms.
    if (HWND window = FindWindowW(window_class, nullptr)) {
      // The first copy may take the foreground while it handles the request.
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      AllowSetForegroundWindow(owner);
      return message != 0 && PostMessageW(window, message, 0, 0) != FALSE;
    }
    if (GetTickCount64() >= until) return false;
    Sleep(100);
  }
}

}  // namespace tavrisol::shell::win32
