// How the program starts: hidden at login, and as the one copy of the session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app_process.hpp"
#include "helpers/test_support.hpp"

namespace tavrisol::test {
namespace {

using namespace std::chrono_literals;

// Only the presence of the two variables is checked, not whether a display or bus answers.
bool have_display() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test body would run on.
#define REQUIRE_DISPLAY()                                 \
  if (!have_display())                                    \
  GTEST_SKIP() << "needs an X display and a session bus " \
                  "(run through tests/shell/run-with-display.sh)"

// Polls the window's visibility until it is `visible` (at most 5 s).
bool becomes_visible(AppProcess& app, int visible) {
  for (int i = 0; i < 50; ++i) {
    if (app.state()["visible"] == visible) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// "--hidden" stands between two arguments the program doesn't know, so it has to be found at any
// position and the others passed over.
TEST(AppStart, StartHiddenShowsNoWindowButTheTrayAndLoadsThePage) {
  REQUIRE_DISPLAY();
  TempDir dir;
  AppProcess app(app_environment(dir.path()), std::nullopt, {"--unknown", "--hidden", "x"});
  ASSERT_TRUE(app.wait_line("ready", 60s)) << app.error_output();
  EXPECT_EQ(app.wait_line("page-loaded ", 60s), "page-loaded app://localhost/");
  // Read after the page has loaded, so loading must not have brought the window up either.
  EXPECT_EQ(app.state()["visible"], 0);
  const std::string tray = app.ask("tray-kind", "tray-kind ");
  EXPECT_TRUE(tray == "tray-kind status-notifier" || tray == "tray-kind status-icon") << tray;
  // The page runs while hidden; the tray brings the window up.
  EXPECT_EQ(app.eval("return typeof window.__TAVRISOL__.invoke;"), "function");
  app.send("tray-left-click");
  EXPECT_TRUE(becomes_visible(app, 1));
}

// Neither argument equals "--hidden": one is a shortened form, the other lacks the dashes. Only
// the exact spelling may hide the window.
TEST(AppStart, OtherArgumentsAreIgnoredAndTheWindowShows) {
  REQUIRE_DISPLAY();
  TempDir dir;
  AppProcess app(app_environment(dir.path()), std::nullopt, {"--hide", "hidden"});
  ASSERT_TRUE(app.wait_line("ready", 60s)) << app.error_output();
  EXPECT_EQ(app.state()["visible"], 1);
}

// The first copy starts hidden, so its window turning visible can only come from the second copy's
// start. The second reports the handover and ends with code 0, while the first keeps running.
TEST(AppStart, SecondCopyShowsTheFirstOnesWindowAndEnds) {
  REQUIRE_DISPLAY();
  TempDir dir;
  // Both copies get the same environment, and so the same session bus, where the second can find
  // the first.
  const auto env = app_environment(dir.path());
  AppProcess first(env, std::nullopt, {"--single-instance", "--hidden"});
  ASSERT_TRUE(first.wait_line("ready", 60s)) << first.error_output();
  ASSERT_EQ(first.state()["visible"], 0);

  AppProcess second(env, std::nullopt, {"--single-instance"});
  EXPECT_TRUE(second.wait_line("handed-over", 30s)) << second.error_output();
  EXPECT_EQ(second.wait_exit(30s), 0);
  EXPECT_TRUE(becomes_visible(first, 1));
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace tavrisol::test
