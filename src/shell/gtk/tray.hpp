// The tray icon with its two-item menu: a StatusNotifierItem over D-Bus when the session
// has a watcher, a GtkStatusIcon otherwise.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "platform/expected.hpp"

namespace tavrisol::shell {

// The two handlers; both run on the main thread.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // A menu item was chosen: "show" or "quit".
  virtual void tray_menu_item(std::string_view id) = 0;
  // A completed click of the left (primary) button on the icon.
  virtual void tray_left_click() = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // "status-notifier" or "status-icon".
  virtual std::string_view kind() const = 0;
};

// `image` is the decoded tray image (borrowed; the tray keeps its own reference).
Expected<std::unique_ptr<Tray>, std::string> create_tray(TrayActions& actions, GdkPixbuf* image);

// The two kinds, for tests.
Expected<std::unique_ptr<Tray>, std::string> create_status_notifier_tray(TrayActions& actions,
                                                                         GdkPixbuf* image);
std::unique_ptr<Tray> create_status_icon_tray(TrayActions& actions, GdkPixbuf* image);

// The tray menu as a GTK menu (used by the status icon and by the item's ContextMenu).
GtkWidget* build_tray_menu(TrayActions& actions);

// Decodes a PNG-in-ICO icon file: the image of `size` pixels, or the largest when `size`
// is 0. Nothing when the file or the image cannot be decoded.
GdkPixbuf* decode_icon_file(std::string_view file, int size = 0);

}  // namespace tavrisol::shell
