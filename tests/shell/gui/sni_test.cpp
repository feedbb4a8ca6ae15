// The tray as a StatusNotifierItem: a fake watcher on the private session bus takes the
// item's registration, then the test reads the item and its menu and acts on them over
// D-Bus, as a panel does.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app_process.hpp"
#include "bus_service.hpp"
#include "helpers/test_support.hpp"

namespace tavrisol::test {
namespace {

using namespace std::chrono_literals;

// org.kde.StatusNotifierWatcher, taking the items' registrations.
class FakeWatcher {
 public:
  // False when the bus name could not be taken; both tests assert it before they start the app.
  bool owns_name() const { return service_.owns_name(); }
  // The first registered item's bus name, once it came.
  std::string wait_item(std::chrono::milliseconds limit) {
    // The predicate keeps an early or spurious wake-up from ending the wait. On a timeout the
    // result is an empty string, which the tests assert against. The lock is held while the copy
    // is made, so the handler cannot change the string meanwhile.
    std::unique_lock guard(mutex_);
    ready_.wait_for(guard, limit, [this] { return !item_.empty(); });
    return item_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string item_;
  // Declared last on purpose: the handler uses the mutex, the condition variable and the string
  // through `this`, so they have to exist before the service starts and outlive it on destruction.
  BusService service_{"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                      R"(<interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        </interface>)",
                      [this](const std::string&, GVariant* parameters) -> GVariant* {
                        const gchar* service = nullptr;
                        // "&s" borrows the text from `parameters` without copying, so it is copied
                        // into the string below before the handler returns.
                        g_variant_get(parameters, "(&s)", &service);
                        {
                          std::lock_guard guard(mutex_);
                          // Later registrations are ignored, so a wait that has returned a name
                          // returns the same one if repeated.
                          if (item_.empty()) item_ = service;
                        }
                        ready_.notify_all();
                        // The method declares no "out" argument, so there is no value to hand
                        // back.
                        return nullptr;
                      }};
};

// Makes one blocking D-Bus call with a limit of 10 s. Floating `args`, as g_variant_new returns
// them, are consumed by the call, so callers don't free them. The caller owns the returned reply.
// On an error the test is marked failed but goes on, and null is returned.
GVariant* call(GDBusConnection* bus, const std::string& name, const char* path, const char* iface,
               const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), path, iface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << method << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
  }
  return reply;
}

// Reads one property through the standard Properties interface. The reply is a tuple holding a
// variant; the inner value is unpacked and the caller must unref it. Null means the call failed,
// and call() has then recorded why.
GVariant* property(GDBusConnection* bus, const std::string& name, const char* path,
                   const char* iface, const char* property_name) {
  GVariant* reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface, property_name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // "v" gives a reference of its own, so the value stays valid after the reply is released.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The exported menu's top-level items: id and label.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* bus, const std::string& item) {
  std::vector<std::pair<int, std::string>> items;
  // Asks for the tree below item 0, the root, with no depth limit (-1) and an empty list of names,
  // meaning all properties. In the reply, child 0 is the revision and child 1 the root item,
  // itself made of id, properties and children.
  GVariant* layout = call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!layout) return items;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child item is wrapped in a variant, so it takes two steps to reach it, and both
    // references have to be released at the end of the pass.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // The label is borrowed from `props`, so it must be copied into `items` before `props` is
    // released. An item with no label, such as a separator, is kept with an empty string, so it
    // still counts in the size the tests check.
    g_variant_lookup(props, "label", "&s", &label);
    items.emplace_back(id, label ? label : "");
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return items;
}

