#include "web_view_lifecycle.hpp"

#include <utility>

#include "bridge.hpp"
#include "platform/working_set.hpp"
#include "settings.hpp"

namespace tavrisol::shell {

namespace {

// A released view's processes end within a second or so: checked every 100 ms, at most
// 10 s, before the memory is given back (pages shared with a running process would not go).
constexpr std::chrono::milliseconds kProcessCheck{100};
constexpr int kProcessChecks = 100;

}  // namespace

WebViewLifecycleOptions default_lifecycle_options() {
  WebViewLifecycleOptions options;
  options.release_delay = std::chrono::seconds(kWebViewReleaseDelaySeconds);
  options.give_back_memory = [] { platform::trim_working_set(); };
  return options;
}

WebViewLifecycle::WebViewLifecycle(WebViewTransport& transport, WebViewLifecycleOptions options)
    : transport_(transport), options_(std::move(options)) {}

WebViewLifecycle::~WebViewLifecycle() { transport_.stop_timer(); }

void WebViewLifecycle::start() { make_view({}); }

void WebViewLifecycle::make_view(const std::string& page_state) {
  released_ = false;
  transport_.create_view(page_state);
  transport_.show_page(on_screen_);
}

void WebViewLifecycle::window_hidden(bool hidden) {
  if (hidden == hidden_) return;
  hidden_ = hidden;
  ++round_;
  transport_.stop_timer();
  if (hidden) {
    if (!released_) arm_release();
  } else if (released_) {
    page_ends_ = 0;
    make_view(std::exchange(page_state_, std::string()));
  }
}

void WebViewLifecycle::window_on_screen(bool on_screen) {
  if (on_screen == on_screen_) return;
  on_screen_ = on_screen;
  if (!released_) transport_.show_page(on_screen);
}

void WebViewLifecycle::page_loaded() {
  // A page loaded while the window is out of sight starts out quiet.
  if (!released_) transport_.show_page(on_screen_);
}

void WebViewLifecycle::arm_release() {
  transport_.start_timer(options_.release_delay, [this] { release(); });
}

void WebViewLifecycle::release() {
  if (!hidden_ || released_) return;
  if (!transport_.view_ready()) {
    arm_release();  // still being made: asked again after the same delay
    return;
  }
  // The page hands over what it shows first; the tunnel is not touched.
  const std::uint64_t round = ++round_;
  transport_.run_page_script(
      page_state_capture_script(),
      [this, alive = std::weak_ptr<bool>(alive_), round](std::string answer) {
        if (alive.expired() || round != round_) return;  // shown again meanwhile
        finish_release(kept_page_state(answer));
      });
}

void WebViewLifecycle::finish_release(std::string page_state) {
  if (!hidden_ || released_) return;
  page_state_ = std::move(page_state);
  released_ = true;
  transport_.destroy_view();
  wait_for_processes(0);
}

void WebViewLifecycle::wait_for_processes(int checks) {
  if (transport_.running_view_processes() > 0 && checks < kProcessChecks) {
    transport_.start_timer(kProcessCheck, [this, checks] { wait_for_processes(checks + 1); });
    return;
  }
  if (options_.give_back_memory) options_.give_back_memory();
  if (options_.released) options_.released();
}

void WebViewLifecycle::web_process_ended(WebProcessEnd end) {
  if (released_) return;
  if (hidden_) {
    // Nothing of the page is left to hand over: released now, made again on show.
    ++round_;
    transport_.stop_timer();
    finish_release({});
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (page_ends_ == 0 || now - first_page_end_ > kPageEndSpan) {
    page_ends_ = 0;
    first_page_end_ = now;
  }
  if (++page_ends_ > kMaxPageEnds) {
    // A page that keeps ending would be loaded again forever.
    released_ = true;
    transport_.destroy_view();
    return;
  }
  if (end == WebProcessEnd::view) {
    transport_.destroy_view();
    make_view({});
  } else {
    transport_.reload_page();
  }
}

}  // namespace tavrisol::shell
