// Process identities through a process handle (creation time, image name) for a real child
// under Wine, and ending a process only while it is still the recorded one.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "win_test_support.hpp"

namespace tavrisol::platform {
namespace {

namespace fs = std::filesystem;
using wintest::beside_tests;

TEST(ProcessIdentity, EndsOnlyTheRecordedProcess) {
  const fs::path program = beside_tests(L"tavrisol-win-child.exe");
  auto child = start_hidden_process(program, {"stay", "60"}, {}, {});
  ASSERT_TRUE(child) << child.error().text();
  const auto identity = process_identity(child->id());
  ASSERT_TRUE(identity);
  EXPECT_NE(identity->start_time, 0u);
  EXPECT_TRUE(same_program(identity->image, {program})) << identity->image.string();
  // Case does not tell two Windows paths apart.
  std::wstring upper = program.wstring();
  for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
  EXPECT_TRUE(same_program(identity->image, {fs::path(upper)}));
  EXPECT_NE(own_process_identity().pid, identity->pid);

  const struct {
    const char* name;
    std::uint64_t start_time;
    std::vector<fs::path> programs;
  } others[] = {
      {"another start time", identity->start_time + 1, {program}},
      {"another program", identity->start_time, {beside_tests(L"tavrisol-stub-tool.exe")}},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    const auto outcome =
        end_process_if_same(child->id(), other.start_time, other.programs, std::chrono::seconds(5));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, EndOutcome::other_process);
    EXPECT_TRUE(wintest::process_running(child->id()));
  }
  const auto outcome =
      end_process_if_same(child->id(), identity->start_time, {program}, std::chrono::seconds(5));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, EndOutcome::ended);
  EXPECT_FALSE(wintest::process_running(child->id()));
}

}  // namespace
}  // namespace tavrisol::platform
