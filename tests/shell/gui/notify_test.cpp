// The notification of a tunnel that dropped by itself: a fake notification server
// (org.freedesktop.Notifications) on the private session bus records what the app sends.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app_process.hpp"
#include "bus_service.hpp"
#include "helpers/test_support.hpp"

namespace tavrisol::test {
namespace {

using namespace std::chrono_literals;

struct Shown {
  std::string app_name;
  std::string summary;
  std::string body;
};

// The server's Notify, recording each notification.
class FakeNotifications {
 public:
  bool owns_name() const { return service_.owns_name(); }
  // The notifications shown so far, once there are `count` of them.
  std::vector<Shown> wait_shown(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    changed_.wait_for(guard, limit, [&] { return shown_.size() >= count; });
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
  BusService service_{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      R"(<interface name="org.freedesktop.Notifications">
        <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/>
        <arg type="i" direction="in"/><arg type="u" direction="out"/></method>
        </interface>)",
                      [this](const std::string&, GVariant* parameters) -> GVariant* {
                        const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
                        g_variant_get_child(parameters, 0, "&s", &app);
                        g_variant_get_child(parameters, 3, "&s", &summary);
                        g_variant_get_child(parameters, 4, "&s", &body);
                        {
                          std::lock_guard guard(mutex_);
                          shown_.push_back({app, summary, body});
                        }
                        changed_.notify_all();
                        return g_variant_new("(u)", 1u);
                      }};
};

// On screen the page says it; hidden to the tray, the desktop does, with the core's reason
// (a minimised window counts as off screen too: the decision's table test; Xvfb has no
// window manager to minimise it). The first drop (on screen) is not shown: the one shown is
// the second's. The app claims its bus name first, as the program does.
TEST(DropNotification, ShownOnlyWhileTheWindowIsOffScreen) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs an X display and a session bus (run through run-with-display.sh)";
  }
  FakeNotifications server;
  ASSERT_TRUE(server.owns_name());
  TempDir dir;
  AppProcess app(app_environment(dir.path()), std::nullopt, {"--single-instance"});
  ASSERT_TRUE(app.wait_line("ready", 60s)) << app.error_output();
  ASSERT_TRUE(wait_until([&] { return app.state()["visible"] == 1; }));

  EXPECT_EQ(app.ask("drop XRay exited with code: Some(1)", "ok"), "ok");
  EXPECT_EQ(app.ask("close", "ok"), "ok");
  ASSERT_TRUE(wait_until([&] { return app.state()["visible"] == 0; }));
  EXPECT_EQ(app.ask("drop tun2socks exited with code: Some(2)", "ok"), "ok");
  auto shown = server.wait_shown(1, 10s);
  ASSERT_EQ(shown.size(), 1u) << app.error_output();
  EXPECT_EQ(shown[0].summary, "Tavrisol");
  EXPECT_EQ(shown[0].body, "VPN отключился: tun2socks exited with code: Some(2)");
}

}  // namespace
}  // namespace tavrisol::test
