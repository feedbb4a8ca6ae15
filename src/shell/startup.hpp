// The program's start, in the one order every shell follows: the window "main" with the
// web view and the interface loading, then the start-up step: the core (the one tunnel
// manager behind the manager lock, the command surface), the tray icon, and the close
// rule. Each shell supplies the steps for its system.
#pragma once

#include <memory>
#include <string>

#include "bridge.hpp"
#include "core_service.hpp"
#include "platform/expected.hpp"

namespace tavrisol::shell {

class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  // The window "main", centred, shown unless started hidden, with its web view made and
  // the interface loading.
  virtual Expected<void, std::string> open_window() = 0;
  // The core, which the page's calls reach from now on.
  virtual Expected<void, std::string> start_core() = 0;
  // The tray icon with its menu.
  virtual Expected<void, std::string> add_tray() = 0;
  // Asking the window to close hides it; the window's changes reach the web view's
  // lifecycle from now on.
  virtual void hide_on_close() = 0;
};

// Runs the steps in their order; the first failure's text, with no later step run.
Expected<void, std::string> run_startup(StartupSteps& steps);

// The bridge's road to the core held in `core`, which the page may call before
// start_core has made it: such a call is answered as one without the managed state.
std::function<void(std::string command, nlohmann::json args, AnswerCallback answer)> core_invoker(
    const std::unique_ptr<CoreService>& core);

}  // namespace tavrisol::shell
