// The tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem) on the session bus,
// with its menu exported as com.canonical.dbusmenu. The host shows the icon and the menu;
// its Activate call (a left click) toggles the window.
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/gobject_ref.hpp"
#include "settings.hpp"
#include "tray.hpp"

namespace tavrisol::shell {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// The watcher is told only the bus name, never a path, so the item has to sit at this customary
// path.
constexpr char kItemPath[] = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the exported object and that property
// share the constant.
constexpr char kMenuPath[] = "/MenuBar";
// Limits each blocking bus call made here. These calls hold up the calling thread, so a silent
// peer costs at most three seconds per call.
constexpr int kCallTimeoutMs = 3000;

// GIO checks incoming calls and property reads against this description before the handlers see
// them. A method or property added here also needs a branch in the matching handler, and the
// values that handler returns must have the types declared here.
constexpr char kIntrospection[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)XML";

// The menu's items as dbusmenu sees them: id 0 is the root.
struct MenuEntry {
  // The number used on the bus. It must be unique and not 0, which stands for the root.
  int id;
  // The string passed to TrayActions::tray_menu_item. It has static storage, so queued handlers
  // can keep the bare pointer.
  const char* item_id;
  const char* label;
};
// The order here is the order in the menu. GetLayout, GetGroupProperties and the click handling
// all read this table, so a new item needs only a new row with an unused id.
constexpr MenuEntry kEntries[] = {{1, kShowItemId, kShowItemLabel},
                                  {2, kQuitItemId, kQuitItemLabel}};

// Gives null for the root as well as for unknown ids, so callers that accept the root test for 0
// themselves.
const MenuEntry* entry_by_id(int id) {
  for (const MenuEntry& entry : kEntries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// A null or empty list asks for every property. With ["label"], only "label" passes; with [], all
// of them do.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* candidate;
  g_variant_iter_init(&iter, names);
  // "&s" borrows each string from the list, so there is nothing to free, even on the early return.
  while (g_variant_iter_next(&iter, "&s", &candidate)) {
    if (g_strcmp0(candidate, name) == 0) return true;
  }
  return false;
}

// Builds the property dictionary for one id, limited to the requested names. An unknown id gives
// an empty dictionary, which GetProperty then reports as a missing property. The result is
// floating: a container built around it takes it over, and any other caller must sink it.
GVariant* item_properties(int id, GVariant* names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display")) {
      // This tells the host that the root is a container whose children are to be shown.
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
  } else if (const MenuEntry* entry = entry_by_id(id)) {
    if (wanted(names, "type")) {
      g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("standard"));
    }
    if (wanted(names, "label")) {
      g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(entry->label));
    }
    if (wanted(names, "enabled")) {
      g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    }
    if (wanted(names, "visible")) {
      g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
  }
  return g_variant_builder_end(&builder);
}

// Builds the (id, properties, children) node for one id. Only the root has children, so the
// recursion ends after one level whatever the depth. Depth 0 gives the root alone; depth 1 gives
// it with both items; depth -1, meaning no limit, also gives both, as -1 is not 0 and the items,
// called with -2, have no children.
GVariant* layout_of(int id, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (const MenuEntry& entry : kEntries) {
      g_variant_builder_add(&children, "v", layout_of(entry.id, depth - 1, names));
    }
  }
  // "@" takes over the floating properties and "av" ends the builder, so neither needs freeing
  // here.
  return g_variant_new("(i@a{sv}av)", id, item_properties(id, names), &children);
}

// ARGB32 in network byte order, as the item's pixmap properties carry it.
GVariant* pixmap_of(GdkPixbuf* image) {
  // A null image leaves the list empty, which is how the overlay and attention pixmaps are
  // answered.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image) {
    // Both branches yield a reference that rgba owns: an extra one on an image that already has
    // alpha, or a new copy with an opaque alpha channel. From here on each pixel is four bytes.
    const platform::GObjectRef<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(image)
                                                   ? GDK_PIXBUF(g_object_ref(image))
                                                   : gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0));
    const int width = gdk_pixbuf_get_width(rgba.get());
    const int height = gdk_pixbuf_get_height(rgba.get());
    // Rows may be padded, so the stride can exceed width * 4 and must be used to step from row to
    // row. The output has no padding.
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
    std::vector<guchar> argb;
    // The cast comes first so that the product is computed in std::size_t and not in int. A 22 by
    // 22 image takes 22 * 22 * 4 = 1936 bytes.
    argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const guchar* p = row + x * 4;
        // GdkPixbuf stores R, G, B, A; the item wants A first. Bytes 10, 20, 30, 255 become 255,
        // 10, 20, 30. Writing single bytes gives network order on any machine.
        argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
      }
    }
    // The array is copied into the variant, so argb can go at the end of the block.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&list);
}

