// The command surface: routing by exact name, argument checks before any lock or work,
// one answer per call.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "command_args.hpp"
#include "commands.hpp"
#include "helpers/test_support.hpp"
#include "text.hpp"

namespace tavrisol {
namespace {

using nlohmann::json;

// Each test gets its own core and temporary folder, but the log read by log_read belongs to the
// process, so its line numbers carry over from one test to the next.
class CommandSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = test::make_core(test::system_platform(dir_.path() / "app", dir_.path() / "data"));
  }

  // Awaits run_command directly and blocks until it answers, leaving out dispatch and its
  // callback; the tests of routing and of answer counts use dispatch instead.
  CommandAnswer call(const std::string& name, const std::string& args_text) {
    return test::run_sync(core_->runtime(),
                          run_command(name, json::parse(args_text), core_->target()));
  }

  // Declared before the core because members are destroyed in reverse order: the core goes first,
  // while its folders still exist.
  test::TempDir dir_;
  std::unique_ptr<CoreService> core_;
};

// A port must be an integer in the JSON itself: 443.0 is refused although its value is whole, and
// 4.43e2 is parsed to the same floating-point number, so its error also prints 443.0. Rows with
// two bad arguments fix the order of the checks, since only the first failure is reported.
TEST_F(CommandSurfaceTest, ArgumentChecksFailBeforeTheBodyAndNameTheKey) {
  struct Case {
    const char* command;
    const char* args;
    // The exact text expected. A scalar is shown as its type and then its value, which is why null
    // reads "null null"; an object or array is shown by type alone.
    const char* error;
  } cases[] = {
      {"vpn_connect", R"({})", "vpn_connect: missing argument \"configJson\""},
      {"vpn_connect", R"({"configJson":{"outbounds":[]}})",
       "vpn_connect: argument \"configJson\" must be a string, got object"},
      {"vpn_connect", R"({"configJson":null})",
       "vpn_connect: argument \"configJson\" must be a string, got null null"},
      {"vpn_connect", R"({"configjson":"{}"})", "vpn_connect: missing argument \"configJson\""},
      {"vpn_ping", R"({"port":443})", "vpn_ping: missing argument \"host\""},
      {"vpn_ping", R"({"host":7,"port":443})",
       "vpn_ping: argument \"host\" must be a string, got number 7"},
      {"vpn_ping", R"({"host":"127.0.0.1"})", "vpn_ping: missing argument \"port\""},
      {"vpn_ping", R"({"host":"127.0.0.1","port":443.0})",
       "vpn_ping: argument \"port\" must be an integer from 0 to 65535, got number 443.0"},
      {"vpn_ping", R"({"host":"127.0.0.1","port":4.43e2})",
       "vpn_ping: argument \"port\" must be an integer from 0 to 65535, got number 443.0"},
      {"vpn_ping", R"({"host":"127.0.0.1","port":-1})",
       "vpn_ping: argument \"port\" must be an integer from 0 to 65535, got number -1"},
      {"vpn_ping", R"({"host":"127.0.0.1","port":65536})",
       "vpn_ping: argument \"port\" must be an integer from 0 to 65535, got number 65536"},
      {"vpn_ping", R"({"host":"127.0.0.1","port":"443"})",
       "vpn_ping: argument \"port\" must be an integer from 0 to 65535, got string \"443\""},
      {"vpn_ping", R"({"host":"127.0.0.1","port":true})",
       "vpn_ping: argument \"port\" must be an integer from 0 to 65535, got boolean true"},
      // The host is checked before the port.
      {"vpn_ping", R"({"host":[],"port":-1})",
       "vpn_ping: argument \"host\" must be a string, got array"},
      // The optional switch of a connect is checked when present; the configuration first.
      {"vpn_connect", R"({"configJson":"{}","systemProxy":"false"})",
       "vpn_connect: argument \"systemProxy\" must be true or false, got string \"false\""},
      {"vpn_connect", R"({"configJson":"{}","systemProxy":0})",
       "vpn_connect: argument \"systemProxy\" must be true or false, got number 0"},
      {"vpn_connect", R"({"systemProxy":1})", "vpn_connect: missing argument \"configJson\""},
      {"autostart_set", R"({})", "autostart_set: missing argument \"enabled\""},
      {"autostart_set", R"({"enabled":"true"})",
       "autostart_set: argument \"enabled\" must be true or false, got string \"true\""},
      {"autostart_set", R"({"enabled":null})",
       "autostart_set: argument \"enabled\" must be true or false, got null null"},
      {"vpn_connect", R"({"configJson":"{}","killSwitch":null})",
       "vpn_connect: argument \"killSwitch\" must be true or false, got null null"},
      {"log_read", R"({"since":"3"})",
       "log_read: argument \"since\" must be a number, got string \"3\""},
      {"log_read", R"({"since":false})",
       "log_read: argument \"since\" must be a number, got boolean false"},
  };
  // Hold the manager lock for the whole table: a check that waited for it would hang here.
  test::run_sync(core_->runtime(), [&]() -> asio::awaitable<void> {
    auto held = co_await core_->state()->lock();
    for (const auto& c : cases) {
      auto answer = co_await run_command(c.command, json::parse(c.args), core_->target());
      EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
      EXPECT_EQ(answer.error, c.error) << c.command << " " << c.args;
    }
  }());
}

