// tavrisol-test-app: the real application, built for the tests only, with a control
// channel on its standard streams. The shipped program has none of this.
//
// Arguments: "--hidden" (the program's start-hidden argument), "--single-instance" (claims
// the session-bus name as the program does; a second copy then ends with "handed-over").
//
// Lines read from standard input:
//   eval <script>        runs <script> as the body of an async function in the page;
//                        answers "result <JSON of the value>" or "error <text>"
//   state                "state visible=<0|1> iconified=<0|1> active=<0|1> width=W height=H
//                        x=X y=Y screen-width=W screen-height=H"
//   close                asks the window to close, as its close button does
//   iconify              minimises the window
//   tray-left-click      the tray's left-click handler
//   tray-menu <id>       the tray's menu handler with an item id
//   tray-kind            "tray-kind <status-notifier|status-icon>"
//   drop <reason>        reports a tunnel drop with the reason from another thread, as the
//                        core's runtime does
//   load <address>       asks the view to load an address
//   load-html <base>     asks the view to load a small document with the base address
//   resize <w> <h>       asks for a window size
//   uri                  "uri <the view's address>"
//   screenshot <file>    saves the screen as PNG; answers "screenshot-saved"
//   web-processes        "web-processes <n>": how many web view processes run under the app
//   colours              "colours <n>": how many colours the window's area of the screen shows
//                        (an unpainted window shows one or two)
// Lines written to standard output: the answers, "page-loaded <address>" after each load,
// "web-view-released" each time the hidden window's web view was released, "ready" once
// the start-up step has finished, and "timing ..." lines (milliseconds since the entry)
// before "ready" and before each "page-loaded".
// Environment (tests only): TAVRISOL_TEST_RELEASE_DELAY_MS, the hidden time before the
// web view is released, in place of the build's setting.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include <string_view>
#include <vector>

#include "application.hpp"
#include "platform/autostart_entry.hpp"
#include "settings.hpp"
#include "single_instance.hpp"

namespace {

using tavrisol::shell::Application;

Application* g_app = nullptr;
bool g_iconified = false;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void eval(const std::string& script) {
  if (!g_app->main_window()->view()) {
    say("error the web view is released");
    return;
  }
  const std::string body =
      "const __value = await (async () => {" + script +
      "\n})();\nreturn JSON.stringify(__value === undefined ? null : __value);";
  webkit_web_view_call_async_javascript_function(
      g_app->main_window()->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          say("error " + one_line(error ? error->message : "unknown"));
          if (error) g_error_free(error);
          return;
        }
        char* text = jsc_value_to_string(value);
        say(std::string("result ") + one_line(text ? text : "null"));
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

void state() {
  GtkWindow* window = g_app->main_window()->window();
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  GdkWindow* root = gdk_get_default_root_window();
  char line[256];
  std::snprintf(line, sizeof line,
                "state visible=%d iconified=%d active=%d width=%d height=%d x=%d y=%d "
                "screen-width=%d screen-height=%d",
                gtk_widget_get_visible(GTK_WIDGET(window)) ? 1 : 0, g_iconified ? 1 : 0,
                gtk_window_is_active(window) ? 1 : 0, width, height, x, y,
                gdk_window_get_width(root), gdk_window_get_height(root));
  say(line);
}

void screenshot(const std::string& file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot && gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr)) {
    say("screenshot-saved");
  } else {
    say("error screenshot failed");
  }
  if (shot) g_object_unref(shot);
}

// What the X server shows in the window's area, not what the page would draw.
void colours() {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(g_app->main_window()->window()));
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(g_app->main_window()->window()))) {
    say("colours 0");
    return;
  }
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(window),
                                 gdk_window_get_height(window));
  std::set<std::uint32_t> seen;
  if (shot && gdk_pixbuf_get_n_channels(shot) >= 3) {
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    for (int row = 0; row < gdk_pixbuf_get_height(shot); row += 2) {
      for (int column = 0; column < gdk_pixbuf_get_width(shot); column += 2) {
        const guchar* p = pixels + row * stride + column * channels;
        seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
      }
    }
  }
  if (shot) g_object_unref(shot);
  say("colours " + std::to_string(seen.size()));
}

