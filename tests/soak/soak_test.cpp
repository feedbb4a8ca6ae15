// The command surface under load, through tavrisol-cmd with the real engine (Debian's v2ray
// behind dev/engine/xray) in a private network namespace, so the engine's fixed ports and
// the local server are the namespace's own:
//   - 100 connect/disconnect cycles, interleaved with
//   - 10,000 vpn_get_status / vpn_get_stats / vpn_ping calls from 8 concurrent callers, and
//   - proxy_enable / proxy_disable at random from one more caller.
// Checked: every request answered exactly once; the lock's order (a tunnel command sent while
// a connect holds the lock is answered after the connect, and no tunnel command overtakes one
// sent well before it); no child left; in tavrisol-cmd no descriptor growth from the end of
// the first cycle, and RSS growth under 5 MiB from the end of the twentieth; the system proxy
// (private keyfile settings) back to mode "none"; tavrisol-cmd exits 0. Reports the answer
// times of the lock-free commands while a connect holds the lock.
// The resident size is a measure of what the program keeps only without AddressSanitizer:
// its allocator keeps allocation stacks in a depot that never shrinks and holds freed chunks
// in size classes it does not give back, which read as 40-70 KiB of growth per cycle where a
// plain build stays flat. Against a sanitized tavrisol-cmd the growth is reported and
// LeakSanitizer's check at its exit stands in (a leak makes the exit code non-zero).
// TAVRISOL_SOAK_CMD names a tavrisol-cmd built without the sanitizers to drive instead, with
// the limits in force: the test command gives it the Debian package's build.
// Started plainly, the program re-runs itself under `unshare --net`; without root or v2ray it
// reports a skip (exit 77).
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace test = tavrisol::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSkip = 77;
#ifdef TAVRISOL_CMD_SANITIZED
constexpr bool kBuiltCommandIsSanitized = true;
#else
constexpr bool kBuiltCommandIsSanitized = false;
#endif

// The tavrisol-cmd the soak drives, and whether its resident size measures what it keeps.
struct DrivenCommand {
  std::string path;
  bool resident_size_counts;
};
DrivenCommand driven_command() {
  const char* plain = std::getenv("TAVRISOL_SOAK_CMD");
  if (plain && *plain) return {plain, true};
  return {TAVRISOL_CMD, !kBuiltCommandIsSanitized};
}
constexpr char kInside[] = "--inside-private-namespace";

constexpr int kCycles = 100;
constexpr int kCallers = 8;
constexpr int kQueries = 10000;
constexpr int kWarmUpCycles = 20;
constexpr auto kEngineStartWait = 300ms;
// Two tunnel commands sent this far apart reached the lock in the order they were sent:
// tavrisol-cmd posts each to the runtime as it reads it, and two posted back to back may
// reach the lock in either order on the two workers, and a busy machine can hold a caller
// or a worker back for tens of milliseconds between taking the time and the lock.
constexpr auto kOrderMargin = 500ms;
constexpr auto kAnswerLimit = 30s;
constexpr auto kRunLimit = 420s;

int failures = 0;
void fail(const std::string& what) {
  ++failures;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- the namespace ---------------------------------------------------------------------

bool bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

int run_inside_namespace(const char* self) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The soak is of proxy mode: an installed helper (whose rules would reach beyond this
    // namespace) is never asked.
    ::setenv("TAVRISOL_HELPER_SOCKET", "/nonexistent/tavrisol-helper.sock", 1);
    ::execlp("unshare", "unshare", "--net", "--", self, kInside, static_cast<char*>(nullptr));
    std::perror("unshare");
    ::_exit(kSkip);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// ---- processes -----------------------------------------------------------------------

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // its standard input, ours to write
  int out = -1;  // its standard output, ours to read
  int err = -1;  // its standard error, ours to read
};

// Starts `argv` with `env` (all of it); the pipes are created when asked for, otherwise the
// stream goes to /dev/null.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              bool pipes) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipes && (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))) {
    return {};
  }
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(pipes ? in[0] : null, 0);
    ::dup2(pipes ? out[1] : null, 1);
    ::dup2(pipes ? err[1] : null, 2);
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
  Spawned spawned;
  spawned.pid = pid;
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    spawned.in = in[1];
    spawned.out = out[0];
    spawned.err = err[0];
  }
  return spawned;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::istringstream list(test::read_file(task.path() / "children"));
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

