
/*
 * Holds what both kinds of tray share: the GTK menu, the icon decoder and the choice between the
 * kinds. create_tray tries the status notifier first and drops its error text when it falls back
 * to the status icon. Menu clicks reach TrayActions through a small heap record tied to each
 * item's signal.
 */
#include "icon_file.hpp"
#include "platform/linux/gobject_ref.hpp"
#include "settings.hpp"
#include "tray.hpp"

namespace tavrisol::shell {
namespace {

struct ItemData {
  TrayActions* actions;
  const char* id;
};

void add_item(GtkWidget* menu, TrayActions& actions, const char* id, const char* label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  // The closure owns the ItemData and deletes it when the handler goes away with its item.
  // TrayActions is only borrowed and must outlive the menu.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* item_data = static_cast<ItemData*>(data);
        item_data->actions->tray_menu_item(item_data->id);
      }),
      new ItemData{&actions, id},
      [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
}

}  // namespace

// The menu comes back with a floating reference, which the caller has to sink to own it.
GtkWidget* build_tray_menu(TrayActions& actions) {
  GtkWidget* menu = gtk_menu_new();
  add_item(menu, actions, kShowItemId, kShowItemLabel);
  add_item(menu, actions, kQuitItemId, kQuitItemLabel);
  return menu;
}

GdkPixbuf* decode_icon_file(std::string_view file, int size) {
  std::optional<IconImage> image =
      size > 0 ? icon_image_of_size(file, size) : largest_icon_image(file);
  if (!image) return nullptr;
  const platform::GObjectRef<GdkPixbufLoader> loader(
      gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(image->png.data()),
                              image->png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf) g_object_ref(pixbuf);  // the caller's reference; the loader keeps its own
  } else {
    // A loader has to be closed before its last reference goes, even after a failed write.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
  return pixbuf;
}

Expected<std::unique_ptr<Tray>, std::string> create_tray(TrayActions& actions, GdkPixbuf* image) {
  auto notifier = create_status_notifier_tray(actions, image);
  if (notifier) return notifier;
  return create_status_icon_tray(actions, image);
}

}  // namespace tavrisol::shell
