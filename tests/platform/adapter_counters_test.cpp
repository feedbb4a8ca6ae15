// The Linux adapter counters, read from a sysfs-shaped folder.
#if defined(__linux__)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "helpers/test_support.hpp"
#include "platform/adapter_counters.hpp"
#include "platform/platform_services.hpp"

namespace tavrisol {
namespace {

TEST(AdapterCounters, ReadsTheAdaptersStatisticsFiles) {
  test::TempDir net;
  const auto stats = net.path() / "Tavrisol" / "statistics";
  std::filesystem::create_directories(stats);
  test::write_file(stats / "rx_bytes", "123456789\n");
  test::write_file(stats / "tx_bytes", "42\n");
  auto text = platform::read_adapter_counters_in(net.path());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "123456789|42");
}

TEST(AdapterCounters, MissingAdapterIsZeroZero) {
  test::TempDir net;
  std::filesystem::create_directories(net.path() / "eth0" / "statistics");
  auto text = platform::read_adapter_counters_in(net.path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "0|0");
  // The machine itself has no adapter of that name while no tunnel runs.
  if (!std::filesystem::exists("/sys/class/net/Tavrisol")) {
    EXPECT_EQ(*platform::make_adapter_counters()->read(), "0|0");
  }
}

TEST(AdapterCounters, UnreadableCounterIsAnError) {
  test::TempDir net;
  const auto stats = net.path() / "Tavrisol" / "statistics";
  std::filesystem::create_directories(stats);
  test::write_file(stats / "rx_bytes", "5\n");
  // tx_bytes missing: the adapter exists but its counters cannot be read.
  auto text = platform::read_adapter_counters_in(net.path());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, ENOENT);
}

}  // namespace
}  // namespace tavrisol
#endif