#ifndef _WIN32
// The start-at-login commands answer from the registration itself.
TEST_F(CommandSurfaceTest, AutostartCommandsFollowTheRegistration) {
  // Points the per-user configuration base into the test's temporary folder, not at that of
  // whoever runs the tests.
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  // The second false disables what is already disabled: that must succeed too and still read back
  // as false.
  for (const bool enabled : {true, false, false}) {
    auto set = call("autostart_set", enabled ? R"({"enabled":true})" : R"({"enabled":false})");
    EXPECT_TRUE(set.ok) << set.error;
    EXPECT_EQ(set.value.dump(), "null");
    auto get = call("autostart_get", "{}");
    EXPECT_TRUE(get.ok) << get.error;
    EXPECT_EQ(get.value.dump(), enabled ? "true" : "false");
  }
}
#endif

TEST_F(CommandSurfaceTest, PortBoundsAndUndeclaredMembersPass) {
  // Only this one specification is checked, so the empty host in the samples goes unnoticed, and
  // ports 0 and 65535 can be accepted without a ping being run.
  const ArgumentSpec port{"port", ArgumentType::port, false};
  for (const char* args : {R"({"host":"","port":0})", R"({"host":"","port":65535})",
                           R"({"host":"","port":1,"extra":{"a":1}})"}) {
    auto value = check_argument("vpn_ping", json::parse(args), port);
    EXPECT_TRUE(value.has_value()) << args;
  }
  // The members sent here mean nothing to this command: "state" does not replace the real state,
  // and a configJson object, which vpn_connect refuses, causes no error.
  auto status = call("vpn_get_status", R"({"state":"ignored","configJson":{}})");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.value.dump(), "\"disconnected\"");
}

// log_read answers from the process's log while the manager lock is held: the lines after
// `since` (any number), every kept line without it, and the number to ask after next.
TEST_F(CommandSurfaceTest, LogReadAnswersWithoutTheManagerLock) {
  test::run_sync(core_->runtime(), [&]() -> asio::awaitable<void> {
    auto held = co_await core_->state()->lock();
    // Every call is awaited within the expression that makes it, so the temporary text bound to
    // `args` outlives the coroutine that reads it.
    const auto read = [&](const std::string& args) -> asio::awaitable<json> {
      auto answer = co_await run_command("log_read", json::parse(args), core_->target());
      EXPECT_TRUE(answer.ok) << answer.error;
      co_return json::parse(answer.value.dump());
    };
    // The log may already hold lines, so all expected numbers are relative to this one. If it is
    // 10, the three lines below get 11, 12 and 13, and the next number to ask after is 13.
    const std::uint64_t before = (co_await read("{}"))["next"];
    ::testing::internal::CaptureStderr();
    // Standard error is captured meanwhile to keep these lines out of the test's own output.
    for (const char* text : {"one", "two", "three"}) progress_line(text);
    ::testing::internal::GetCapturedStderr();
    const json after = co_await read(R"({"since":)" + std::to_string(before) + "}");
    // The whole object is compared, so a line logged by anything else in between would fail the
    // test.
    EXPECT_EQ(after,
              json::parse(R"({"lines":[{"seq":)" + std::to_string(before + 1) +
                          R"(,"text":"[VPN] one"},{"seq":)" + std::to_string(before + 2) +
                          R"(,"text":"[VPN] two"},{"seq":)" + std::to_string(before + 3) +
                          R"(,"text":"[VPN] three"}],"next":)" + std::to_string(before + 3) + "}"));
    const json fraction = co_await read(R"({"since":)" + std::to_string(before + 1) + ".5}");
    EXPECT_EQ(fraction["lines"].size(), 2u);
    // Asking after the newest line gives an empty array, not null, and the same next number, so a
    // caller can go on polling with it.
    const json caught_up = co_await read(R"({"since":)" + std::to_string(before + 3) + "}");
    EXPECT_EQ(caught_up["lines"], json::array());
    EXPECT_EQ(caught_up["next"], before + 3);
    // A number below every line's own acts like no `since` at all.
    const json all = co_await read(R"({"since":-1})");
    EXPECT_EQ(all["lines"], (co_await read("{}"))["lines"]);
    EXPECT_EQ(all["lines"].back()["text"], "[VPN] three");
  }());
}

