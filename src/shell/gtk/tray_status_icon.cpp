// The tray icon through GtkStatusIcon (the XEmbed system tray), for sessions without a
// StatusNotifierItem watcher.
#include "platform/linux/gobject_ref.hpp"
#include "settings.hpp"
#include "tray.hpp"

// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3, so the warnings are silenced down to
// the matching end macro.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tavrisol::shell {
namespace {

class StatusIconTray final : public Tray {
 public:
  StatusIconTray(TrayActions& actions, GdkPixbuf* image) : actions_(actions) {
    icon_.reset(gtk_status_icon_new_from_pixbuf(image));
    GtkStatusIcon* icon = icon_.get();
    gtk_status_icon_set_tooltip_text(icon, kTrayTooltip);
    gtk_status_icon_set_title(icon, kProductName);
    gtk_status_icon_set_name(icon, kPackageName);
    // A new menu has a floating reference; sinking it gives menu_ one of its own to release.
    menu_.reset(GTK_WIDGET(g_object_ref_sink(build_tray_menu(actions_))));
    // Both handlers get a bare `this`, which the destructor has to disconnect. The icon is made
    // visible after they are in place.
    g_signal_connect(icon, "button-release-event", G_CALLBACK(&StatusIconTray::on_release), this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(&StatusIconTray::on_popup), this);
    gtk_status_icon_set_visible(icon, TRUE);
  }
  // Handlers go first, so no signal reaches an object being torn down. The menu needs an explicit
  // destroy, because GTK holds its own reference to the menu's toplevel window and dropping ours
  // would not end it.
  ~StatusIconTray() override {
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    icon_.reset();
    gtk_widget_destroy(menu_.get());
  }
  std::string_view kind() const override { return "status-icon"; }

 private:
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    // A completed left click only; the right button opens the menu (popup-menu).
    if (event->type == GDK_BUTTON_RELEASE && event->button == GDK_BUTTON_PRIMARY) {
      static_cast<StatusIconTray*>(self)->actions_.tray_left_click();
      return TRUE;
    }
    return FALSE;
  }
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self_ptr) {
    auto* self = static_cast<StatusIconTray*>(self_ptr);
    // gtk_status_icon_position_menu expects the icon as its user data, hence `icon` after it.
    gtk_menu_popup(GTK_MENU(self->menu_.get()), nullptr, nullptr, gtk_status_icon_position_menu,
                   icon, button, time);
  }

  TrayActions& actions_;
  platform::GObjectRef<GtkStatusIcon> icon_;
  platform::GObjectRef<GtkWidget> menu_;
};

}  // namespace

std::unique_ptr<Tray> create_status_icon_tray(TrayActions& actions, GdkPixbuf* image) {
  return std::make_unique<StatusIconTray>(actions, image);
}

}  // namespace tavrisol::shell

G_GNUC_END_IGNORE_DEPRECATIONS
