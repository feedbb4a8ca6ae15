/* The reference for the start-up benchmark: a bare GTK window with a WebKitGTK view that
 * loads one page from a file, prints "page-loaded <ms>" when the load has finished and
 * stays up until it is ended. */
#include <stdio.h>
#include <webkit2/webkit2.h>

static gint64 started;

static void on_text(GObject *view, GAsyncResult *result, gpointer data) {
  (void)data;
  JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  char *text = value ? jsc_value_to_string(value) : NULL;
  printf("page-text %s\n", text ? text : "(none)");
  fflush(stdout);
  g_free(text);
  if (value) g_object_unref(value);
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("page-loaded %.1f\n", (g_get_monotonic_time() - started) / 1000.0);
  fflush(stdout);
  /* After the printout, so that it does not count: shows that the page's script ran. */
  webkit_web_view_evaluate_javascript(view, "String(document.body.innerText.length)", -1, NULL,
                                      NULL, NULL, on_text, NULL);
}

int main(int argc, char **argv) {
  started = g_get_monotonic_time();
  if (argc != 2) {
    fprintf(stderr, "usage: %s <file uri>\n", argv[0]);
    return 2;
  }
  gtk_init(NULL, NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 620);
  /* The page's module script is loaded from the file system: allow it, as the app's own
   * origin allows its files. */
  WebKitSettings *settings = webkit_settings_new_with_settings(
      "allow-file-access-from-file-urls", TRUE, "allow-universal-access-from-file-urls", TRUE, NULL);
  GtkWidget *view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
