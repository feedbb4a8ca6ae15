// The web view's life inside the window "main", the same on every system: the page told
// whether it is on screen, the view released after a while hidden and made again on show
// with the page's state handed over, and the page loaded again when its process ends by
// itself. The web view itself (WebKitGTK, WebView2) is a transport that does what it is
// told here and reports what happened; nothing here knows which one it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrisol::shell {

// How the web view's processes ended, when they end by themselves.
enum class WebProcessEnd {
  // The page's own process crashed, was killed or stopped answering; the view stays.
  page,
  // Every process of the view is gone (WebView2's browser process): the view is of no use.
  view,
};

// What the lifecycle asks of the web view. Everything runs on the main thread.
class WebViewTransport {
 public:
  virtual ~WebViewTransport() = default;
  // Makes the web view and loads the start page. A non-empty `page_state` (a JSON object)
  // is handed to the first page before its own scripts run. The view may take a while to
  // be made (WebView2 makes it asynchronously); view_ready says when it is there.
  virtual void create_view(const std::string& page_state) = 0;
  // Ends the web view; the processes it started end with it.
  virtual void destroy_view() = 0;
  virtual bool view_ready() const = 0;
  // Runs `script` in the page; `done` gets the string the script gave, or an empty one
  // when it failed or gave no string. `done` may come late, or never if the view ends.
  virtual void run_page_script(const std::string& script,
                               std::function<void(std::string value)> done) = 0;
  // Loads the page again in the same view.
  virtual void reload_page() = 0;
  // Tells the page whether the window is on screen; a view out of sight stops drawing.
  virtual void show_page(bool on_screen) = 0;
  // How many processes of a destroyed view still run (they end within a second or so).
  virtual int running_view_processes() const = 0;
  // The one timer: `fire` runs once after `delay`; a new start replaces the last one.
  virtual void start_timer(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  virtual void stop_timer() = 0;
};

struct WebViewLifecycleOptions {
  // How long the window stays hidden before the web view is released.
  std::chrono::milliseconds release_delay;
  // Gives back what this process held for a released view once its processes have ended.
  std::function<void()> give_back_memory;
  // Told each time a released view's memory has been given back (tests).
  std::function<void()> released;
};

// The build's options: kWebViewReleaseDelaySeconds, and the platform's working-set trim.
WebViewLifecycleOptions default_lifecycle_options();

class WebViewLifecycle {
 public:
  WebViewLifecycle(WebViewTransport& transport, WebViewLifecycleOptions options);
  ~WebViewLifecycle();
  WebViewLifecycle(const WebViewLifecycle&) = delete;
  WebViewLifecycle& operator=(const WebViewLifecycle&) = delete;

  // Makes the web view with the start page; the window counts as shown until told.
  void start();

  // The window was hidden to the tray (true; a minimised window is not hidden) or shown
  // again (false). Hidden for the release delay, the page hands over its state and the
  // view is destroyed; shown again, the view is made anew with that state.
  void window_hidden(bool hidden);
  // The window is on screen (shown and not minimised) or not: the page is told.
  void window_on_screen(bool on_screen);

  // A page of the view finished loading: it is told whether it is on screen.
  void page_loaded();
  // The view's processes ended by themselves. On screen the page is loaded again (the
  // view made anew when the whole view is gone), unless it ended kMaxPageEnds times within
  // kPageEndSpan: it is then left until the window is shown anew. Hidden, the view is
  // released at once (there is no state left to hand over) and comes back on show.
  void web_process_ended(WebProcessEnd end);

  bool released() const { return released_; }

  static constexpr int kMaxPageEnds = 3;
  static constexpr std::chrono::seconds kPageEndSpan{60};

 private:
  void arm_release();
  void release();
  void finish_release(std::string page_state);
  void wait_for_processes(int checks);
  void make_view(const std::string& page_state);

  WebViewTransport& transport_;
  WebViewLifecycleOptions options_;
  bool hidden_ = false;
  bool on_screen_ = true;
  bool released_ = false;
  // Counts the hidden spells: a page state asked for in an earlier one is dropped.
  std::uint64_t round_ = 0;
  // The page's state, kept from a release until the view is made again.
  std::string page_state_;
  // The page's ends within the current span.
  int page_ends_ = 0;
  std::chrono::steady_clock::time_point first_page_end_;
  // Tells a late answer of the page that the lifecycle is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrisol::shell
