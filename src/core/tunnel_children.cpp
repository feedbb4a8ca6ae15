#include "tunnel_children.hpp"

namespace tavrisol {

// How a child that ended by itself ended, after "<label> exited with code: ". A POSIX child
// killed by a signal has no exit code; the signal is named instead.
std::string exit_text(std::string_view label, const platform::ExitStatus& status) {
  std::string text = std::string(label) + " exited with code: ";
  if (status.code) return text + "Some(" + std::to_string(*status.code) + ")";
  return text + "None (killed by signal " + std::to_string(status.signal) + ")";
}

// Ends the child held in `slot`, if any, and empties the slot.
void stop_child(std::unique_ptr<platform::Child>& slot) {
  if (slot) {
    (void)slot->terminate_and_wait();
    slot.reset();
  }
}

// True when the child has ended, or the question fails (the check after the wait says
// which), or there is none.
bool child_gone(const std::unique_ptr<platform::Child>& child) {
  if (!child) return true;
  auto ended = child->try_wait();
  return !ended || ended->has_value();
}

}  // namespace tavrisol
