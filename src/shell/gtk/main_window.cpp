/*
 * Builds the GTK window and, on demand, the web view inside it. Creating the view sets up a web
 * context that answers page requests from the embedded assets, a content manager that carries the
 * bridge script and message handler, and the signals that limit navigation. Page messages go
 * through the bridge, and their answers return to the page on the main thread. The static
 * callbacks get the window as a raw pointer, so destroying the view disconnects its signals and
 * stopping the timer drops its source. The window outlives its views, which can be destroyed and
 * created again.
 */
#include "main_window.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libsoup/soup.h>
#include <unistd.h>

#include "bridge_protocol.hpp"
#include "settings.hpp"

namespace tavrisol::shell {

namespace {

// The detail of the signal connected in create_view spells the same name, and destroy_view
// unregisters by it, so the three must change together.
constexpr char kHandlerName[] = "tavrisol";

// The transport of one reply: the page's reply handle, kept until the text has been handed
// to it on the main thread (the answer may come from any thread).
struct WebKitReply {
  // Both pointers are references owned by this struct; the release step of webkit_reply_sender
  // gives them back.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Empty until the answer is sent, since the struct is made when the message arrives.
  std::string text;
};

// Takes its own references because the answer may come long after the signal handler has returned.
// The returned function must not run twice: its first call leads to `target` being deleted.
OnceReply::Send webkit_reply_sender(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* target = new WebKitReply{
      webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), {}};
  // OnceReply calls this exactly once, which hands `target` to the main loop.
  return [target](std::string text) {
    target->text = std::move(text);
    // The null context means the default main context. Called from the thread that owns it, the
    // reply usually goes out at once; from another thread it is queued for the main loop.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* to = static_cast<WebKitReply*>(data);
          // The text is handed over as a C string, so an answer would end at its first zero byte.
          platform::GObjectRef<JSCValue> value(jsc_value_new_string(to->context, to->text.c_str()));
          webkit_script_message_reply_return_value(to->reply, value.get());
          return G_SOURCE_REMOVE;
        },
        target,
        [](gpointer data) {
          // Runs when the source is let go, after the reply has been returned, so the references
          // and the struct are released in one place.
          auto* to = static_cast<WebKitReply*>(data);
          webkit_script_message_reply_unref(to->reply);
          g_object_unref(to->context);
          delete to;
        });
  };
}

// Reads a script value without converting it: a number, an object or undefined gives the same
// empty text as an empty string.
std::string message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  const platform::GText text(jsc_value_to_string(value));
  return text ? text.get() : "";
}

}  // namespace

// Makes the window with its title, sizes and icon but does not show it; create_view adds the
// content later.
MainWindow::MainWindow(MainWindowConfig config, BridgeHandlers handlers)
    : config_(std::move(config)), bridge_(std::move(handlers)) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Turns GTK's floating reference into one held here, so the pointer stays valid until this
  // object lets it go.
  window_.reset(GTK_WINDOW(g_object_ref_sink(window)));
  gtk_window_set_title(window, kProductName);
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  if (config_.icon) gtk_window_set_icon(window, config_.icon);
}

// The order matters: the timer holds `this`, and the view's signals must be disconnected before
// destroying the window would take its child widget along.
MainWindow::~MainWindow() {
  stop_timer();
  destroy_view();
  gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

// Does nothing when a view already exists, and the given page state is then ignored. Otherwise the
// steps run from context to content manager to view, because the view takes the first two when it
// is constructed, and the load starts last.
void MainWindow::create_view(const std::string& page_state) {
  if (view_) return;
  platform::GObjectRef<WebKitWebsiteDataManager> data;
  if (!config_.data_dir.empty()) {
    const std::string data_dir = config_.data_dir.string();
    // Without a cache folder of its own, the cache goes below the data folder: a data folder
    // /x/data gives /x/data/cache.
    const std::string cache_dir =
        (config_.cache_dir.empty() ? config_.data_dir / "cache" : config_.cache_dir).string();
    data.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                               "base-cache-directory", cache_dir.c_str(), nullptr));
  } else {
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));

  // The app's private origin: a secure context, served only from the embedded table.
  webkit_web_context_register_uri_scheme(context_.get(), kScheme, &MainWindow::serve_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // One content manager for this view only, so no other view can reach the handler.
  content_.reset(webkit_user_content_manager_new());
  // WebKit's page patterns hold no port: the pattern names the origin's scheme and host,
  // and the messages' sender is checked against the whole origin.
  std::string allowed_pages = kOrigin;
  if (const auto host = allowed_pages.find("://"); host != std::string::npos) {
    if (const auto port = allowed_pages.find(':', host + 3); port != std::string::npos) {
      allowed_pages.erase(port);
    }
  }
  allowed_pages += "/*";
  const char* allow[] = {allowed_pages.c_str(), nullptr};
  const std::string page_script = bridge_page_script(BridgeTransport::webkit_message_handler);
  // Injected at document start, so the bridge is in place before the page's own scripts run.
  const UserScriptRef script(
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content_.get(), script.get());
  if (!config_.composited) {
    // Painted without GL, each frame repaints the whole window: the page leaves out what
    // makes those frames dear (ui/src/styles/index.css, "Painted without GL").
    const UserScriptRef mark(webkit_user_script_new(
        "document.documentElement.setAttribute('data-rendering', 'software');",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow,
        nullptr));
    webkit_user_content_manager_add_script(content_.get(), mark.get());
  }
  if (!page_state.empty()) {
    const std::string restore = page_state_restore_script(page_state);
    // Kept in a member, unlike the other scripts, because on_load_changed has to remove exactly
    // this one after the first load. If it stayed, every reload would put the old state back.
    restore_script_.reset(
        webkit_user_script_new(restore.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(content_.get(), restore_script_.get());
  }
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens.
  g_signal_connect(content_.get(), "script-message-with-reply-received::tavrisol",
                   G_CALLBACK(&MainWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                         kHandlerName, nullptr);

  const platform::GObjectRef<WebKitSettings> settings(webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, nullptr));
  if (!config_.composited) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The context and the content manager can only be given at construction, so the view cannot be
  // made first and fitted with them afterwards.
  auto* view =
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                   content_.get(), "settings", settings.get(), nullptr);
  view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
  // The signals are connected before the first load, so that load passes the policy check and
  // reports its end like later ones.
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(&MainWindow::on_create), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);
  g_signal_connect(view_.get(), "web-process-terminated",
                   G_CALLBACK(&MainWindow::on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_.get()));
  gtk_widget_show(GTK_WIDGET(view_.get()));
  webkit_web_view_load_uri(view_.get(), (std::string(kOrigin) + kStartUrl).c_str());
}

