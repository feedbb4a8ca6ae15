// Owners of GLib references (GObjects, byte buffers, errors, WebKit's boxed scripts), on
// UniqueHandle: each drops its one reference exactly once. The owner takes a reference it
// was given (a *_new call's, or one taken with g_object_ref / g_object_ref_sink); it never
// takes one itself.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include "../unique_handle.hpp"

namespace tavrisol::platform {

template <class T>
struct GObjectTraits {
  using value_type = T*;
  static T* invalid() { return nullptr; }
  static bool is_valid(T* object) { return object != nullptr; }
  static void close(T* object) { g_object_unref(object); }
};
template <class T>
using GObjectRef = UniqueHandle<GObjectTraits<T>>;

// A GLib value with its own release function (GBytes, GError, boxed types).
template <class T, void (*Release)(T*)>
struct GFreeTraits {
  using value_type = T*;
  static T* invalid() { return nullptr; }
  static bool is_valid(T* value) { return value != nullptr; }
  static void close(T* value) { Release(value); }
};

using GBytesRef = UniqueHandle<GFreeTraits<GBytes, g_bytes_unref>>;
using GErrorRef = UniqueHandle<GFreeTraits<GError, g_error_free>>;
using GDBusNodeInfoRef = UniqueHandle<GFreeTraits<GDBusNodeInfo, g_dbus_node_info_unref>>;

using GVariantRef = UniqueHandle<GFreeTraits<GVariant, g_variant_unref>>;

inline void free_text(char* text) { g_free(text); }
using GText = UniqueHandle<GFreeTraits<char, free_text>>;

}  // namespace tavrisol::platform