long resident_kib(pid_t pid) {
  std::istringstream status(test::read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Processes anywhere whose command line mentions `text`.
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The first three fields of /proc/loadavg.
std::string machine_load() {
  std::istringstream fields(test::read_file("/proc/loadavg"));
  std::string one, five, fifteen;
  fields >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- the conversation with tavrisol-cmd ---------------------------------------------

enum class Kind { tunnel, lock_free };

struct Request {
  std::string id;
  std::string cmd;
  Kind kind;
  Clock::time_point sent;
  std::optional<Clock::time_point> answered;
  long answer_index = -1;  // position among all answer lines
  int answers = 0;
  bool ok = false;
  json value;
  std::string error;
};

class Conversation {
 public:
  explicit Conversation(Spawned process) : process_(process) {
    reader_ = std::thread([this] { read_answers(); });
    progress_ = std::thread([this] { read_progress(); });
  }
  ~Conversation() {
    close_input();
    join();
  }

  // Sends one request; returns its id.
  std::string send(const std::string& cmd, json args = json::object()) {
    std::lock_guard guard(mutex_);
    const std::string id = cmd.substr(0, 4) + std::to_string(requests_.size());
    const bool locked = cmd != "proxy_enable" && cmd != "proxy_disable";
    const std::string line =
        json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    Request request;
    request.id = id;
    request.cmd = cmd;
    request.kind = locked ? Kind::tunnel : Kind::lock_free;
    request.sent = Clock::now();
    index_[id] = requests_.size();
    requests_.push_back(std::move(request));
    // Written under the lock, so the send times are in the order of the lines.
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(process_.in, line.data() + done, line.size() - done);
      if (n <= 0) {
        fail("writing to tavrisol-cmd: " + std::string(std::strerror(errno)));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return id;
  }

  // Waits (bounded) for the answer to `id`; a copy of the request with it.
  std::optional<Request> await(const std::string& id) {
    std::unique_lock guard(mutex_);
    const bool came = answered_.wait_for(guard, kAnswerLimit, [&] {
      return requests_[index_.at(id)].answered.has_value() || reader_done_;
    });
    const Request& request = requests_[index_.at(id)];
    if (!came || !request.answered) {
      fail("no answer to " + id + " (" + request.cmd + ")");
      return std::nullopt;
    }
    return request;
  }

  void close_input() {
    if (process_.in >= 0) ::close(process_.in);
    process_.in = -1;
  }
  void join() {
    if (reader_.joinable()) reader_.join();
    if (progress_.joinable()) progress_.join();
  }

  std::vector<Request> requests() {
    std::lock_guard guard(mutex_);
    return requests_;
  }
  long stray_answers() {
    std::lock_guard guard(mutex_);
    return stray_;
  }
  std::string progress_tail() {
    std::lock_guard guard(mutex_);
    return progress_text_.substr(progress_text_.size() > 2000 ? progress_text_.size() - 2000 : 0);
  }

 private:
  void read_answers() {
    std::string pending;
    char buffer[65536];
    long index = 0;
    while (true) {
      const ssize_t n = ::read(process_.out, buffer, sizeof buffer);
      if (n <= 0) break;
      const auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos;
           start = end + 1, end = pending.find('\n', start)) {
        record(pending.substr(start, end - start), now, index++);
      }
      pending.erase(0, start);
    }
    std::lock_guard guard(mutex_);
    reader_done_ = true;
    answered_.notify_all();
  }

  void record(const std::string& line, Clock::time_point now, long index) {
    const json answer = json::parse(line, nullptr, false);
    std::lock_guard guard(mutex_);
    const auto found = answer.is_object() && answer["id"].is_string()
                           ? index_.find(answer["id"].get<std::string>())
                           : index_.end();
    if (found == index_.end()) {
      ++stray_;
      std::fprintf(stderr, "answer to no request: %s\n", line.c_str());
      return;
    }
    Request& request = requests_[found->second];
    if (++request.answers == 1) {
      request.answered = now;
      request.answer_index = index;
      request.ok = answer.value("ok", false);
      if (request.ok) request.value = answer["value"];
      if (!request.ok) request.error = answer.value("error", "");
    }
    answered_.notify_all();
  }

  void read_progress() {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(process_.err, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard guard(mutex_);
      progress_text_.append(buffer, static_cast<std::size_t>(n));
      if (progress_text_.size() > 100000) progress_text_.erase(0, 50000);
    }
  }

  Spawned process_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<Request> requests_;
  std::map<std::string, std::size_t> index_;
  long stray_ = 0;
  bool reader_done_ = false;
  std::string progress_text_;
  std::thread reader_;
  std::thread progress_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

std::string proxy_mode(const std::vector<std::string>& env) {
  const fs::path out =
      fs::temp_directory_path() / ("tavrisol-soak-mode-" + std::to_string(::getpid()));
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "gsettings get org.gnome.system.proxy mode > '" + out.string() + "'"};
  const Spawned shell = spawn(argv, env, false);
  wait_exit(shell.pid, 10s);
  std::string mode = test::read_file(out);
  fs::remove(out);
  return mode;
}

json engine_config(std::uint16_t server_port) {
  const json account = {{"method", "aes-128-gcm"}, {"password", "tavrisol-soak-secret"}};
  json target = account;
  target["address"] = "127.0.0.1";
  target["port"] = server_port;
  return {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", json::array({{{"listen", "127.0.0.1"},
                                 {"port", 10808},
                                 {"protocol", "socks"},
                                 {"settings", {{"udp", false}}}},
                                {{"listen", "127.0.0.1"}, {"port", 10809}, {"protocol", "http"}}})},
      {"outbounds", json::array({{{"protocol", "shadowsocks"},
                                  {"settings", {{"servers", json::array({target})}}}}})}};
}