// The constructor only stores its arguments; start() does the bus work and may fail at any step.
// After that GIO calls the static handlers with `this` as user data: property reads are answered
// directly, while clicks go through later() and reach TrayActions after the reply. The destructor
// undoes whatever part of start() was completed.
class StatusNotifierTray final : public Tray {
 public:
  StatusNotifierTray(TrayActions& actions, GdkPixbuf* image)
      : actions_(actions), image_(GDK_PIXBUF(g_object_ref(image))) {}
  // GIO and the queued handlers hold the object's address, so it must not be copied or moved while
  // it is exported.
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  // Also runs after a start() that stopped halfway. Each step is guarded by the value that start()
  // sets on success, so only what was set up is taken down. Clearing alive_ first turns handlers
  // that are still queued into no-ops.
  ~StatusNotifierTray() override {
    *alive_ = false;
    // The watch callback uses `this`, so the watch has to end before the object does.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (GDBusConnection* connection = connection_.get()) {
      if (item_registration_ != 0)
        g_dbus_connection_unregister_object(connection, item_registration_);
      if (menu_registration_ != 0)
        g_dbus_connection_unregister_object(connection, menu_registration_);
      // The connection is shared with the process and stays open, so the bus would not drop the
      // name by itself here. It has to be released for a later tray in this process to claim it
      // afresh.
      if (!bus_name_.empty()) {
        const platform::GVariantRef released(g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, nullptr));
      }
      // Sends out anything still queued on the connection, such as replies to earlier calls, in
      // case the process ends next.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }
    // Present only if a host has called ContextMenu. Destroying it closes the popup, which
    // dropping the reference alone would not do.
    if (menu_) gtk_widget_destroy(menu_.get());
  }

  std::string_view kind() const override { return "status-notifier"; }

  // The order matters. The watcher is checked before anything is exported, so a session without
  // one is left untouched. Both objects are exported before the name is claimed and announced, so
  // a host that hears of the item finds it answering. The watch comes last, once the first
  // registration has succeeded. On an error the caller drops the tray, and the destructor cleans
  // up.
  Expected<void, std::string> start() {
    platform::GErrorRef error;
    connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!connection_) return fail("no session bus", std::move(error));
    GDBusConnection* connection = connection_.get();
    // A private connection would be cleaner, but the shared one is what the rest of the
    // process uses; keep the process alive when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    if (!watcher_present())
      return unexpected(std::string("no StatusNotifierWatcher on the session bus"));

    node_.reset(g_dbus_node_info_new_for_xml(kIntrospection, error.out()));
    if (!node_) return fail("bad interface description", std::move(error));
    static const GDBusInterfaceVTable kItemVtable = {
        &StatusNotifierTray::item_call, &StatusNotifierTray::item_property, nullptr, {}};
    static const GDBusInterfaceVTable kMenuVtable = {
        &StatusNotifierTray::menu_call, &StatusNotifierTray::menu_property, nullptr, {}};
    item_registration_ = g_dbus_connection_register_object(
        connection, kItemPath,
        g_dbus_node_info_lookup_interface(node_.get(), "org.kde.StatusNotifierItem"), &kItemVtable,
        this, nullptr, error.out());
    // GIO returns 0 only on failure, for example when this path already carries the same interface
    // on the shared connection. That stops a second tray of this kind in one process.
    if (item_registration_ == 0) return fail("cannot export the item", std::move(error));
    menu_registration_ = g_dbus_connection_register_object(
        connection, kMenuPath,
        g_dbus_node_info_lookup_interface(node_.get(), "com.canonical.dbusmenu"), &kMenuVtable,
        this, nullptr, error.out());
    if (menu_registration_ == 0) return fail("cannot export the menu", std::move(error));

    // A well-known name of the customary form, unique per process and item.
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    const platform::GVariantRef owned(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
    if (!owned) return fail("cannot own the item's name", std::move(error));
    guint32 reply = 0;
    g_variant_get(owned.get(), "(u)", &reply);
    // Any other answer means that this request did not newly gain the name.
    if (reply != 1 /* PRIMARY_OWNER */) return unexpected(std::string("the item's name is taken"));
    // Stored only now, so that the destructor never releases a name this tray did not claim.
    bus_name_ = name;

    // A refusal here fails the whole start, which lets create_tray fall back to the status icon.
    if (auto registered = register_with_watcher(); !registered) return registered;
    // Register again whenever a watcher (re)appears, e.g. after the panel restarts.
    watch_ = g_bus_watch_name_on_connection(
        connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* tray = static_cast<StatusNotifierTray*>(self);
          // GLib also reports a watcher that is already running when the watch begins. That first
          // report only sets the flag, since start() has just registered. If the panel restarts,
          // the second report finds the flag set and registers again. A failure at that point is
          // ignored, and the next appearance tries once more.
          if (tray->seen_watcher_) (void)tray->register_with_watcher();
          tray->seen_watcher_ = true;
        },
        nullptr, this, nullptr);
    return {};
  }

 private:
  // Joins the step and GLib's reason, as in "cannot export the item: " followed by the message.
  // Without an error set, the step stands alone.
  static Expected<void, std::string> fail(const std::string& what, platform::GErrorRef error) {
    std::string text = what;
    if (error) {
      text += ": ";
      text += error.get()->message;
    }
    return unexpected(std::move(text));
  }

  // Asks the bus daemon and not the watcher itself, so the question does not start a watcher
  // service. A failed call counts as no watcher.
  bool watcher_present() {
    const platform::GVariantRef result(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (!result) return false;
    // g_variant_get writes a gboolean, which is the size of an int; a C++ bool would be too small
    // for it.
    gboolean present = FALSE;
    g_variant_get(result.get(), "(b)", &present);
    return present;
  }

  // Used by start() and again by the watch callback. It sends bus_name_, so the name must already
  // be owned.
  Expected<void, std::string> register_with_watcher() {
    platform::GErrorRef error;
    const platform::GVariantRef result(g_dbus_connection_call_sync(
        connection_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr, error.out()));
    if (!result) return fail("the watcher refused the item", std::move(error));
    return {};
  }

  // Runs a handler after the method's reply has gone out (the quit item ends the process).
  // A handler still queued when the tray is destroyed (quitting runs the pending events
  // after the tray is gone) does nothing.
  void later(std::function<void()> action) {
    // The task keeps its own share of the flag, so the test is valid even when the tray is gone.
    // `action` usually holds a bare `self` and may run only after that test.
    auto* task = new std::function<void()>([alive = alive_, action = std::move(action)] {
      if (*alive) action();
    });
    // Default priority puts the task ahead of ordinary idle work. It runs once, and GLib then
    // deletes it through the destroy function, which also covers a source removed before it ran.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
    // Every call is answered at the end, including those that do nothing. The coordinates the host
    // sends are not used.
    auto* self = static_cast<StatusNotifierTray*>(self_ptr);
    if (g_strcmp0(method, "Activate") == 0) {
      self->later([self] { self->actions_.tray_left_click(); });
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
      // Hosts that do not read the exported menu ask the item to show it itself.
      self->later([self] {
        // Built on first use, as hosts that draw the exported menu never need it, and then kept
        // for later calls. Sinking the floating reference makes menu_ its owner.
        if (!self->menu_) {
          self->menu_.reset(GTK_WIDGET(g_object_ref_sink(build_tray_menu(self->actions_))));
        }
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(self->menu_.get()), nullptr, nullptr, nullptr, nullptr, 3,
                       gtk_get_current_event_time());
        G_GNUC_END_IGNORE_DEPRECATIONS
      });
    }
    // SecondaryActivate (middle click) and Scroll do nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Serves single reads and the bulk read of all properties. GIO takes over the returned value,
  // whose type must match the one declared in kIntrospection.
  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer self_ptr) {
    auto* self = static_cast<StatusNotifierTray*>(self_ptr);
    const std::string property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(kPackageName);
    if (property == "Title") return g_variant_new_string(kProductName);
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    // Converted again on each read; nothing is cached.
    if (property == "IconPixmap") return pixmap_of(self->image_.get());
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap")
      return pixmap_of(nullptr);
    if (property == "IconName" || property == "IconThemePath" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (property == "ToolTip") {
      GVariantBuilder icons;
      g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
      // The parts are icon name, icon pixmaps, title and text; only the title is filled.
      return g_variant_new("(sa(iiay)ss)", "", &icons, kTrayTooltip, "");
    }
    // False tells the host that a left click should call Activate and not open the menu.
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    // GIO requires an error to be set whenever the getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  // Every path must answer the invocation exactly once, because answering gives it up. That is why
  // the error branches return at once.
  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<StatusNotifierTray*>(self_ptr);
    const std::string name = method;
    if (name == "GetLayout") {
      gint32 parent = 0, depth = -1;
      platform::GVariantRef names;
      // "@as" hands out a new reference to the list, which `names` then releases.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, names.out());
      if (parent != 0 && !entry_by_id(parent)) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "com.canonical.dbusmenu.Error.NoSuchItem", "No such menu item");
        return;
      }
      // The layout is floating and is taken over by the reply through "@". The revision is fixed
      // at 1 because kEntries cannot change while the program runs.
      GVariant* layout = layout_of(parent, depth, names.get());
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", 1u, layout));
    } else if (name == "GetGroupProperties") {
      platform::GVariantRef ids;
      platform::GVariantRef names;
      g_variant_get(parameters, "(@ai@as)", ids.out(), names.out());
      GVariantBuilder result;
      g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
      // Unknown ids are skipped without an error. For [2, 9] the reply holds item 2 alone.
      auto add = [&](int id) {
        if (id == 0 || entry_by_id(id)) {
          g_variant_builder_add(&result, "(i@a{sv})", id, item_properties(id, names.get()));
        }
      };
      // An empty list asks for everything: the root and both items, ids 0, 1 and 2.
      if (g_variant_n_children(ids.get()) == 0) {
        add(0);
        for (const MenuEntry& entry : kEntries) add(entry.id);
      } else {
        GVariantIter iter;
        gint32 id;
        g_variant_iter_init(&iter, ids.get());
        while (g_variant_iter_next(&iter, "i", &id)) add(id);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      // This dictionary goes into no container, so its floating reference is sunk here to be
      // released at the end of the block.
      const platform::GVariantRef all(g_variant_ref_sink(item_properties(id, nullptr)));
      // The lookup unwraps the value from its "v" box, and the reply below wraps it again.
      const platform::GVariantRef value(g_variant_lookup_value(all.get(), property, nullptr));
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "com.canonical.dbusmenu.Error.NoSuchProperty", "No such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      // The two nulls skip the event's data and timestamp. "&s" borrows the event name from the
      // parameters, so it must not be used after this call.
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      const MenuEntry* entry = entry_by_id(id);
      // Other events and ids outside the table are accepted and ignored, and the host still gets
      // its reply.
      if (entry && g_strcmp0(event, "clicked") == 0) {
        const char* item = entry->item_id;
        // Queued, because the quit item may end the process and the reply below has to go out
        // first.
        self->later([self, item] { self->actions_.tray_menu_item(item); });
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      // g_variant_get allocates this iterator for the array, hence the explicit free after the
      // loop.
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      platform::GVariantRef data;
      guint32 timestamp = 0;
      // Each step's value replaces (and lets go of) the one before.
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, data.out(), &timestamp)) {
        const MenuEntry* entry = entry_by_id(id);
        if (!entry) {
          // Collects ids without an entry for the reply. Clicks on 1 and 9 queue the show item and
          // return [9]; the bad id does not stop the events after it.
          g_variant_builder_add(&errors, "i", id);
        } else if (g_strcmp0(event, "clicked") == 0) {
          const char* item = entry->item_id;
          self->later([self, item] { self->actions_.tray_menu_item(item); });
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (name == "AboutToShow") {
      // The menu is constant, so a host never has to fetch it again before showing it.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      // Both lists stay empty: no item needs an update, and unknown ids are not reported here.
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
      // GIO itself turns away methods missing from kIntrospection, so this answers one that is
      // declared there but has no branch above.
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    }
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer) {
    const std::string property = name;
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  // Borrowed; it must outlive the tray, as each click is delivered through it.
  TrayActions& actions_;
  platform::GObjectRef<GdkPixbuf> image_;
  // The process-wide session connection. The tray holds one reference and never closes it.
  platform::GObjectRef<GDBusConnection> connection_;
  platform::GDBusNodeInfoRef node_;
  // For this id, the next one and the watch, 0 means not set up, and the destructor skips it.
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint watch_ = 0;
  bool seen_watcher_ = false;
  // Empty until the bus has granted the name.
  std::string bus_name_;
  platform::GObjectRef<GtkWidget> menu_;
  // Shared with the handlers queued by later(); false once the tray is destroyed.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

Expected<std::unique_ptr<Tray>, std::string> create_status_notifier_tray(TrayActions& actions,
                                                                         GdkPixbuf* image) {
  auto tray = std::make_unique<StatusNotifierTray>(actions, image);
  // On failure the tray is destroyed on return, which withdraws anything start() had already
  // exported or claimed.
  if (auto started = tray->start(); !started) return unexpected(started.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace tavrisol::shell
