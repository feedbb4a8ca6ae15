// tavrisol-cmd: drives the core without a window. Reads one JSON request per line,
//   {"id": <any JSON>, "cmd": "<name>", "args": {...}}
// dispatches each at once through the same command surface as the app's bridge, and
// prints one JSON line per answer as it completes:
//   {"id": ..., "ok": true, "value": <JSON>}  or  {"id": ..., "ok": false, "error": "<text>"}
// Progress lines go to the program's log: standard error and the log file in the per-user
// data folder. At the end of input it waits for every pending answer and exits 0.
// `tavrisol-cmd --list-commands` prints the command table instead, `--list-commands --json`
// the table with each command's arguments as JSON.
// For tests only: --engine-start-wait-ms=N sets the longest the connect waits for the
// engine to be ready (2000 ms), so a soak can run many connects in little time.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd_request.hpp"
#include "commands.hpp"
#include "core_service.hpp"
#include "log_sink.hpp"

namespace {

class AnswerPrinter {
 public:
  void print(const nlohmann::json& id, const tavrisol::CommandAnswer& answer) {
    const std::string line = tavrisol::reply_envelope(id, answer) + "\n";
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

// One line per command: its name, then "locking" when it takes the manager lock.
int list_commands(bool json) {
  if (json) {
    const std::string text = tavrisol::command_table_json().dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  for (const auto& command : tavrisol::command_table()) {
    std::printf("%.*s%s\n", static_cast<int>(command.name.size()), command.name.data(),
                command.takes_manager_lock ? " locking" : "");
  }
  return 0;
}

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc >= 2 && argc <= 3 && std::string_view(argv[1]) == "--list-commands" &&
      (argc == 2 || std::string_view(argv[2]) == "--json")) {
    return list_commands(argc == 3);
  }
  std::optional<std::chrono::milliseconds> engine_start_wait;
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kWaitOption = "--engine-start-wait-ms=";
    const std::string_view arg = argv[i];
    unsigned long ms = 0;
    const char* end = arg.data() + arg.size();
    if (arg.starts_with(kWaitOption) && arg.size() > kWaitOption.size() &&
        std::from_chars(arg.data() + kWaitOption.size(), end, ms).ptr == end && ms <= 60000) {
      engine_start_wait = std::chrono::milliseconds(ms);
    } else {
      std::fprintf(
          stderr,
          "usage: tavrisol-cmd [--list-commands [--json] | --engine-start-wait-ms=0..60000]\n");
      return 2;
    }
  }
  tavrisol::CoreOptions options;
  if (engine_start_wait) {
    options.timings = tavrisol::TunnelTimings{};
    options.timings->engine_start_wait = *engine_start_wait;
  }
  auto platform = std::make_shared<tavrisol::platform::PlatformServices>(
      tavrisol::platform::make_platform_services());
  tavrisol::open_process_log_file(*platform->paths);
  auto core = tavrisol::CoreService::create(std::move(platform), options);
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().c_str());
    return 1;
  }
  tavrisol::CommandSurface& surface = (*core)->commands();
  AnswerPrinter printer;
  PendingCount pending;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = tavrisol::cmd::parse_request_line(line);
    if (!request) continue;
    if (!request->problem.empty()) {
      printer.print(request->id, tavrisol::CommandAnswer::failure(request->problem));
      continue;
    }
    pending.add();
    surface.dispatch(request->command, std::move(request->args),
                     [&printer, &pending, id = request->id](tavrisol::CommandAnswer answer) {
                       printer.print(id, answer);
                       pending.done();
                     });
  }
  pending.wait_idle();
  // The end of input takes a tunnel down as a disconnect does (children, routes, firewall
  // rules, the system proxy), dropped tunnels held by the kill switch included; releasing
  // the core alone would only end the children.
  if ((*core)->call("vpn_get_status").value != "disconnected")
    (void)(*core)->call("vpn_disconnect");
  core->reset();
  return 0;
}
