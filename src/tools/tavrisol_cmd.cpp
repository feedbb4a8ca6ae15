// tavrisol-cmd: drives the core without a window. Reads one JSON request per line,
//   {"id": <any JSON>, "cmd": "<name>", "args": {...}}
// dispatches each at once through the same command surface as the app's bridge, and
// prints one JSON line per answer as it completes:
//   {"id": ..., "ok": true, "value": <JSON>}  or  {"id": ..., "ok": false, "error": "<text>"}
// Progress lines go to standard error. At the end of input it waits for every pending
// answer and exits 0.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "runtime.hpp"
#include "tunnel_manager.hpp"

namespace {

class AnswerPrinter {
 public:
  void print(const nlohmann::json& id, const tavrisol::CommandAnswer& answer) {
    std::string line =
        "{\"id\":" + id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (answer.ok) {
      line += ",\"ok\":true,\"value\":" + answer.value_json + "}\n";
    } else {
      line += ",\"ok\":false,\"error\":" +
              nlohmann::json(answer.error)
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
              "}\n";
    }
    std::lock_guard guard(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class PendingCount {
 public:
  void add() {
    std::lock_guard guard(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard guard(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock guard(mutex_);
    idle_.wait(guard, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  tavrisol::SystemAppPaths paths;
  auto manager = tavrisol::TunnelManager::create(paths);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().c_str());
    return 1;
  }
  auto state = std::make_shared<tavrisol::ManagerLock>(std::move(*manager));

  tavrisol::Runtime runtime(2);
  tavrisol::CommandSurface surface(runtime.executor(), state);
  AnswerPrinter printer;
  PendingCount pending;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    nlohmann::json id = nullptr;
    std::string problem;
    if (request.is_discarded() || !request.is_object()) {
      problem = "malformed request: expected a JSON object per line";
    } else {
      if (request.contains("id")) id = request["id"];
      if (!request.contains("cmd") || !request["cmd"].is_string()) {
        problem = "malformed request: \"cmd\" must be a string";
      } else if (request.contains("args") && !request["args"].is_object()) {
        problem = "malformed request: \"args\" must be an object";
      }
    }
    if (!problem.empty()) {
      printer.print(id, tavrisol::CommandAnswer::failure(problem));
      continue;
    }
    pending.add();
    surface.dispatch(request["cmd"].get<std::string>(),
                     request.value("args", nlohmann::json::object()),
                     [&printer, &pending, id](tavrisol::CommandAnswer answer) {
                       printer.print(id, answer);
                       pending.done();
                     });
  }
  pending.wait_idle();
  runtime.stop();
  // The manager is released with the state: children still held are ended.
  return 0;
}
