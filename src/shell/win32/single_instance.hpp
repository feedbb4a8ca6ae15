// One copy per user session. The first copy holds a named mutex for its whole run; a
// later one hands over (the first copy's window comes up) and ends.
#pragma once

#include <windows.h>

#include <chrono>

namespace tavrisol::shell::win32 {

inline constexpr wchar_t kSingleInstanceMutex[] = L"Local\\Tavrisol.SingleInstance";

enum class InstanceClaim { first, already_running };

// What CreateMutexW's answer says: `created` whether it gave a handle, `error` the last
// error after it. A mutex that exists is another copy's. So is one this copy may not open
// (ERROR_ACCESS_DENIED): an elevated copy made it, and its security keeps an unelevated
// one out. Any other failure leaves no guard, and this copy runs rather than not at all.
InstanceClaim instance_claim(bool created, DWORD error);

// Claims `name` (held until the process ends); the claim, as instance_claim says.
InstanceClaim claim_single_instance(const wchar_t* name = kSingleInstanceMutex);

// The message a later copy posts to the first copy's window to bring it up. It is let
// through to an elevated copy's window (allow_show_request), since a copy of lower
// integrity may post it nothing else: ShowWindow and SetForegroundWindow on that window
// would be refused.
UINT show_request_message();
void allow_show_request(HWND window);

// A later copy's hand-over: looks for the window of class `window_class` (the first copy
// may still be making it) for up to `wait` and asks it to come up. False when none was
// found.
bool hand_over(const wchar_t* window_class, std::chrono::milliseconds wait);

}  // namespace tavrisol::shell::win32
