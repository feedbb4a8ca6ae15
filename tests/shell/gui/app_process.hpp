// The test application as a child process with its control channel: lines sent to its
// standard input, lines read from its standard output, with time limits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrisol::test {

// The folders a run of the app gets: HOME and the XDG folders under one root.
std::map<std::string, std::string> app_environment(const std::filesystem::path& root);

class AppProcess {
 public:
  // `env` replaces the named variables (an empty value removes one).
  // `run_as`: a user and group id the app runs under (the test must run as root).
  // `args`: the app's command line after its name.
  // `program`: the test app to run; the one the build made when empty.
  explicit AppProcess(const std::map<std::string, std::string>& env,
                      std::optional<unsigned> run_as = std::nullopt,
                      const std::vector<std::string>& args = {},
                      const std::filesystem::path& program = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  void send(const std::string& line);
  // The next line beginning with `prefix` (other lines are skipped); nothing on time-out
  // or when the output ends.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends a control line and waits for the answer that begins with `prefix`.
  std::string ask(const std::string& line, const std::string& prefix = "");

  // Runs a script in the page; the value as JSON, or a JSON string "error: ..." when the
  // script threw.
  nlohmann::json eval(const std::string& script);
  // "state" parsed into numbers.
  std::map<std::string, int> state();

  // The exit code once the process ended within the limit; nothing otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  int pid() const { return pid_; }
  const std::string& error_output();

 private:
  void read_output();
  void read_errors();

  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::thread reader_;
  std::thread error_reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::string stderr_text_;
  std::optional<int> exit_code_;
};

}  // namespace tavrisol::test
