/*
 * Runs the start-up steps in order up to the first failure, and routes the page's calls to the
 * core once it exists.
 */
#include "startup.hpp"

#include <utility>

namespace tavrisol::shell {

Expected<void, std::string> run_startup(StartupSteps& steps) {
  if (auto opened = steps.open_window(); !opened) return opened;
  if (auto core = steps.start_core(); !core) return core;
  if (auto tray = steps.add_tray(); !tray) return tray;
  steps.hide_on_close();
  return {};
}

std::function<void(std::string command, nlohmann::json args, AnswerCallback answer)> core_invoker(
    const std::unique_ptr<CoreService>& core) {
  // Captures the caller's pointer by reference, so a core made later is seen at the next call;
  // that pointer must outlive the returned function.
  return [&core](std::string command, nlohmann::json args, AnswerCallback answer) {
    if (!core) {
      answer(CommandAnswer::failure(command + ": missing argument \"state\""));
      return;
    }
    core->commands().dispatch(command, std::move(args), std::move(answer));
  };
}

}  // namespace tavrisol::shell
