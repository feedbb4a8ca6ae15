/*
 * Serves one D-Bus object from a GLib main loop on a private thread with its own context. The
 * constructor starts the thread and waits for run() to report that the bus set-up is over; calls
 * then go to the handler on that thread until the destructor has the loop quit and joins. A failed
 * set-up throws nothing and shows only as owned_ staying false.
 */
#include "bus_service.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrisol::test {

BusService::BusService(std::string name, std::string path, std::string interface_xml,
                       Handler handler)
    : name_(std::move(name)),
      path_(std::move(path)),
      xml_(std::move(interface_xml)),
      handler_(std::move(handler)) {
  std::mutex mutex;
  std::condition_variable ready;
  bool started = false;
  thread_ = std::thread([&, this] {
    run([&] {
      std::lock_guard guard(mutex);
      started = true;
      ready.notify_all();
    });
  });
  std::unique_lock guard(mutex);
  // The flag is checked under the mutex, so a notification sent before this wait begins is not
  // lost.
  ready.wait_for(guard, std::chrono::seconds(10), [&] { return started; });
}

BusService::~BusService() {
  if (loop_) {
    // Queued on the service's context instead of quitting directly: a quit that came before
    // g_main_loop_run() would be undone when the loop starts.
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  thread_.join();
}

void BusService::run(std::function<void()> started) {
  context_ = g_main_context_new();
  // GDBus delivers an object's calls in the context that was the thread's default at registration,
  // so this must come first.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* connection =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, nullptr)
              : nullptr;
  g_free(address);
  if (connection) {
    const std::string xml = "<node>" + xml_ + "</node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable kVtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          GVariant* reply = static_cast<BusService*>(self)->handler_(method, parameters);
          g_dbus_method_invocation_return_value(invocation, reply);
        },
        nullptr,
        nullptr,
        {}};
    if (node) {
      // Registered before the name is requested, so whoever sees the name appear finds the object
      // there.
      g_dbus_connection_register_object(connection, path_.c_str(), node->interfaces[0], &kVtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
    }
    // RequestName with DO_NOT_QUEUE (4); 1: this connection is the primary owner.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      // Code 3, the name being held by another connection, leaves this false, as does XML that did
      // not parse.
      owned_ = node && code == 1;
      g_variant_unref(reply);
    }
  }
  // Reached after failures too, so the constructor need not sit out its time limit.
  started();
  g_main_loop_run(loop_);
  if (connection) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

}  // namespace tavrisol::test
