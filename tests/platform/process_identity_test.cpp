// Process identities read from the system for a real child, and ending a process only
// while it is still the recorded one: a wrong start time or program (an id given out again)
// leaves it running.
#include <gtest/gtest.h>

#include "helpers/test_support.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using platform::EndOutcome;

constexpr auto kLimit = std::chrono::seconds(5);

TEST(ProcessIdentity, EndsOnlyTheRecordedProcess) {
  auto child = platform::start_hidden_process(TAVRISOL_TEST_CHILD, {"stay", "60"}, {}, {});
  ASSERT_TRUE(child) << child.error().text();
  const auto identity = platform::process_identity(child->id());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pid, child->id());
  EXPECT_EQ(identity->image, fs::canonical(TAVRISOL_TEST_CHILD));
#if defined(__linux__)
  // What stands in for the image where another user's process does not give it.
  EXPECT_EQ(identity->command, fs::path(TAVRISOL_TEST_CHILD));
#endif
  EXPECT_GT(identity->start_time, 0u);
  // Read twice, the same process gives the same identity; this process has another one.
  EXPECT_EQ(platform::process_identity(child->id())->start_time, identity->start_time);
  const auto self = platform::own_process_identity();
  EXPECT_NE(self.pid, identity->pid);
  EXPECT_GE(identity->start_time, self.start_time);

  const fs::path program = TAVRISOL_TEST_CHILD;
  const struct {
    const char* name;
    std::uint64_t start_time;
    std::vector<fs::path> programs;
  } others[] = {
      {"another start time", identity->start_time + 1, {program}},
      {"another program", identity->start_time, {"/bin/sh", "/usr/bin/sleep"}},
      {"no program known", identity->start_time, {}},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    const auto outcome =
        platform::end_process_if_same(child->id(), other.start_time, other.programs, kLimit);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, EndOutcome::other_process);
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running) << "a process that is not the recorded one was ended";
  }

  // The recorded one, named through a path that is not the resolved one.
  const fs::path indirect = program.parent_path() / "." / program.filename();
  const auto outcome = platform::end_process_if_same(child->id(), identity->start_time,
                                                     {"/bin/sh", indirect}, kLimit);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, EndOutcome::ended);
  EXPECT_TRUE(test::wait_until([&] {
    auto ended = child->try_wait();
    return ended && *ended;
  }));
  EXPECT_FALSE(platform::process_identity(child->id()));
  const auto again =
      platform::end_process_if_same(child->id(), identity->start_time, {program}, kLimit);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, EndOutcome::not_running);
}

#if defined(__linux__)
// A package upgrade replaces the program file under a running engine: the system then gives
// its image as "<path> (deleted)", and it is still the recorded process.
TEST(ProcessIdentity, AProgramReplacedWhileRunningIsStillTheSame) {
  test::TempDir folder;
  const fs::path program = folder.path() / "xray";
  fs::copy_file(TAVRISOL_TEST_CHILD, program);
  auto child = platform::start_hidden_process(program, {"stay", "60"}, {}, {});
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(test::wait_until([&] {
    const auto seen = platform::process_identity(child->id());
    return seen && seen->image == fs::canonical(program);
  }));
  const auto identity = platform::process_identity(child->id());
  ASSERT_TRUE(identity);
  // The new version goes in beside it and is renamed over it, as a package manager does.
  fs::copy_file(TAVRISOL_TEST_CHILD, folder.path() / "xray.new");
  fs::rename(folder.path() / "xray.new", program);
  const auto replaced = platform::process_identity(child->id());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->image.string(), fs::canonical(program).string() + " (deleted)");

  const auto other = platform::end_process_if_same(child->id(), identity->start_time,
                                                   {folder.path() / "tun2socks"}, kLimit);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, EndOutcome::other_process) << "still only the recorded program";
  const auto outcome =
      platform::end_process_if_same(child->id(), identity->start_time, {program}, kLimit);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, EndOutcome::ended);
  EXPECT_TRUE(test::wait_until([&] {
    auto ended = child->try_wait();
    return ended && *ended;
  }));
}
#endif

}  // namespace
}  // namespace tavrisol
