// Outside programs, run for real with the tests' helper program.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "helpers/test_support.hpp"
#include "platform/process.hpp"

namespace tavrisol::platform {
namespace {

using namespace std::chrono_literals;
// Runs real child processes and checks what the platform layer reports about them.
// run_hidden_command covers a whole run with its captured output, while start_hidden_process gives
// a handle that is polled with try_wait, observed with watch, and ended by terminate_and_wait or
// by letting the handle go. The helper program's first argument picks what the child does, such as
// printing, exiting with a code or staying alive.
const std::filesystem::path kChild = TAVRISOL_TEST_CHILD;

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie would answer too, so
// false for one of our children shows that it was both ended and reaped.
bool process_alive(std::int64_t pid) {
  // Ours are always reaped, so a pid that answers is a running process.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Polls up to 500 times with 10 ms pauses, so it gives up after about five seconds. An empty
// result means either that try_wait failed or that the child was still running at the end.
std::optional<ExitStatus> wait_bounded(ChildProcess& child) {
  for (int i = 0; i < 500; ++i) {
    auto state = child.try_wait();
    if (!state) return std::nullopt;
    if (state->has_value()) return *state;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(RunHiddenCommand, CapturesBothStreamsAndTheExitCode) {
  auto printed = run_hidden_command(kChild.string(), {"print", "out text", "err text"});
  ASSERT_TRUE(printed.has_value()) << printed.error().text();
  EXPECT_EQ(printed->stdout_bytes, "out text");
  EXPECT_EQ(printed->stderr_bytes, "err text");
  EXPECT_EQ(printed->status.code, 0);

  // A non-zero exit code is still a result: the error branch is kept for a command that could not
  // be run.
  auto exited = run_hidden_command(kChild.string(), {"exit", "3"});
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->status.code, 3);
}

TEST(RunHiddenCommand, ArgumentsArriveAsGivenAndStdinIsEmpty) {
  auto echoed = run_hidden_command(kChild.string(), {"args", "", "a b", "\"q\"", "$HOME;|"});
  ASSERT_TRUE(echoed.has_value());
  // One line per argument: the leading newline is the empty argument, and $HOME stays unexpanded
  // because no shell is in between.
  EXPECT_EQ(echoed->stdout_bytes, "\na b\n\"q\"\n$HOME;|\n");

  // cat copies its input until end of file, so it would hang here if it were given an input that
  // stays open.
  auto cat = run_hidden_command("cat", {});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->stdout_bytes, "");
}

TEST(RunHiddenCommand, LargeOutputOnBothPipesDoesNotDeadlock) {
  // 1 MiB per stream is far more than a pipe holds by default, so a parent that read one stream to
  // its end before the other could leave the child blocked on a write.
  auto flood = run_hidden_command(kChild.string(), {"flood", "1048576"});
  ASSERT_TRUE(flood.has_value());
  EXPECT_EQ(flood->stdout_bytes.size(), 1048576u);
  EXPECT_EQ(flood->stderr_bytes.size(), 1048576u);
}

TEST(RunHiddenCommand, FindsBareNamesOnThePathAndReportsMissingOnes) {
  test::TempDir bin;
  std::filesystem::copy_file(kChild, bin.path() / "fake-tool");
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  auto found = run_hidden_command("fake-tool", {"args", "x"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->stdout_bytes, "x\n");

  auto missing = run_hidden_command("tavrisol-no-such-tool", {});
  // A program that is not found is an error value, not a run with a shell-like exit code 127.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(StartHiddenProcess, AddsTheEnvironmentAndSetsTheWorkingFolder) {
  test::TempDir work;
  test::ScopedEnv inherited("TAVRISOL_INHERITED", "kept");
  test::ScopedEnv replaced("TAVRISOL_REPLACED", "old");
  const auto report = work.path() / "report";
  auto child = start_hidden_process(
      "/bin/sh",
      {"-c",
       "printf '%s|%s|%s|%s' \"$XRAY_LOCATION_ASSET\" \"$TAVRISOL_INHERITED\" "
       "\"$TAVRISOL_REPLACED\" \"$(pwd)\" > '" +
           report.string() + "'"},
      {{"XRAY_LOCATION_ASSET", "/assets dir"}, {"TAVRISOL_REPLACED", "new"}}, work.path());
  ASSERT_TRUE(child.has_value()) << child.error().text();
  ASSERT_TRUE(wait_bounded(*child).has_value());
  // The four fields show in turn a variable added, one inherited, one replaced and the working
  // folder. $(pwd) strips the newline, which the plain pwd of the second report keeps.
  EXPECT_EQ(test::read_file(report), "/assets dir|kept|new|" + work.path().string());

  // Without a working folder the child inherits ours.
  const auto report2 = work.path() / "report2";
  auto inheriting =
      start_hidden_process("/bin/sh", {"-c", "pwd > '" + report2.string() + "'"}, {}, std::nullopt);
  ASSERT_TRUE(inheriting.has_value());
  ASSERT_TRUE(wait_bounded(*inheriting).has_value());
  EXPECT_EQ(test::read_file(report2), std::filesystem::current_path().string() + "\n");
}

TEST(StartHiddenProcess, OutputIsDiscardedAndNoDescriptorIsInherited) {
  test::TempDir work;
  // A descriptor without close-on-exec, as asio's sockets are.
  FILE* leaky = std::fopen((work.path() / "leak").c_str(), "w");
  ASSERT_NE(leaky, nullptr);
  const auto report = work.path() / "fds";
  // The started child's own output goes to the null device, so the listing is written
  // through a shell redirection the child inherits as its standard output.
  auto lister = start_hidden_process(
      "/bin/sh", {"-c", "exec '" + kChild.string() + "' fds > '" + report.string() + "'"}, {},
      std::nullopt);
  ASSERT_TRUE(lister.has_value());
  ASSERT_TRUE(wait_bounded(*lister).has_value());
  // Closed only after the child has ended, so the descriptor was certainly open when the child was
  // started.
  std::fclose(leaky);
  EXPECT_EQ(test::read_file(report), "") << "descriptors above 2 were inherited";
}

TEST(ChildProcess, ExitCodeIsSeenWithoutWaiting) {
  auto child = start_hidden_process(kChild, {"exit", "7"}, {}, std::nullopt);
  ASSERT_TRUE(child.has_value());
  auto ended = wait_bounded(*child);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 7);
  // Asking again gives the same answer; the pid was reaped once.
  EXPECT_EQ((*child->try_wait())->code, 7);
}

TEST(ChildProcess, ReleaseTerminatesTheProcess) {
  std::int64_t first_pid = 0, second_pid = 0;
  {
    // The slot lives in an inner block so that its destructor ends the second child at the closing
    // brace; the pids are kept outside for the check after it.
    std::optional<ChildProcess> slot;
    auto first = start_hidden_process(kChild, {"stay"}, {}, std::nullopt);
    ASSERT_TRUE(first.has_value());
    first_pid = first->id();
    slot = std::move(*first);
    auto running = slot->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());

    // A newer child in the slot ends the one it replaces.
    auto second = start_hidden_process(kChild, {"stay"}, {}, std::nullopt);
    ASSERT_TRUE(second.has_value());
    second_pid = second->id();
    slot = std::move(*second);
    // Checked without polling: the move assignment must have ended and reaped the old child by the
    // time it returns.
    EXPECT_FALSE(process_alive(first_pid));
    EXPECT_TRUE(process_alive(second_pid));
  }
  EXPECT_FALSE(process_alive(second_pid));
}

TEST(ChildProcess, TerminateAndWaitReportsTheSignal) {
  auto child = start_hidden_process(kChild, {"stay"}, {}, std::nullopt);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->terminate_and_wait().has_value());
  auto status = child->try_wait();
  ASSERT_TRUE(status.has_value() && status->has_value());
  // A child killed by a signal has no exit code, so the two fields are told apart here.
  EXPECT_FALSE((*status)->code.has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
  // Ending an ended child again does nothing.
  EXPECT_TRUE(child->terminate_and_wait().has_value());
}

// The watch tells of an end the child came to by itself, at once and without reaping it;
// an end we bring about (terminate, release, a child moved over) is never told.
TEST(ChildProcess, WatchTellsOnlyOfAnEndByItself) {
  // Atomic, so the callback may run on another thread while the test polls the count.
  std::atomic<int> told{0};
  auto ends = start_hidden_process(kChild, {"stay", "1"}, {}, std::nullopt);
  ASSERT_TRUE(ends.has_value());
  // The child stays for one second, so the elapsed time less 1 s is roughly the delay of the
  // notice.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(ends->watch([&] { ++told; }).has_value());
  ASSERT_TRUE(test::wait_until([&] { return told.load() == 1; }, 10s));
  std::cout << "watch told "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started - 1s)
                   .count()
            << " ms after the child's own end\n";
  auto status = ends->try_wait();
  ASSERT_TRUE(status && status->has_value()) << "still there to be reaped by try_wait";
  EXPECT_EQ((*status)->code, 0);

