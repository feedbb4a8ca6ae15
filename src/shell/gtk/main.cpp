// Entry of the Linux application.
#include <gtk/gtk.h>

#include "application.hpp"
#include "settings.hpp"

int main(int argc, char** argv) {
  using namespace tavrisol::shell;
  (void)argc;
  (void)argv;
  g_set_prgname(kPackageName);
  g_set_application_name(kProductName);
  // The program reads no arguments of its own; GTK gets none either.
  if (!gtk_init_check(nullptr, nullptr)) {
    show_fatal_error("Error running Tavrisol: cannot open the display", false);
    return 1;
  }
  Application app;
  if (auto started = app.start(); !started) {
    // The window is of no use without the start-up step: only the message stays.
    if (app.main_window()) gtk_widget_hide(GTK_WIDGET(app.main_window()->window()));
    show_fatal_error(started.error().text);
    return 1;
  }
  return app.run();
}