void handle(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  GtkWindow* window = g_app->main_window()->window();
  if (verb == "eval") {
    eval(rest);
  } else if (verb == "state") {
    state();
  } else if (verb == "close") {
    gtk_window_close(window);
    say("ok");
  } else if (verb == "iconify") {
    gtk_window_iconify(window);
    say("ok");
  } else if (verb == "tray-left-click") {
    g_app->tray_left_click();
    say("ok");
  } else if (verb == "tray-menu") {
    g_app->tray_menu_item(rest);
    say("ok");
  } else if (verb == "drop") {
    std::thread runtime([rest] { g_app->report_tunnel_dropped(rest); });
    runtime.join();
    say("ok");
  } else if (verb == "tray-kind") {
    say("tray-kind " + std::string(g_app->tray()->kind()));
  } else if (verb == "web-processes") {
    say("web-processes " + std::to_string(tavrisol::shell::running_web_processes()));
  } else if (!g_app->main_window()->view() &&
             (verb == "load" || verb == "load-html" || verb == "uri")) {
    say("error the web view is released");
  } else if (verb == "load") {
    webkit_web_view_load_uri(g_app->main_window()->view(), rest.c_str());
    say("ok");
  } else if (verb == "load-html") {
    webkit_web_view_load_html(g_app->main_window()->view(), "<p>foreign</p>", rest.c_str());
    say("ok");
  } else if (verb == "resize") {
    int width = 0, height = 0;
    std::sscanf(rest.c_str(), "%d %d", &width, &height);
    gtk_window_resize(window, width, height);
    say("ok");
  } else if (verb == "uri") {
    const char* uri = webkit_web_view_get_uri(g_app->main_window()->view());
    say(std::string("uri ") + (uri ? uri : ""));
  } else if (verb == "screenshot") {
    screenshot(rest);
  } else if (verb == "colours") {
    colours();
  } else {
    say("error unknown control " + verb);
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_NORMAL && text) {
    std::string line(text, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    g_free(text);
    if (!line.empty()) handle(line);
    return TRUE;
  }
  g_free(text);
  if (status == G_IO_STATUS_AGAIN) return TRUE;
  (void)condition;
  return FALSE;  // end of input: the program goes on, as it would without a controller
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrisol::shell;
  const gint64 entered = g_get_monotonic_time();
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  g_set_prgname(kPackageName);
  g_set_application_name(kProductName);
  const Rendering rendering = detect_rendering();
  if (!start_gtk(rendering)) {
    show_fatal_error("Error running Tavrisol: cannot open the display", false);
    return 1;
  }
  bool single = false;
  for (auto argument : arguments) single = single || argument == "--single-instance";
  if (single && claim_single_instance([] {
                  if (g_app) g_app->tray_menu_item(kShowItemId);
                }) == InstanceClaim::handed_over) {
    say("handed-over");
    return 0;
  }
  Application::Options options;
  options.start_hidden = tavrisol::platform::wants_start_hidden(arguments);
  options.rendering = rendering;
  options.page_loaded = [entered](const std::string& uri) {
    say("timing page-loaded " + std::to_string((g_get_monotonic_time() - entered) / 1000) + " ms");
    say("page-loaded " + uri);
  };
  options.view_released = [] { say("web-view-released"); };
  if (const char* delay = std::getenv("TAVRISOL_TEST_RELEASE_DELAY_MS"); delay && *delay) {
    options.release_delay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
  }
  Application app(options);
  g_app = &app;
  if (auto started = app.start(); !started) {
    show_fatal_error(started.error().text, false);
    return 1;
  }
  g_signal_connect(app.main_window()->window(), "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer) -> gboolean {
                     g_iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, nullptr);
  say("timing started " + std::to_string((g_get_monotonic_time() - entered) / 1000) + " ms");
  say("ready");
  return app.run();
}
