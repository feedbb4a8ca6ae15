// The web view's lifecycle against a recording transport with a hand-driven timer: the
// release after the delay hidden with the page's state, what a late answer or an early
// show does, and what an ended web process brings.
#include "web_view_lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bridge.hpp"

namespace tavrisol::shell {
namespace {

using namespace std::chrono_literals;

class RecordingTransport final : public WebViewTransport {
 public:
  std::vector<std::string> calls;
  bool ready = true;
  int processes = 0;
  std::function<void(std::string)> script_done;
  std::function<void()> timer;
  std::chrono::milliseconds timer_delay{0};

  void create_view(const std::string& page_state) override {
    calls.push_back("create " + page_state);
  }
  void destroy_view() override { calls.push_back("destroy"); }
  bool view_ready() const override { return ready; }
  void run_page_script(const std::string& script, std::function<void(std::string)> done) override {
    calls.push_back(script == page_state_capture_script() ? "capture" : "script");
    script_done = std::move(done);
  }
  void reload_page() override { calls.push_back("reload"); }
  void show_page(bool on_screen) override { calls.push_back(on_screen ? "shown" : "not shown"); }
  int running_view_processes() const override { return processes; }
  void start_timer(std::chrono::milliseconds delay, std::function<void()> fire) override {
    timer_delay = delay;
    timer = std::move(fire);
  }
  void stop_timer() override { timer = nullptr; }

  // Fires the pending timer; false when none is set.
  bool fire() {
    if (!timer) return false;
    auto fire = std::exchange(timer, nullptr);
    fire();
    return true;
  }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    options_.release_delay = 600s;
    options_.give_back_memory = [this] { ++given_back_; };
    options_.released = [this] { ++released_; };
  }
  WebViewLifecycle& started() {
    lifecycle_ = std::make_unique<WebViewLifecycle>(view_, options_);
    lifecycle_->start();
    EXPECT_EQ(view_.take(), (std::vector<std::string>{"create ", "shown"}));
    return *lifecycle_;
  }
  void hide(WebViewLifecycle& lifecycle) {
    lifecycle.window_on_screen(false);
    lifecycle.window_hidden(true);
  }
  void show(WebViewLifecycle& lifecycle) {
    lifecycle.window_hidden(false);
    lifecycle.window_on_screen(true);
  }

  RecordingTransport view_;
  WebViewLifecycleOptions options_;
  std::unique_ptr<WebViewLifecycle> lifecycle_;
  int given_back_ = 0;
  int released_ = 0;
};

TEST_F(LifecycleTest, HiddenForTheDelayTheViewGoesWithThePagesStateAndComesBackWithIt) {
  auto& lifecycle = started();
  hide(lifecycle);
  EXPECT_EQ(view_.take(), std::vector<std::string>{"not shown"});
  EXPECT_EQ(view_.timer_delay, 600s);

  // The page's state first, then the view; the memory once its processes have ended.
  view_.processes = 2;
  ASSERT_TRUE(view_.fire());
  EXPECT_EQ(view_.take(), std::vector<std::string>{"capture"});
  view_.script_done(R"({"screen":"servers","n":1})");
  EXPECT_EQ(view_.take(), std::vector<std::string>{"destroy"});
  EXPECT_TRUE(lifecycle.released());
  ASSERT_TRUE(view_.fire());
  EXPECT_EQ(given_back_, 0);
  view_.processes = 0;
  ASSERT_TRUE(view_.fire());
  EXPECT_EQ(given_back_, 1);
  EXPECT_EQ(released_, 1);
  EXPECT_FALSE(view_.fire());

  // Minimised or told twice: nothing; shown: made again with the state, written anew.
  lifecycle.window_hidden(true);
  EXPECT_TRUE(view_.take().empty());
  show(lifecycle);
  EXPECT_EQ(view_.take(), (std::vector<std::string>{"create {\"n\":1,\"screen\":\"servers\"}",
                                                    "not shown", "shown"}));
  EXPECT_FALSE(lifecycle.released());

  // The state went to that one view: a release whose page answers nothing brings none.
  hide(lifecycle);
  ASSERT_TRUE(view_.fire());
  view_.script_done("");
  show(lifecycle);
  EXPECT_EQ(view_.take(), (std::vector<std::string>{"not shown", "capture", "destroy", "create ",
                                                    "not shown", "shown"}));
}

TEST_F(LifecycleTest, OnlyAJsonObjectIsHandedOver) {
  auto& lifecycle = started();
  for (const char* answer : {"", "null", "42", "[1,2]", "\"text\"", "{\"a\":", "{\"a\":1"}) {
    hide(lifecycle);
    ASSERT_TRUE(view_.fire()) << answer;
    view_.script_done(answer);
    while (view_.fire()) {
    }
    show(lifecycle);
    const auto calls = view_.take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "create "), calls.end()) << answer;
  }
}

