// Entry of the Linux application.
#include <gtk/gtk.h>

#include <string_view>
#include <vector>

#include "application.hpp"
#include "platform/autostart_entry.hpp"
#include "settings.hpp"
#include "single_instance.hpp"

int main(int argc, char** argv) {
  using namespace tavrisol::shell;
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  g_set_prgname(kPackageName);
  g_set_application_name(kProductName);
  // The program reads one argument of its own (start hidden); GTK gets none.
  const Rendering rendering = detect_rendering();
  if (!start_gtk(rendering)) {
    show_fatal_error("Error running Tavrisol: cannot open the display", false);
    return 1;
  }
  Application* running = nullptr;
  // A second copy shows the first one's window and ends.
  if (claim_single_instance([&running] {
        if (running) running->tray_menu_item(kShowItemId);
      }) == InstanceClaim::handed_over) {
    return 0;
  }
  Application::Options options;
  options.start_hidden = tavrisol::platform::wants_start_hidden(arguments);
  options.rendering = rendering;
  Application app(options);
  running = &app;
  if (auto started = app.start(); !started) {
    // The window is of no use without the start-up step: only the message stays.
    if (app.main_window()) gtk_widget_hide(GTK_WIDGET(app.main_window()->window()));
    show_fatal_error(started.error().text);
    return 1;
  }
  return app.run();
}
