// One running copy per session: the first copy owns the session-bus name app.tavrisol.vpn
// and answers "Show" on it; a later copy asks the first to show its window and ends.
#pragma once

#include <functional>

namespace tavrisol::shell {

enum class InstanceClaim {
  first,        // this copy owns the name; `show` runs (main thread) when another starts
  handed_over,  // another copy runs and was asked to show its window: end this one
  no_bus,       // no session bus: this copy runs on its own
};

InstanceClaim claim_single_instance(std::function<void()> show);

}  // namespace tavrisol::shell
