/*
 * Runs the app under test as a child process with its standard streams on pipes, and drives it
 * with one-line commands answered by prefixed lines. Two threads drain its output and errors, so a
 * full pipe does not stall it; they share the line queue, the end flag and the error text with
 * callers under one mutex. Sending and waiting for a line are the base on which the question,
 * script and state calls are built. The exit status is collected by polling and then kept.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tavrisol::test {

std::map<std::string, std::string> app_environment(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "run");
  // Owner-only access, as the XDG rules demand of a runtime directory.
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  return {{"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"XDG_RUNTIME_DIR", (root / "run").string()},
          {"NO_AT_BRIDGE", "1"},
          {"GTK_A11Y", "none"}};
}

AppProcess::AppProcess(const std::map<std::string, std::string>& env,
                       std::optional<unsigned> run_as, const std::vector<std::string>& args,
                       const std::filesystem::path& program) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the app; the copies dup2 makes on 0, 1 and 2
  // lack the flag and survive execve.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Names in env replace inherited ones, and an empty value removes the variable: {"LANG", ""}
  // leaves the app without LANG.
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) entries.push_back(name + "=" + value);
  }
  // These pointers refer into entries, which must not change from here until execve.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = {program.empty() ? std::string(TAVRISOL_TEST_APP)
                                                      : program.string()};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Groups go first and the user last, since after setuid the process may no longer change its
    // groups. Exit code 126 means this switch failed, 127 that execve did.
    if (run_as && (setgroups(0, nullptr) != 0 || setgid(*run_as) != 0 || setuid(*run_as) != 0)) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, the readers would never see end of file and could not
  // be joined.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  // Process-wide: writing to an app that has gone then fails with an error, which send turns into
  // an exception.
  signal(SIGPIPE, SIG_IGN);
  reader_ = std::thread([this] { read_output(); });
  error_reader_ = std::thread([this] { read_errors(); });
}

// The app is stopped before the joins because the readers end when its pipes close, and their
// descriptors are closed only after the joins.
AppProcess::~AppProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
  }
  wait_exit(std::chrono::seconds(10));
  if (input_ >= 0) close(input_);
  if (reader_.joinable()) reader_.join();
  if (error_reader_.joinable()) error_reader_.join();
  close(output_);
  close(errors_);
}

void AppProcess::read_output() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // One read may hold several lines or part of one: "ready\nsta" queues "ready" and keeps "sta"
    // for the next read.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard guard(mutex_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard guard(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void AppProcess::read_errors() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(errors_, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard guard(mutex_);
    stderr_text_.append(buffer, static_cast<std::size_t>(n));
  }
}

const std::string& AppProcess::error_output() {
  std::lock_guard guard(mutex_);
  return stderr_text_;
}

void AppProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("the app does not read its input");
  }
}

// Lines before the match are discarded for good, so waits must follow the order of the output. The
// end flag is checked only once the queue is empty, so last lines still arrive.
std::optional<std::string> AppProcess::wait_line(const std::string& prefix,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock guard(mutex_);
  for (;;) {
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (line.rfind(prefix, 0) == 0) return line;
    }
    if (ended_) return std::nullopt;
    if (changed_.wait_until(guard, deadline) == std::cv_status::timeout && lines_.empty()) {
      return std::nullopt;
    }
  }
}

std::string AppProcess::ask(const std::string& line, const std::string& prefix) {
  send(line);
  auto answer = wait_line(prefix);
  if (!answer) throw std::runtime_error("no answer to \"" + line + "\"");
  return *answer;
}

nlohmann::json AppProcess::eval(const std::string& script) {
  // One control line: the script's line breaks become spaces (scripts end their
  // statements with semicolons and have no line comments).
  std::string line = script;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  send("eval " + line);
  for (;;) {
    auto line = wait_line("");
    if (!line) throw std::runtime_error("no answer to a script");
    // Other output lines are skipped; a script error comes back as a JSON string starting with
    // "error: ".
    if (line->rfind("result ", 0) == 0) return nlohmann::json::parse(line->substr(7));
    if (line->rfind("error ", 0) == 0) return "error: " + line->substr(6);
  }
}

std::map<std::string, int> AppProcess::state() {
  std::istringstream words(ask("state", "state "));
  std::map<std::string, int> values;
  std::string word;
  // Drops the leading "state" word; "state a=1 b=0" then gives {a: 1, b: 0}.
  words >> word;
  while (words >> word) {
    const auto eq = word.find('=');
    values[word.substr(0, eq)] = std::atoi(word.c_str() + eq + 1);
  }
  return values;
}

// A child can be reaped only once, hence the stored code. Death by signal becomes 128 plus its
// number: SIGKILL (9) gives 137.
bool AppProcess::running() {
  if (exit_code_) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // Checked after running(), so even a zero limit notices an app that has already exited.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_code_;
}

}  // namespace tavrisol::test