// Safe to repeat: without a view it returns at once. Handlers are disconnected first, so that
// nothing emitted while the view is torn down calls back into this object.
void MainWindow::destroy_view() {
  if (!view_) return;
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  webkit_user_content_manager_unregister_script_message_handler(content_.get(), kHandlerName);
  // Ending the view closes its page; ending the context it was the last user of ends the
  // web and network processes.
  gtk_widget_destroy(GTK_WIDGET(view_.get()));
  // Dropping these references lets go of the view before the content manager and context it uses;
  // the null view also tells the other methods that it is released.
  view_.reset();
  restore_script_.reset();
  content_.reset();
  context_.reset();
}

// Keeps the same view, context and signals, so it also serves to load the page again after its web
// process has ended.
void MainWindow::reload_page() {
  if (view_) webkit_web_view_reload(view_.get());
}

// Sent without a callback: the result is not awaited, and with no view there is no page to tell.
void MainWindow::show_page(bool on_screen) {
  if (!view_) return;
  const char* script =
      on_screen
          ? "window.dispatchEvent(new CustomEvent('tavrisol-window', {detail: {shown: true}}))"
          : "window.dispatchEvent(new CustomEvent('tavrisol-window', {detail: {shown: false}}))";
  webkit_web_view_evaluate_javascript(view_.get(), script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// Calls `done` once, so it must hold a function. With no view it runs before this method returns,
// otherwise later from the main loop. A failed script, a result that is not a string and an empty
// string all arrive as empty text.
void MainWindow::run_page_script(const std::string& script,
                                 std::function<void(std::string value)> done) {
  if (!view_) {
    done({});
    return;
  }
  // Moved to the heap because the result arrives after this call has returned; the completion
  // callback takes ownership and deletes it.
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_.get(), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> done(
            static_cast<std::function<void(std::string)>*>(data));
        const platform::GObjectRef<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
        (*done)(value ? message_text(value.get()) : std::string());
      },
      callback);
}

