// What the start-up check of the crash journals costs when there is nothing to repair: the
// folder read, and a journal of a run that is still going (this process) read and left.
// Reported, not asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "crash_journal.hpp"
#include "helpers/test_support.hpp"
#include "platform/platform_services.hpp"
#include "platform/process_identity.hpp"

namespace tavrisol {
namespace {

double median_ms(const std::function<void()>& step) {
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    const auto started = std::chrono::steady_clock::now();
    step();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

TEST(StartRepairCost, NothingToRepair) {
  auto platform = std::make_shared<platform::PlatformServices>(platform::make_platform_services());
  test::TempDir folder;

  const double empty = median_ms([&] { repair_unclean_exits(platform, folder.path(), {}); });

  RunJournal live;
  const platform::ProcessIdentity self = platform::own_process_identity();
  live.owner_pid = self.pid;
  live.owner_start_time = self.start_time;
  live.proxy_enabled = true;
  const auto file = folder.path() / (std::to_string(self.pid) + ".json");
  test::write_file(file, journal_to_json(live).dump());
  const double with_live_run =
      median_ms([&] { repair_unclean_exits(platform, folder.path(), {}); });
  EXPECT_TRUE(std::filesystem::exists(file));  // a live run's journal stays

  std::printf(
      "start-up journal check, nothing to repair: %.3f ms (empty folder), %.3f ms "
      "(one journal of a live run)\n",
      empty, with_live_run);
}

}  // namespace
}  // namespace tavrisol
