// The app side of full-system mode: tavrisol-cmd (the core) run as an ordinary user, with no
// rights of its own, next to tavrisol-helper started as the service would start it, inside
// private network namespaces (helper_namespace.hpp). A member of the helper's group gets
// full-system mode through the helper; anyone else gets proxy mode and the reason.
#include <sys/wait.h>

#include "helper_namespace.hpp"

namespace tavrisol::helper {
namespace {

using namespace namespace_test;

constexpr std::uint32_t kUser = 4242;

// tavrisol-cmd as uid 4242 (`groups`: kMember or kOutsider) without any capability, driven
// over its standard input and output; its log (standard error) goes to a file.
class CoreAsUser {
 public:
  CoreAsUser(const fs::path& folder, const char* groups) : log_(folder / "core.log") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    const std::string program = (folder / "app/tavrisol-cmd").string();
    const std::vector<std::string> args{"setpriv",
                                        "--reuid=" + std::to_string(kUser),
                                        "--regid=" + std::to_string(kUser),
                                        groups,
                                        "--inh-caps=-all",
                                        "--",
                                        program};
    const std::vector<std::string> env{
        "HOME=" + (folder / "home").string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "TAVRISOL_HELPER_SOCKET=" + (folder / "helper.sock").string(),
        "TAVRISOL_V2RAY=/usr/bin/v2ray"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 2);
      std::vector<char*> argv, envp;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve("/usr/bin/setpriv", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  // End of input: the core takes its tunnel down and ends (bounded).
  ~CoreAsUser() {
    ::close(to_);
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::close(from_);
  }

  // One command and its answer (bounded by 15 s: a connect waits for the helper).
  json ask(const std::string& cmd, const json& args = json::object()) {
    const int id = ++last_id_;
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return {{"error", "the core is gone"}};
    const auto deadline = Clock::now() + 15s;
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        const json answer = json::parse(pending_.substr(0, end), nullptr, false);
        pending_.erase(0, end + 1);
        if (answer.is_object() && answer["id"] == id) return answer;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd readable{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
        return {{"error", "no answer to " + cmd}};
      char buffer[4096];
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) return {{"error", "the core is gone"}};
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  json state() { return ask("vpn_get_state")["value"]; }

  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int last_id_ = 0;
  std::string pending_;
};

// The core's own folders: its program beside a `resources` folder with the engine for proxy
// mode, and the user's home.
class HelperAppTest : public HelperNamespaceTest {
 protected:
  static void SetUpTestSuite() {
    HelperNamespaceTest::SetUpTestSuite();
    fs::create_directories(folder_ / "app/resources");
    fs::copy_file(TAVRISOL_CMD, folder_ / "app/tavrisol-cmd");
    fs::copy_file(fs::path(TAVRISOL_SOURCE_DIR) / "dev/engine/xray",
                  folder_ / "app/resources/xray");
    for (const auto& path : {folder_ / "app", folder_ / "app/resources",
                             folder_ / "app/tavrisol-cmd", folder_ / "app/resources/xray"})
      ::chmod(path.c_str(), 0755);
    fs::create_directories(folder_ / "home");
    ::chown((folder_ / "home").c_str(), kUser, kUser);
    ::chmod((folder_ / "home").c_str(), 0700);
  }

  static json connect_args() {
    return {{"configJson", connect_request(false)["args"]["config_json"]},
            {"systemProxy", false},
            {"killSwitch", false}};
  }

  // Waits (bounded) until the core's state gives `key` as `value`.
  static bool wait_core_state(CoreAsUser& core, const char* key, const json& value) {
    const auto deadline = Clock::now() + 5s;
    while (core.state()[key] != value) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

// How many engines (v2ray behind the xray stand-in) run as `uid`.
int engines_of(std::uint32_t uid) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    bool ours = false;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("Uid:", 0) == 0) ours = std::stoul(line.substr(4)) == uid;
    }
    found += ours && name == "v2ray";
  }
  return found;
}

// A memory figure of /proc/<pid>/<file> ("VmRSS:" in status, "Pss:" or "Private_Dirty:" in
// smaps_rollup), in KiB.
std::uint64_t memory_kib(std::int64_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

TEST_F(HelperAppTest, MemberGetsFullSystemModeThroughTheHelper) {
  // Positive control: without the tunnel the web server is reached directly.
  ASSERT_EQ(fetch_and_peer(), (std::pair<std::string, std::string>{"web\n", kMachine}));
  const auto helper = helper_->id();
  std::cout << "helper at rest: VmRSS " << memory_kib(helper, "status", "VmRSS:") << " KiB, Pss "
            << memory_kib(helper, "smaps_rollup", "Pss:") << " KiB, private dirty "
            << memory_kib(helper, "smaps_rollup", "Private_Dirty:") << " KiB\n";

  CoreAsUser core(folder_, kMember);
  const auto started = Clock::now();
  const auto up = core.ask("vpn_connect", connect_args());
  ASSERT_EQ(up["ok"], true) << up.dump() << core.log();
  const auto answered = Clock::now();
  std::pair<std::string, std::string> through;
  const auto deadline = Clock::now() + 5s;
  while ((through = fetch_and_peer()).second.empty() && Clock::now() < deadline) {
  }
  const auto first_request = Clock::now();
  EXPECT_EQ(through.first, "web\n");
  EXPECT_TRUE(!through.second.empty() && through.second != kMachine) << through.second;
  const auto ms = [&](Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count();
  };
  std::cout << "connect answered after " << ms(answered)
            << " ms; first request through the tunnel after " << ms(first_request) << " ms\n";

  const auto now = core.state();
  EXPECT_EQ(now["status"], "connected");
  EXPECT_EQ(now["mode"], "full_system");
  EXPECT_EQ(now["last_error"], nullptr);
  EXPECT_EQ(state()["owner"], kUser);
  // The engine is the helper's: the core started none of its own.
  EXPECT_EQ(engines_of(kUser), 0);
  if (engine_stats::reader_available()) {
    // The statistics count what went through the tunnel (the first reading sets the totals).
    json stats = core.ask("vpn_get_stats")["value"];
    for (const auto counted = Clock::now() + 5s;
         stats["download_total"].get<double>() <= 0 && Clock::now() < counted;) {
      fetch();
      stats = core.ask("vpn_get_stats")["value"];
    }
    EXPECT_GT(stats["download_total"].get<double>(), 0) << stats.dump();
    EXPECT_GT(stats["upload_total"].get<double>(), 0) << stats.dump();
  }

  const auto down = core.ask("vpn_disconnect");
  EXPECT_EQ(down["ok"], true) << down.dump();
  EXPECT_EQ(state()["status"], "disconnected");
  EXPECT_FALSE(table_present());
  EXPECT_EQ(fetch_and_peer().second, kMachine);
  EXPECT_EQ(core.state()["mode"], nullptr);
}

TEST_F(HelperAppTest, EngineEndReachesTheCoreAsADrop) {
  for (const bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    CoreAsUser core(folder_, kMember);
    auto args = connect_args();
    args["killSwitch"] = kill_switch;
    ASSERT_EQ(core.ask("vpn_connect", args)["ok"], true) << core.log();
    const auto engine = engine_pid();
    ASSERT_GT(engine, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(engine), SIGKILL), 0);
    ASSERT_TRUE(wait_core_state(core, "status", "error")) << core.state().dump();
    const auto now = core.state();
    EXPECT_EQ(now["last_error"], "XRay exited with code: None (killed by signal 9)");
    EXPECT_EQ(now["kill_switch_blocking"], kill_switch);
    EXPECT_NE(core.log().find("Tunnel dropped: XRay exited"), std::string::npos) << core.log();
    // With the kill switch nothing leaves until the user disconnects.
    EXPECT_EQ(fetch_and_peer().second, kill_switch ? "" : kMachine);
    EXPECT_EQ(core.ask("vpn_disconnect")["ok"], true);
    EXPECT_FALSE(table_present());
    EXPECT_EQ(fetch_and_peer().second, kMachine);
  }
}

TEST_F(HelperAppTest, OutsiderStaysInProxyModeAndIsToldWhy) {
  CoreAsUser core(folder_, kOutsider);
  const auto up = core.ask("vpn_connect", connect_args());
  ASSERT_EQ(up["ok"], true) << up.dump() << core.log();
  const auto now = core.state();
  EXPECT_EQ(now["status"], "connected");
  EXPECT_EQ(now["mode"], "proxy");
  ASSERT_TRUE(now["last_error"].is_string()) << now.dump();
  EXPECT_NE(now["last_error"].get<std::string>().find("does not let this user in"),
            std::string::npos)
      << now.dump();
  EXPECT_NE(core.log().find("\u2014 falling back to proxy mode"), std::string::npos) << core.log();
  EXPECT_EQ(state()["status"], "disconnected");
  EXPECT_FALSE(table_present());
  EXPECT_EQ(fetch_and_peer().second, kMachine);
  EXPECT_EQ(engines_of(kUser), 1) << "proxy mode runs the engine as the user";
  EXPECT_EQ(core.ask("vpn_disconnect")["ok"], true);
}

}  // namespace
}  // namespace tavrisol::helper

int main(int argc, char** argv) {
  return tavrisol::helper::namespace_test::run_namespace_tests(argc, argv);
}
