#include "single_instance.hpp"

#include "platform/linux/gobject_ref.hpp"

#include <gio/gio.h>

#include <utility>

namespace tavrisol::shell {
namespace {

constexpr char kBusName[] = "app.tavrisol.vpn";
constexpr char kObjectPath[] = "/app/tavrisol/vpn";
constexpr char kInterface[] = "app.tavrisol.vpn.Instance";
constexpr char kIntrospection[] =
    "<node><interface name='app.tavrisol.vpn.Instance'><method name='Show'/></interface></node>";
// RequestName: fail rather than wait in the queue; the answers this copy looks at.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// A first copy that does not answer within this time is not waited for longer.
constexpr int kShowTimeoutMs = 5000;

// Lives for the whole run of the first copy.
std::function<void()>* g_show = nullptr;

// Any peer on the user's own session bus may ask; showing the window is all it can do.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Show") == 0 && g_show && *g_show) (*g_show)();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

InstanceClaim claim_single_instance(std::function<void()> show) {
  platform::GObjectRef<GDBusConnection> owned_bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!owned_bus) return InstanceClaim::no_bus;
  GDBusConnection* bus = owned_bus.get();

  // The object is in place before the name is owned, so a "Show" never finds it missing.
  const platform::GDBusNodeInfoRef node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  static const GDBusInterfaceVTable vtable = {&on_method_call, nullptr, nullptr, {}};
  const guint registration = g_dbus_connection_register_object(
      bus, kObjectPath, node.get()->interfaces[0], &vtable, nullptr, nullptr, nullptr);

  const platform::GVariantRef reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kBusName, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, nullptr));
  if (!reply) {
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    return InstanceClaim::no_bus;
  }
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);

  if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
    // The connection and the callback stay for the rest of the run.
    g_show = new std::function<void()>(std::move(show));
    (void)owned_bus.release();
    return InstanceClaim::first;
  }

  if (registration) g_dbus_connection_unregister_object(bus, registration);
  const platform::GVariantRef shown(
      g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, "Show", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kShowTimeoutMs, nullptr, nullptr));
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return InstanceClaim::handed_over;
}

}  // namespace tavrisol::shell