// Neither case nor surrounding spaces are forgiven, and a near miss or an empty name finds
// nothing.
TEST_F(CommandSurfaceTest, NamesAreMatchedExactly) {
  std::mutex mutex;
  std::vector<std::string> errors;
  CommandSurface& surface = core_->commands();
  for (const char* name : {"VPN_CONNECT", "vpn_connect ", " vpn_get_status", "vpn_status", ""}) {
    // For an unknown name dispatch returns false and still calls back with the error, so a caller
    // that waits for the answer is not left hanging.
    bool started = surface.dispatch(name, json::object(), [&](CommandAnswer answer) {
      std::lock_guard guard(mutex);
      EXPECT_FALSE(answer.ok);
      errors.push_back(answer.error);
    });
    EXPECT_FALSE(started) << name;
  }
  // All five answers must be here without any wait: an unknown name is answered before dispatch
  // returns.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "Unknown command: no command named \"VPN_CONNECT\" exists");
  EXPECT_EQ(errors[1], "Unknown command: no command named \"vpn_connect \" exists");
}

TEST_F(CommandSurfaceTest, MissingStateIsNamed) {
  // The target has its platform but null in the other two places. The command must report this as
  // an error, worded like a missing argument, and not use the null state.
  auto answer = test::run_sync(
      core_->runtime(), run_command("vpn_get_status", json::object(),
                                    CommandTarget{nullptr, core_->target().platform, nullptr}));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "vpn_get_status: missing argument \"state\"");
}

TEST_F(CommandSurfaceTest, EveryDispatchedCallIsAnsweredOnce) {
  CommandSurface& surface = core_->commands();
  std::mutex mutex;
  std::condition_variable done;
  int answers = 0;
  const int calls = 50;
  // Only calls that touch nothing outside the process: bad arguments, and the status.
  const char* names[] = {"vpn_connect", "vpn_ping", "vpn_get_status"};
  // The 50 calls split into 17 connects, 17 pings and 16 status requests. All send the same
  // arguments: the number 1 is the wrong type for both configJson and host, so connect and ping
  // stop at their checks, while the status ignores it.
  for (int i = 0; i < calls; ++i) {
    const char* name = names[i % 3];
    EXPECT_TRUE(
        surface.dispatch(name, json::parse(R"({"configJson":1,"host":1})"), [&](CommandAnswer) {
          // Answers may arrive on the core's own threads while this one is still dispatching, so
          // the count is guarded.
          std::lock_guard guard(mutex);
          ++answers;
          done.notify_all();
        }));
  }
  std::unique_lock guard(mutex);
  ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(20), [&] { return answers == calls; }));
  // The wait ends at the 50th answer and cannot see a 51st. The lock is let go during the pause so
  // that a surplus callback could still take it and raise the count, which the last check would
  // then catch.
  guard.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard again(mutex);
  EXPECT_EQ(answers, calls);
}

}  // namespace
}  // namespace tavrisol