TEST(StatusNotifierTray, RegistersAndActsOnActivateAndMenuEvents) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs an X display and a session bus (run through run-with-display.sh)";
  }
  // The watcher has to own its name before the app starts, so that the app finds it when it sets
  // up the tray and registers there instead of choosing another kind of tray.
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owns_name());
  TempDir dir;
  AppProcess app(app_environment(dir.path()));
  ASSERT_TRUE(app.wait_line("ready", 60s)) << app.error_output();
  EXPECT_EQ(app.ask("tray-kind", "tray-kind "), "tray-kind status-notifier");
  const std::string item = watcher.wait_item(10s);
  ASSERT_FALSE(item.empty());

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const char* kItem = "org.kde.StatusNotifierItem";
  GVariant* tooltip = property(bus, item, "/StatusNotifierItem", kItem, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  // The tooltip is icon name, images, title, description, so the title is child 2. It points into
  // `tooltip` and is compared before that is released.
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Tavrisol");
  g_variant_unref(tooltip);
  GVariant* pixmaps = property(bus, item, "/StatusNotifierItem", kItem, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out the byte array as a new reference, hence its own unref below.
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 64);  // the tray file's largest image
  EXPECT_EQ(height, 64);
  // Four bytes a pixel: 64 * 64 * 4 = 16384.
  EXPECT_EQ(g_variant_n_children(bytes), 64u * 64u * 4u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  GVariant* menu_path = property(bus, item, "/StatusNotifierItem", kItem, "Menu");
  ASSERT_NE(menu_path, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);

  // The menu: two plain items with the Russian labels, in order.
  const auto items = menu_items(bus, item);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "Открыть Tavrisol");
  EXPECT_EQ(items[1].second, "Выход");

  // Polls up to 50 times with 100 ms between, about 5 s, as the window may change only after the
  // D-Bus call has been answered.
  auto wait_visible = [&](int wanted) {
    for (int i = 0; i < 50; ++i) {
      if (app.state()["visible"] == wanted) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // Activate (a left click on the panel's icon) toggles the window.
  g_variant_unref(
      call(bus, item, "/StatusNotifierItem", kItem, "Activate", g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(wait_visible(0));
  g_variant_unref(
      call(bus, item, "/StatusNotifierItem", kItem, "Activate", g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(wait_visible(1));
  // The middle button does nothing.
  g_variant_unref(call(bus, item, "/StatusNotifierItem", kItem, "SecondaryActivate",
                       g_variant_new("(ii)", 0, 0)));
  // Closing only hides the window: the process must live on for the menu clicks that follow.
  app.ask("close", "ok");
  EXPECT_TRUE(wait_visible(0));
  // "Открыть Tavrisol" shows it; "Выход" ends the process with exit code 0.
  auto click = [&](int id) {
    // The arguments are item id, event name, event data and timestamp. The id comes from the
    // layout that was read, not from the item's position.
    g_variant_unref(call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
  };
  click(items[0].first);
  EXPECT_TRUE(wait_visible(1));
  click(items[1].first);
  EXPECT_EQ(app.wait_exit(20s), 0);
  g_object_unref(bus);
}

// A host may deliver several clicks in one call; when "Выход" comes first, the clicks
// queued behind it must not run on the tray that quitting has already destroyed.
TEST(StatusNotifierTray, QuitWithMoreClicksQueuedEndsWithCodeZero) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs an X display and a session bus (run through run-with-display.sh)";
  }
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owns_name());
  TempDir dir;
  AppProcess app(app_environment(dir.path()));
  ASSERT_TRUE(app.wait_line("ready", 60s)) << app.error_output();
  const std::string item = watcher.wait_item(10s);
  ASSERT_FALSE(item.empty());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const auto items = menu_items(bus, item);
  ASSERT_EQ(items.size(), 2u);

  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // The quit item comes first, followed by two clicks on the open item, all in one array so that
  // they arrive in a single call.
  for (int id : {items[1].first, items[0].first, items[0].first}) {
    g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  }
  // Passing the builder to g_variant_new ends and clears it, so it needs no cleanup of its own.
  GVariant* reply = call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                         g_variant_new("(a(isvu))", &events));
  if (reply) g_variant_unref(reply);
  // A crash in the leftover clicks would end the process with a signal or another code, so the
  // exit code is what proves the point.
  EXPECT_EQ(app.wait_exit(20s), 0) << app.error_output();
  g_object_unref(bus);
}

}  // namespace
}  // namespace tavrisol::test
