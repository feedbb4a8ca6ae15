// What the tunnel operations share about the children they start: how one that ended is
// named in a progress line, and how one is stopped or found gone. Used under the manager
// lock, by the manager's operations only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/platform_services.hpp"

namespace tavrisol {

// How a child that ended by itself ended, after "<label> exited with code: ". A POSIX child
// killed by a signal has no exit code; the signal is named instead.
std::string exit_text(std::string_view label, const platform::ExitStatus& status);

// Ends the child held in `slot`, if any, and empties the slot.
void stop_child(std::unique_ptr<platform::Child>& slot);

// True when the child has ended, or the question fails (the check after the wait says
// which), or there is none.
bool child_gone(const std::unique_ptr<platform::Child>& child);

}  // namespace tavrisol