json server_config(std::uint16_t port) {
  json settings = {
      {"method", "aes-128-gcm"}, {"password", "tavrisol-soak-secret"}, {"network", "tcp"}};
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds", json::array({{{"listen", "127.0.0.1"},
                                     {"port", port},
                                     {"protocol", "shadowsocks"},
                                     {"settings", settings}}})},
          {"outbounds", json::array({{{"protocol", "freedom"}}})}};
}

// A window in which a connect held the manager lock: from the moment its engine existed to
// its answer.
struct LockWindow {
  Clock::time_point from, to;
  std::string connect_id;
};

int soak() {
  if (!bring_up_loopback()) {
    std::fprintf(stderr, "cannot bring up loopback in the namespace\n");
    return 1;
  }
  test::TempDir root;
  const fs::path app = root.path() / "app", home = root.path() / "home",
                 config_home = root.path() / "config";
  fs::create_directories(app / "resources");
  fs::create_directories(home);
  fs::create_directories(config_home);
  const DrivenCommand command = driven_command();
  std::printf("soak: driving %s\n", command.path.c_str());
  fs::copy_file(command.path, app / "tavrisol-cmd");
  fs::copy_file(TAVRISOL_ENGINE_WRAPPER, app / "resources" / "xray");
  fs::permissions(app / "resources" / "xray", fs::perms::owner_all);

  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + config_home.string(),
                                  "GSETTINGS_BACKEND=keyfile", "LANG=C.UTF-8"};
  for (const char* name : {"PATH", "UBSAN_OPTIONS", "TAVRISOL_V2RAY"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB before reuse,
  // which would read as growth; without it the resident size shows what the program keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "quarantine_size_mb=0");
  const std::string mode_before = proxy_mode(env);

  // The local server.
  const std::uint16_t server_port = free_port();
  test::write_file(root.path() / "server.json", server_config(server_port).dump());
  const Spawned server = spawn(
      {TAVRISOL_ENGINE_WRAPPER, "run", "-c", (root.path() / "server.json").string()}, env, false);
  for (auto deadline = Clock::now() + 15s; !accepts(server_port) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  if (!accepts(server_port)) {
    fail("the local server engine did not come up");
    ::kill(server.pid, SIGKILL);
    wait_exit(server.pid, 10s);
    return 1;
  }

  const Spawned cmd = spawn({(app / "tavrisol-cmd").string(),
                             "--engine-start-wait-ms=" + std::to_string(kEngineStartWait.count())},
                            env, true);
  Conversation talk(cmd);
  const std::string config_text = engine_config(server_port).dump();
  const auto run_start = Clock::now();
  // The answer times depend on how busy the machine is; the figures say so with them.
  const std::string load_start = machine_load();
  const auto past_run_limit = [&] { return Clock::now() - run_start > kRunLimit; };

  std::atomic<int> queries_answered{0};
  std::atomic<bool> stop_all{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      std::mt19937 random(1000 + c);
      for (int i = 0; i < kQueries / kCallers && !stop_all; ++i) {
        std::string id;
        switch (random() % 3) {
          case 0: id = talk.send("vpn_get_status"); break;
          case 1: id = talk.send("vpn_get_stats"); break;
          default:
            id = talk.send("vpn_ping", {{"host", "127.0.0.1"}, {"port", server_port}});
            break;
        }
        if (!talk.await(id)) {
          stop_all = true;
          return;
        }
        ++queries_answered;
      }
    });
  }
  std::atomic<bool> stop_toggling{false};
  std::thread toggler([&] {
    std::mt19937 random(7);
    while (!stop_toggling && !stop_all) {
      const std::string id = talk.send(random() % 2 ? "proxy_enable" : "proxy_disable");
      if (!talk.await(id)) {
        stop_all = true;
        return;
      }
      // A pace, not a wait for anything: keeps the switch from taking the CPU whole.
      std::this_thread::sleep_for(5ms);
    }
  });

  std::vector<LockWindow> windows;
  long rss_first = 0, rss_start = 0;
  std::size_t fds_start = 0;
  for (int cycle = 0; cycle < kCycles && !stop_all && !past_run_limit(); ++cycle) {
    // Interleave: the callers' queries spread over the cycles.
    const int due = std::min(kQueries, (cycle * kQueries) / kCycles);
    for (auto deadline = Clock::now() + kAnswerLimit;
         queries_answered < due && !stop_all && Clock::now() < deadline;) {
      std::this_thread::sleep_for(2ms);
    }
    const std::string connect = talk.send("vpn_connect", {{"configJson", config_text}});
    // The engine (started with its configuration file) exists once the connect holds the
    // lock; other children (route tools) belong to other commands.
    std::optional<Clock::time_point> holding;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      const auto children = children_of(cmd.pid);
      if (std::any_of(children.begin(), children.end(), [](pid_t child) {
            return test::read_file(fs::path("/proc") / std::to_string(child) / "cmdline")
                       .find("config.json") != std::string::npos;
          })) {
        holding = Clock::now();
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const auto connected = talk.await(connect);
    if (!connected || !connected->ok) {
      fail("connect " + std::to_string(cycle) + ": " +
           (connected ? connected->error : "no answer"));
      stop_all = true;
      break;
    }
    if (holding) windows.push_back({*holding, *connected->answered, connect});
    if (cycle == kCycles - 1) {
      // The last disconnect decides the system proxy's end state.
      stop_toggling = true;
      toggler.join();
    }
    const auto disconnected = talk.await(talk.send("vpn_disconnect"));
    if (!disconnected || !disconnected->ok) {
      fail("disconnect " + std::to_string(cycle));
      stop_all = true;
      break;
    }
    if (cycle % 10 == 9) {
      std::printf("soak: after cycle %d: %d queries answered, RSS %ld KiB, %zu descriptors\n",
                  cycle + 1, queries_answered.load(), resident_kib(cmd.pid),
                  open_descriptors(cmd.pid));
      std::fflush(stdout);
    }
    if (cycle == 0) {
      rss_first = resident_kib(cmd.pid);
      fds_start = open_descriptors(cmd.pid);
    }
    if (cycle == kWarmUpCycles - 1) {
      // The starting point for growth: the allocator (AddressSanitizer's, in the test build)
      // settles over the first cycles; what grows after them is kept by the program.
      rss_start = resident_kib(cmd.pid);
    }
  }
  for (auto& caller : callers) caller.join();
  stop_toggling = true;
  if (toggler.joinable()) toggler.join();
  if (past_run_limit()) fail("the soak ran past its time limit");

  const long rss_end = resident_kib(cmd.pid);
  const std::size_t fds_end = open_descriptors(cmd.pid);
  const auto children_end = children_of(cmd.pid);
  const std::string mode_after = proxy_mode(env);
  const auto run_seconds = ms_between(run_start, Clock::now()) / 1000;

  talk.close_input();
  const auto exit_code = wait_exit(cmd.pid, 60s);
  talk.join();
  ::kill(server.pid, SIGTERM);
  wait_exit(server.pid, 10s);
  const auto leftovers = processes_mentioning((home / ".local").string());

  // ---- checks ----
  const auto requests = talk.requests();
  int tunnel_queries = 0, connects = 0, lock_free = 0, unanswered = 0, repeated = 0;
  for (const auto& r : requests) {
    if (r.cmd == "vpn_connect") ++connects;
    if (r.cmd == "vpn_get_status" || r.cmd == "vpn_get_stats" || r.cmd == "vpn_ping")
      ++tunnel_queries;
    if (r.kind == Kind::lock_free) ++lock_free;
    if (r.answers == 0) ++unanswered;
    if (r.answers > 1) ++repeated;
    if (r.answers == 1 && !r.ok) fail(r.id + " (" + r.cmd + ") failed: " + r.error);
  }
  if (connects != kCycles)
    fail(std::to_string(connects) + " connects instead of " + std::to_string(kCycles));
  if (tunnel_queries != kQueries)
    fail(std::to_string(tunnel_queries) + " queries instead of " + std::to_string(kQueries));
  if (unanswered) fail(std::to_string(unanswered) + " requests never answered");
  if (repeated) fail(std::to_string(repeated) + " requests answered more than once");
  if (talk.stray_answers()) fail(std::to_string(talk.stray_answers()) + " answers to no request");

  // Order: what was sent while a connect held the lock is answered after it ...
  std::map<std::string, long> answer_index;
  for (const auto& r : requests) answer_index[r.id] = r.answer_index;
  int queued_behind = 0, overtook = 0, answered_while_held = 0;
  std::vector<double> held_ms, all_lock_free_ms;
  std::map<std::string, std::vector<double>> held_by_command;
  for (const auto& window : windows) {
    const long connect_index = answer_index[window.connect_id];
    for (const auto& r : requests) {
      if (!r.answered || r.sent < window.from || r.sent >= window.to) continue;
      if (r.kind == Kind::tunnel) {
        ++queued_behind;
        if (r.answer_index < connect_index) ++overtook;
      } else {
        held_ms.push_back(ms_between(r.sent, *r.answered));
        held_by_command[r.cmd].push_back(held_ms.back());
        if (r.answer_index < connect_index) ++answered_while_held;
      }
    }
  }
  if (overtook)
    fail(std::to_string(overtook) + " tunnel commands overtook the connect holding the lock");
  // ... and no tunnel command overtakes one sent well before it.
  std::vector<const Request*> tunnel;
  for (const auto& r : requests) {
    if (r.kind == Kind::tunnel && r.answered) tunnel.push_back(&r);
    if (r.kind == Kind::lock_free && r.answered)
      all_lock_free_ms.push_back(ms_between(r.sent, *r.answered));
  }
  std::sort(tunnel.begin(), tunnel.end(), [](auto* a, auto* b) { return a->sent < b->sent; });
  long latest_earlier = -1;
  int out_of_order = 0;
  for (std::size_t i = 0, j = 0; i < tunnel.size(); ++i) {
    for (; j < i && tunnel[j]->sent + kOrderMargin < tunnel[i]->sent; ++j) {
      latest_earlier = std::max(latest_earlier, tunnel[j]->answer_index);
    }
    if (tunnel[i]->answer_index < latest_earlier) ++out_of_order;
  }
  if (out_of_order)
    fail(std::to_string(out_of_order) +
         " tunnel commands answered before one sent over 500 ms earlier");

  if (!children_end.empty())
    fail(std::to_string(children_end.size()) + " children of tavrisol-cmd left at the end");
  if (!leftovers.empty())
    fail(std::to_string(leftovers.size()) + " engine processes left after tavrisol-cmd exited");
  if (fds_end > fds_start)
    fail("open descriptors grew from " + std::to_string(fds_start) + " to " +
         std::to_string(fds_end));
  if (command.resident_size_counts && rss_end - rss_start >= 5 * 1024)
    fail("RSS grew by " + std::to_string(rss_end - rss_start) + " KiB");
  if (mode_after != mode_before)
    fail("system proxy mode " + mode_before + " at the start, " + mode_after + " at the end");
  if (exit_code != 0)
    fail("tavrisol-cmd exit: " +
         (exit_code ? std::to_string(*exit_code) : std::string("did not exit")));
  // Had they queued on the lock, none would be answered before the connect holding it.
  if (held_ms.empty())
    fail("no lock-free command was sent while a connect held the lock");
  else if (answered_while_held * 2 < static_cast<int>(held_ms.size())) {
    fail("only " + std::to_string(answered_while_held) + " of " + std::to_string(held_ms.size()) +
         " lock-free commands sent while a connect held the lock were answered before it");
  }

  std::printf("soak: machine load (1, 5, 15 min) %s at the start, %s at the end, %u CPUs\n",
              load_start.c_str(), machine_load().c_str(), std::thread::hardware_concurrency());
  std::printf("soak: %d cycles, %d tunnel queries, %d lock-free calls, %zu requests in %.1f s\n",
              connects, tunnel_queries, lock_free, requests.size(), run_seconds);
  std::printf(
      "soak: %zu lock windows, %d tunnel commands queued behind a connect, %d out of order\n",
      windows.size(), queued_behind, out_of_order);
  std::printf(
      "soak: lock-free answer while a connect holds the lock: n=%zu p50=%.3f ms p99=%.3f ms "
      "max=%.3f ms (goal p99 < 2 ms)\n",
      held_ms.size(), percentile(held_ms, 0.5), percentile(held_ms, 0.99),
      held_ms.empty() ? 0.0 : *std::max_element(held_ms.begin(), held_ms.end()));
  for (const auto& [name, times] : held_by_command) {
    std::printf("soak:   %s while a connect holds the lock: n=%zu p50=%.3f ms p99=%.3f ms\n",
                name.c_str(), times.size(), percentile(times, 0.5), percentile(times, 0.99));
  }
  std::printf(
      "soak: %d of %zu lock-free commands sent while a connect held the lock were answered before "
      "it\n",
      answered_while_held, held_ms.size());
  std::printf("soak: lock-free answer over the whole run: n=%zu p50=%.3f ms p99=%.3f ms\n",
              all_lock_free_ms.size(), percentile(all_lock_free_ms, 0.5),
              percentile(all_lock_free_ms, 0.99));
  std::printf(
      "soak: tavrisol-cmd RSS after cycle 1 %ld KiB, after cycle %d %ld KiB, at the end %ld KiB "
      "(%+ld KiB after the warm-up), descriptors %zu -> %zu, children left %zu\n",
      rss_first, kWarmUpCycles, rss_start, rss_end, rss_end - rss_start, fds_start, fds_end,
      children_end.size());
  if (failures)
    std::fprintf(stderr, "progress lines (last part):\n%s\n", talk.progress_tail().c_str());
  std::printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
  return failures ? 1 : 0;
}

// The smallest reproducer of the proxy switch's pile-up: GSettings' change notifications
// were queued on a main context that tavrisol-cmd never runs, 5 to 17 KiB per switch (7 MiB
// over the 400 switches measured here). 600 switches in a row; between the 200th and the last
// the resident size may grow by less than 4 MiB (the allocator still settles: about 1 MiB).
int proxy_switch_memory() {
  test::TempDir root;
  std::vector<std::string> env = {"HOME=" + root.path().string(),
                                  "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
                                  "GSETTINGS_BACKEND=keyfile", "ASAN_OPTIONS=quarantine_size_mb=0"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  const DrivenCommand command = driven_command();
  const Spawned cmd = spawn({command.path}, env, true);
  Conversation talk(cmd);
  long rss_start = 0;
  for (int i = 1; i <= 600; ++i) {
    const auto answer = talk.await(talk.send(i % 2 ? "proxy_disable" : "proxy_enable"));
    if (!answer) break;
    if (!answer->ok) {
      fail("switch " + std::to_string(i) + ": " + answer->error);
      break;
    }
    if (i == 200) rss_start = resident_kib(cmd.pid);
  }
  const long rss_end = resident_kib(cmd.pid);
  talk.close_input();
  const auto exit_code = wait_exit(cmd.pid, 60s);
  talk.join();
  std::printf("proxy switch: RSS %ld -> %ld KiB over 400 switches\n", rss_start, rss_end);
  if (command.resident_size_counts && rss_end - rss_start >= 4 * 1024)
    fail("RSS grew by " + std::to_string(rss_end - rss_start) + " KiB");
  if (exit_code != 0) fail("tavrisol-cmd did not exit 0");
  std::printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--proxy-switch-memory") == 0) return proxy_switch_memory();
  if (::geteuid() != 0) {
    std::printf("the soak needs root for its network namespace; skipped\n");
    return kSkip;
  }
  if (argc < 2 || std::strcmp(argv[1], kInside) != 0) return run_inside_namespace(argv[0]);
  if (std::system("v2ray -version >/dev/null 2>&1") != 0) {
    std::printf("v2ray is not installed (apt-get install v2ray); the soak is skipped\n");
    return kSkip;
  }
  return soak();
}