  // Shared by the three ways below, in which we end the child ourselves: terminating it,
  // destroying its handle, and assigning another child over it.
  std::atomic<int> ours{0};
  for (int way = 0; way < 3; ++way) {
    auto child = start_hidden_process(kChild, {"stay"}, {}, std::nullopt);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->watch([&] { ++ours; }).has_value());
    // Read beforehand, because afterwards the handle may be moved from or stand for the other
    // child.
    const auto pid = child->id();
    if (way == 0) {
      ASSERT_TRUE(child->terminate_and_wait().has_value());
    } else if (way == 1) {
      // Moving into an optional lets reset() run the destructor at a chosen point, and shows that
      // a watch stays silent after its child has moved too.
      std::optional<ChildProcess> released(std::move(*child));
      released.reset();
    } else {
      // This child ends by itself but was never watched, so it must not raise the count either.
      auto other = start_hidden_process(kChild, {"exit", "0"}, {}, std::nullopt);
      ASSERT_TRUE(other.has_value());
      *child = std::move(*other);  // the watched child is released by the assignment
    }
    EXPECT_FALSE(process_alive(pid));
  }
  EXPECT_EQ(ours.load(), 0);
  // Still one: reaping the first child with try_wait did not tell of its end a second time.
  EXPECT_EQ(told.load(), 1);
}

TEST(StartHiddenProcess, MissingProgramIsAPlatformError) {
  auto child = start_hidden_process("/nonexistent/xray", {"run"}, {}, std::nullopt);
  // The failure to run the program comes back from the start call itself, so no child is left to
  // wait for.
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(13).text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tavrisol::platform
