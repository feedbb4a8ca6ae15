// A crash repaired for real: tavrisol-cmd connects with the kill switch inside a network
// namespace of the test's own (a stand-in uplink (one end of a veth pair) with a default route,
// nftables of its own) where no helper answers, so in proxy mode with the system proxy set (a
// private keyfile store), is killed with SIGKILL, and a new start in the same namespace ends the
// orphaned engine and puts the user's proxy setting back; nothing of ours reaches the routes or
// the firewall. The test process collects orphans (child subreaper), so it sees them end.
// Needs root; reports a skip (exit 77) otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "crash_journal.hpp"
#include "helpers/test_support.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string find_tool(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// The system proxy's mode as the settings store holds it now.
std::string proxy_mode() {
  auto output =
      platform::run_hidden_command("gsettings", {"get", "org.gnome.system.proxy", "mode"});
  return output ? std::string(output->stdout_bytes) : std::string("?");
}

// A started tavrisol-cmd with a pipe to its standard input and one from its output.
struct Cmd {
  pid_t pid = -1;
  int input = -1;
  int output = -1;

  ~Cmd() {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reads one line from its output, waiting at most `limit`.
  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{output, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      if (::read(output, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // Waits (bounded) for it to end; its raw wait status, or -1.
  int wait(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended =
        test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    pid = -1;
    return status;
  }
};

Cmd start_cmd(const std::vector<std::string>& argv, const fs::path& stderr_file) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Cmd cmd;
  const int spawned = ::posix_spawn(&cmd.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  cmd.input = in[1];
  cmd.output = out[0];
  if (spawned != 0) {
    cmd.pid = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return cmd;
}

class CrashRepairNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ip_ = find_tool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    nft_ = find_tool({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
    if (ip_.empty() || nft_.empty()) GTEST_SKIP() << "ip or nft missing";
    auto made = platform::run_hidden_command(ip_, {"netns", "add", name_});
    ASSERT_TRUE(made && made->status.code == 0) << (made ? made->stderr_bytes : "");
    created_ = true;
    for (const CommandLine& line : std::vector<CommandLine>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "uplink", "type", "veth", "peer", "name", "lan"},
             {"ip", "addr", "add", "192.0.2.2/24", "dev", "uplink"},
             {"ip", "link", "set", "uplink", "up"},
             {"ip", "link", "set", "lan", "up"},
             {"ip", "-4", "route", "add", "default", "via", "192.0.2.1", "dev", "uplink"}}) {
      const auto output = in_namespace(line);
      ASSERT_EQ(output.status.code, 0) << line[1] << ": " << output.stderr_bytes;
    }
  }
  void TearDown() override {
    for (pid_t orphan : orphans_) {
      ::kill(orphan, SIGKILL);
      ::waitpid(orphan, nullptr, 0);
    }
    if (created_) (void)platform::run_hidden_command(ip_, {"netns", "del", name_});
  }
  platform::CommandOutput in_namespace(CommandLine line) {
    line[0] = line[0] == "nft" ? nft_ : (line[0] == "ip" ? ip_ : line[0]);
    std::vector<std::string> args = {"netns", "exec", name_};
    args.insert(args.end(), line.begin(), line.end());
    auto output = platform::run_hidden_command(ip_, args);
    return output ? *output : platform::CommandOutput{"", output.error().text(), {-1, 0}};
  }
  bool table_present() {
    return in_namespace({"nft", "list", "table", "inet", "tavrisol"}).status.code == 0;
  }
  std::string routes() { return in_namespace({"ip", "-4", "route", "show"}).stdout_bytes; }

  const std::string name_ = "tvjournal" + std::to_string(::getpid());
  std::string ip_, nft_;
  bool created_ = false;
  std::vector<pid_t> orphans_;
};

TEST_F(CrashRepairNamespace, ANewStartRepairsWhatAKilledRunLeft) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::TempDir root;
  const fs::path bin = root.path() / "bin", data = root.path() / "data";
  fs::create_directories(bin / "resources");
  fs::create_directories(data);
  // The program beside its own resources, so no other folder's components are used.
  fs::copy_file(TAVRISOL_CMD, bin / "tavrisol-cmd");
  fs::permissions(bin / "tavrisol-cmd", fs::perms::owner_all);
  auto script = [](const fs::path& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  // It replaces itself with the helper program, as the engine's wrapper does.
  const std::string stay = std::string("exec ") + TAVRISOL_TEST_CHILD + " stay 60";
  script(bin / "resources" / "xray", stay);
  test::ScopedEnv data_home("XDG_DATA_HOME", data.string());
  test::ScopedEnv config_home("XDG_CONFIG_HOME", (root.path() / "config").string());
  test::ScopedEnv settings("GSETTINGS_BACKEND", "keyfile");
  test::ScopedEnv no_helper("TAVRISOL_HELPER_SOCKET", (root.path() / "no-helper.sock").string());
  const std::string users_mode = proxy_mode();
  const fs::path journal_folder = data / "app.tavrisol.vpn" / kJournalFolder;
  const std::vector<std::string> command = {
      ip_, "netns", "exec", name_, (bin / "tavrisol-cmd").string(), "--engine-start-wait-ms=300"};

  std::vector<JournalChild> children;
  {
    Cmd first = start_cmd(command, root.path() / "first.err");
    const std::string config =
        R"({"outbounds":[{"settings":{"vnext":[{"address":"203.0.113.5","port":443}]}}]})";
    const std::string request =
        nlohmann::json{{"id", 1},
                       {"cmd", "vpn_connect"},
                       {"args", {{"configJson", config}, {"killSwitch", true}}}}
            .dump() +
        "\n";
    ASSERT_EQ(::write(first.input, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    const std::string answer = first.read_line(60s);
    ASSERT_EQ(answer, R"({"id":1,"ok":true,"value":null})")
        << test::read_file(root.path() / "first.err");
    ASSERT_NE(test::read_file(root.path() / "first.err").find("falling back to proxy mode"),
              std::string::npos)
        << test::read_file(root.path() / "first.err");
    ASSERT_EQ(proxy_mode(), "'manual'\n");

    const fs::path file = journal_folder / (std::to_string(first.pid) + ".json");
    auto journal = parse_journal(test::read_file(file));
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_FALSE(journal->firewall);
    EXPECT_FALSE(journal->routes);
    EXPECT_TRUE(journal->proxy_enabled);
    ASSERT_EQ(journal->children.size(), 1u);
    children = journal->children;
    for (const auto& child : children) {
      orphans_.push_back(static_cast<pid_t>(child.pid));
      // The wrapper has become the helper program, and the journal says so.
      EXPECT_EQ(fs::path(child.image), fs::canonical(TAVRISOL_TEST_CHILD));
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    const int status = first.wait(20s);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  // What the killed run left: its engine (now ours to collect) and the system proxy.
  for (const auto& child : children) {
    EXPECT_EQ(::waitpid(static_cast<pid_t>(child.pid), nullptr, WNOHANG), 0);
  }
  ASSERT_EQ(proxy_mode(), "'manual'\n");

  Cmd second = start_cmd(command, root.path() / "second.err");
  ::close(second.input);  // nothing to do: it repairs, then ends
  second.input = -1;
  const int status = second.wait(60s);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string progress = test::read_file(root.path() / "second.err");
  EXPECT_NE(progress.find("[VPN] Repaired after an unclean exit: ended xray (pid " +
                          std::to_string(children[0].pid) + "); system proxy setting put back\n"),
            std::string::npos)
      << progress;

  for (const auto& child : children) {
    int child_status = 0;
    EXPECT_TRUE(test::wait_until(
        [&] { return ::waitpid(static_cast<pid_t>(child.pid), &child_status, WNOHANG) > 0; }, 10s))
        << "pid " << child.pid << " still runs";
    EXPECT_TRUE(WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGKILL);
    std::erase(orphans_, static_cast<pid_t>(child.pid));
  }
  EXPECT_EQ(proxy_mode(), users_mode);
  EXPECT_FALSE(table_present());
  const std::string left = routes();
  EXPECT_EQ(left.find("203.0.113.5"), std::string::npos) << left;
  EXPECT_NE(left.find("default via 192.0.2.1"), std::string::npos) << left;
  EXPECT_TRUE(fs::is_empty(journal_folder));
}

// At the end of its input tavrisol-cmd takes the tunnel down as a disconnect does: the
// system proxy is put back (a private keyfile store here); nothing is left for a repair.
TEST_F(CrashRepairNamespace, EndOfInputTakesTheTunnelDown) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  {
    test::TempDir root;
    const fs::path bin = root.path() / "bin", data = root.path() / "data";
    fs::create_directories(bin / "resources");
    fs::copy_file(TAVRISOL_CMD, bin / "tavrisol-cmd");
    fs::permissions(bin / "tavrisol-cmd", fs::perms::owner_all);
    auto script = [](const fs::path& path, const std::string& body) {
      test::write_file(path, "#!/bin/sh\n" + body + "\n");
      fs::permissions(path, fs::perms::owner_all);
    };
    const std::string stay = std::string("exec ") + TAVRISOL_TEST_CHILD + " stay 60";
    script(bin / "resources" / "xray", stay);
    test::ScopedEnv data_home("XDG_DATA_HOME", data.string());
    test::ScopedEnv config_home("XDG_CONFIG_HOME", (root.path() / "config").string());
    test::ScopedEnv settings("GSETTINGS_BACKEND", "keyfile");
    test::ScopedEnv no_helper("TAVRISOL_HELPER_SOCKET", (root.path() / "no-helper.sock").string());
    const std::string users_mode = proxy_mode();

    Cmd cmd = start_cmd({ip_, "netns", "exec", name_, (bin / "tavrisol-cmd").string(),
                         "--engine-start-wait-ms=300"},
                        root.path() / "cmd.err");
    const std::string config =
        R"({"outbounds":[{"settings":{"vnext":[{"address":"203.0.113.5","port":443}]}}]})";
    const std::string request =
        nlohmann::json{{"id", 1},
                       {"cmd", "vpn_connect"},
                       {"args", {{"configJson", config}, {"killSwitch", true}}}}
            .dump() +
        "\n";
    ASSERT_EQ(::write(cmd.input, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    ASSERT_EQ(cmd.read_line(60s), R"({"id":1,"ok":true,"value":null})")
        << test::read_file(root.path() / "cmd.err");
    const fs::path journal =
        data / "app.tavrisol.vpn" / kJournalFolder / (std::to_string(cmd.pid) + ".json");
    auto written = parse_journal(test::read_file(journal));
    ASSERT_TRUE(written) << written.error();
    for (const auto& child : written->children) orphans_.push_back(static_cast<pid_t>(child.pid));
    ASSERT_EQ(proxy_mode(), "'manual'\n");

    ::close(cmd.input);
    cmd.input = -1;
    const int status = cmd.wait(60s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(table_present());
    EXPECT_EQ(proxy_mode(), users_mode);
    EXPECT_FALSE(fs::exists(journal)) << test::read_file(journal);
    for (const auto& child : written->children) {
      EXPECT_TRUE(test::wait_until(
          [&] { return ::waitpid(static_cast<pid_t>(child.pid), nullptr, WNOHANG) != 0; }, 10s));
      std::erase(orphans_, static_cast<pid_t>(child.pid));
    }
  }
}

}  // namespace
}  // namespace tavrisol

constexpr int kSkip = 77;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root to make a network namespace; skipped\n");
    return kSkip;
  }
  return RUN_ALL_TESTS();
}