TEST_F(LifecycleTest, ShownInTimeNothingIsReleased) {
  auto& lifecycle = started();
  // Shown before the delay: the timer is stopped.
  hide(lifecycle);
  show(lifecycle);
  EXPECT_FALSE(view_.fire());

  // Shown while the page's state was asked for: its late answer releases nothing, and
  // only the next spell's own answer does.
  hide(lifecycle);
  ASSERT_TRUE(view_.fire());
  auto late = view_.script_done;
  show(lifecycle);
  late("{\"a\":1}");
  hide(lifecycle);
  ASSERT_TRUE(view_.fire());
  late("{\"a\":1}");
  EXPECT_FALSE(lifecycle.released());
  view_.script_done("{\"b\":2}");
  EXPECT_TRUE(lifecycle.released());
  view_.take();
  show(lifecycle);
  EXPECT_EQ(view_.take()[0], "create {\"b\":2}");

  // A view still being made is asked again after the same delay.
  hide(lifecycle);
  view_.ready = false;
  ASSERT_TRUE(view_.fire());
  view_.ready = true;
  ASSERT_TRUE(view_.fire());
  EXPECT_EQ(view_.take(), (std::vector<std::string>{"not shown", "capture"}));
}

TEST_F(LifecycleTest, AnEndedWebProcessBringsThePageBack) {
  auto& lifecycle = started();
  // On screen: the page is loaded again; the view made anew when all of it is gone.
  lifecycle.web_process_ended(WebProcessEnd::page);
  EXPECT_EQ(view_.take(), std::vector<std::string>{"reload"});
  lifecycle.web_process_ended(WebProcessEnd::view);
  EXPECT_EQ(view_.take(), (std::vector<std::string>{"destroy", "create ", "shown"}));
  lifecycle.page_loaded();
  EXPECT_EQ(view_.take(), std::vector<std::string>{"shown"});

  // A page that keeps ending is left alone until the window is shown anew.
  lifecycle.web_process_ended(WebProcessEnd::page);
  lifecycle.web_process_ended(WebProcessEnd::page);
  EXPECT_EQ(view_.take(), (std::vector<std::string>{"reload", "destroy"}));
  EXPECT_TRUE(lifecycle.released());
  hide(lifecycle);
  EXPECT_FALSE(view_.fire());
  show(lifecycle);
  EXPECT_EQ(view_.take(), (std::vector<std::string>{"create ", "not shown", "shown"}));
  lifecycle.web_process_ended(WebProcessEnd::page);
  EXPECT_EQ(view_.take(), std::vector<std::string>{"reload"});

  // Hidden, even while the page's state is asked for: released at once, with no state.
  hide(lifecycle);
  ASSERT_TRUE(view_.fire());
  auto late = view_.script_done;
  lifecycle.web_process_ended(WebProcessEnd::page);
  late("{\"a\":1}");
  EXPECT_TRUE(lifecycle.released());
  EXPECT_EQ(given_back_, 1);
  lifecycle.web_process_ended(WebProcessEnd::view);  // a released view has nothing to end
  show(lifecycle);
  EXPECT_EQ(view_.take(), (std::vector<std::string>{"not shown", "capture", "destroy", "create ",
                                                    "not shown", "shown"}));
}

}  // namespace
}  // namespace tavrisol::shell