// Keeps one timer at most: starting a new one cancels the old one and its callback. It fires once,
// on the main loop.
void MainWindow::start_timer(std::chrono::milliseconds delay, std::function<void()> fire) {
  stop_timer();
  timer_fire_ = std::move(fire);
  timer_ = g_timeout_add(
      static_cast<guint>(delay.count()),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<MainWindow*>(data);
        // Cleared before the callback runs. Otherwise a restart from inside it would try to remove
        // the source that is just firing, and clearing afterwards would wipe the new timer's id.
        self->timer_ = 0;
        // The callback may start the timer again.
        auto fire = std::exchange(self->timer_fire_, nullptr);
        // Runs from a local variable, so a restart that assigns timer_fire_ does not destroy the
        // function while it is running.
        fire();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Also drops the stored callback, and with it whatever it captured. Calling it with no timer set
// is harmless, as id 0 is skipped.
void MainWindow::stop_timer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  timer_fire_ = nullptr;
}

// The count covers the whole program, not just the processes of this window's view.
int MainWindow::running_view_processes() const { return running_web_processes(); }

// Answers one request for the app's scheme: checks the address, finds the asset, unpacks it and
// returns it as a stream. Each way out finishes the request once, with an error or a response,
// since the page would otherwise keep waiting.
void MainWindow::serve_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_page_uri(uri)) {
    const platform::GErrorRef error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown origin"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = resolve_asset(self->config_.assets, path ? path : "");
  // Stays empty both when no asset matches the path and when unpacking fails, so both end in the
  // same "not found" error.
  std::optional<std::string> content;
  if (asset) content = decompress_asset(*asset);
  if (!content) {
    const platform::GErrorRef error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The page is not available"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // Must come before the next step, which moves the content away.
  const std::string type = media_type_for(asset->path, *content);
  // The bytes point into this string instead of copying it. It is deleted when the last reference
  // to the bytes goes, which may be after this function returns, as the stream holds one too.
  auto* owned = new std::string(std::move(*content));
  const platform::GBytesRef bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned));
  const platform::GObjectRef<GInputStream> stream(
      g_memory_input_stream_new_from_bytes(bytes.get()));
  const platform::GObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The same type as a header, so that the page's own requests (fetch) see it too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// TRUE means the decision has been made here; FALSE leaves it to WebKit's default handling.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second web view: a page address meant for the user goes through openUrl.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // A file the page offers for saving goes to the user's download folder.
    if (uri && is_app_download_uri(uri)) {
      // Tested before the page check below, so an address that passes both tests is downloaded
      // rather than opened.
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // Frames included: nothing outside the app's own origin is ever loaded.
    if (!uri || !is_app_page_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Reached by navigation within the app's origin and by decisions of other types, such as those
  // about responses.
  return FALSE;
}

// Returning null refuses the new view, for requests that get as far as asking for one.
GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// Acts on the last load event only. WebKit sends it after a failed load as well, so it does not
// prove that the page arrived intact.
void MainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The handed-back state belongs to the first page of this view only.
  if (self->restore_script_) {
    webkit_user_content_manager_remove_script(self->content_.get(), self->restore_script_.get());
    self->restore_script_.reset();
  }
  if (!self->on_page_loaded) return;
  const char* uri = webkit_web_view_get_uri(view);
  self->on_page_loaded(uri ? uri : "");
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // Ended by this program's own request is no loss; a crash or the memory limit is.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (self->on_web_process_ended) self->on_web_process_ended();
}

// Passes the page's address, the message text and a reply sender to the bridge. TRUE tells WebKit
// that the message is taken and that the reply may follow later.
gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // The signal names no sender: the view's current page is the one that can post here (the
  // handler belongs to this view's own content manager, top frame only).
  const char* page = webkit_web_view_get_uri(self->view_.get());
  // A view without an address and a message that is not a string are both passed on as empty text,
  // which leaves the judgement to the bridge.
  self->bridge_.handle(page ? page : "", message_text(value),
                       webkit_reply_sender(reply, jsc_value_get_context(value)));
  return TRUE;
}

namespace {

// The ids of a process's children, from all its threads' lists.
std::vector<std::string> child_ids(const std::string& pid) {
  std::vector<std::string> ids;
  // A process that has already ended has no such folder, and the result is then an empty list.
  GDir* tasks = g_dir_open(("/proc/" + pid + "/task").c_str(), 0, nullptr);
  if (!tasks) return ids;
  while (const char* task = g_dir_read_name(tasks)) {
    gchar* children = nullptr;
    // A thread can end between the listing and this read; its entry is skipped and the others
    // still count.
    if (!g_file_get_contents(("/proc/" + pid + "/task/" + task + "/children").c_str(), &children,
                             nullptr, nullptr)) {
      continue;
    }
    // The list separates ids by spaces, so "41 57 " splits into "41", "57" and an empty piece,
    // which is dropped below.
    gchar** list = g_strsplit_set(children, " \n", -1);
    for (gchar** id = list; *id; ++id) {
      if (**id) ids.emplace_back(*id);
    }
    g_strfreev(list);
    g_free(children);
  }
  g_dir_close(tasks);
  return ids;
}

}  // namespace

// Walks the process tree from this process's children downwards, with a list of ids still to
// visit. The process itself is not counted.
int running_web_processes() {
  // All descendants: in WebKit's sandbox the web processes run under bubblewrap.
  int count = 0;
  std::vector<std::string> todo = child_ids(std::to_string(getpid()));
  // Processes start and end while the tree is being read, so the limit of 4096 visits makes sure
  // that the walk ends.
  for (std::size_t seen = 0; !todo.empty() && seen < 4096; ++seen) {
    const std::string pid = std::move(todo.back());
    todo.pop_back();
    gchar* name = nullptr;
    if (g_file_get_contents(("/proc/" + pid + "/comm").c_str(), &name, nullptr, nullptr)) {
      // Linux cuts these names to 15 characters, so "WebKitWebProcess" reads as "WebKitWebProces";
      // comparing the prefix still matches where the full name would not.
      if (g_str_has_prefix(name, "WebKit")) ++count;
      g_free(name);
    }
    // Children are added whatever the parent's name is, so web processes below a sandbox helper
    // are reached.
    for (auto& child : child_ids(pid)) todo.push_back(std::move(child));
  }
  return count;
}

}  // namespace tavrisol::shell
