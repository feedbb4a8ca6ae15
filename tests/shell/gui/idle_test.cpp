// The window out of sight: the page is told it is hidden, and after the release delay the
// web view is destroyed (its processes end) and comes back on show with the screen it had,
// the tunnel untouched. The real application under a private X server, with a short
// release delay, a stand-in engine that only stays up, and the account service stood in
// for inside the page (the restored page must not need it). Minimising is told to the page
// the same way, from the window's state; it needs a window manager, which these tests run
// without.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app_process.hpp"
#include "helpers/test_support.hpp"

namespace tavrisol::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

bool have_display() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

// The account service's answers, served by a stand-in for the page's fetch.
constexpr char kServiceStandIn[] = R"(
  const answers = {
    '/auth/login': {access_token: 'token-1', token_type: 'bearer'},
    '/auth/me': {username: 'demo', email: 'demo@tavrisol.app', sub_token: 'sub-1'},
    '/servers/': [{id: 7, name: 'Frankfurt', country: 'de', city: 'Frankfurt', flag_emoji: '',
                   protocol: 'vless_reality', is_premium: false, current_users: 1,
                   max_users: 10, load_percent: 10}],
    '/config/server/7': {config_json: {outbounds: [{protocol: 'vless', settings: {vnext: [
        {address: '127.0.0.1', port: 9, users: [{id: '00000000-0000-0000-0000-000000000000',
                                                 encryption: 'none'}]}]}}]}},
  };
  window.fetch = async (url) => {
    const path = new URL(String(url)).pathname.replace(/^\/api\/v1/, '');
    const body = answers[path];
    return new Response(JSON.stringify(body ?? {detail: 'Not found'}),
                        {status: body ? 200 : 404, headers: {'Content-Type': 'application/json'}});
  };
  return true;)";

std::string text_of(const std::string& selector) {
  return "const e = document.querySelector('" + selector + "'); return e ? e.textContent : null;";
}

std::string exists(const std::string& selector) {
  return "return !!document.querySelector('" + selector + "');";
}

// "HH:MM:SS" in seconds; -1 for anything else.
int seconds_of(const json& elapsed) {
  static const std::regex form(R"((\d+):(\d\d):(\d\d))");
  std::smatch match;
  const std::string text = elapsed.is_string() ? elapsed.get<std::string>() : "";
  if (!std::regex_match(text, match, form)) return -1;
  return std::stoi(match[1]) * 3600 + std::stoi(match[2]) * 60 + std::stoi(match[3]);
}

class IdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "needs an X display and a session bus";
    // The app looks for its engine in resources/ beside its own file.
    fs::create_directories(dir_.path() / "app" / "resources");
    program_ = dir_.path() / "app" / "tavrisol-test-app";
    fs::copy_file(TAVRISOL_TEST_APP, program_);
    write_file(dir_.path() / "app" / "resources" / "xray", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(dir_.path() / "app" / "resources" / "xray", fs::perms::owner_all);
    env_ = app_environment(dir_.path() / "home");
    env_["GSETTINGS_BACKEND"] = "memory";
    env_["TAVRISOL_TEST_RELEASE_DELAY_MS"] = "3000";
  }

  std::unique_ptr<AppProcess> start() {
    auto app =
        std::make_unique<AppProcess>(env_, std::nullopt, std::vector<std::string>{}, program_);
    EXPECT_TRUE(app->wait_line("ready", 60s)) << app->error_output();
    EXPECT_EQ(app->wait_line("page-loaded ", 60s), "page-loaded app://localhost/");
    return app;
  }

  // Polls a page script until it gives a truthy value (at most `limit`); its last value.
  json wait_for(AppProcess& app, const std::string& script, std::chrono::milliseconds limit = 30s) {
    json value;
    wait_until(
        [&] {
          value = app.eval(script);
          return !value.is_null() && value != false && value != "" &&
                 !(value.is_string() && value.get<std::string>().rfind("error", 0) == 0);
        },
        limit);
    return value;
  }

  int web_processes(AppProcess& app) {
    const std::string line = app.ask("web-processes", "web-processes ");
    return std::stoi(line.substr(line.find(' ') + 1));
  }

  // Signs in, picks the one server and connects through the page, as a user would.
  void connect_through_the_page(AppProcess& app) {
    ASSERT_EQ(app.eval(kServiceStandIn), true);
    ASSERT_EQ(wait_for(app, exists(".auth-form")), true);
    app.eval(R"(
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      for (const [sel, v] of [['input[type=email]', 'demo@tavrisol.app'], ['input[type=password]', 'secret1']]) {
        const el = document.querySelector(sel);
        set.call(el, v);
        el.dispatchEvent(new Event('input', {bubbles: true}));
      }
      document.querySelector('.auth-form button[type=submit]').click();
      return true;)");
    ASSERT_EQ(wait_for(app, exists(".sidebar")), true);
    app.eval("document.querySelector('.sidebar-btn[title=\"Серверы\"]').click(); return true;");
    ASSERT_EQ(wait_for(app, exists(".server-item")), true);
    app.eval("document.querySelector('.server-item').click(); return true;");
    ASSERT_EQ(wait_for(app, exists(".connect-btn.disconnected")), true);
    app.eval("document.querySelector('.connect-btn').click(); return true;");
    ASSERT_EQ(wait_for(app, exists(".connect-btn.connected"), 40s), true);
    ASSERT_GE(seconds_of(wait_for(app, text_of(".connection-status.connected"))), 0);
  }

  void disconnect(AppProcess& app) {
    app.eval("return await window.__TAVRISOL__.invoke('vpn_disconnect');");
  }

  TempDir dir_;
  fs::path program_;
  std::map<std::string, std::string> env_;
};

TEST_F(IdleTest, HiddenWindowGivesItsWebViewBackAndShowsTheSameScreenAgain) {
  auto app = start();
  connect_through_the_page(*app);
  if (HasFatalFailure()) return disconnect(*app);
  const int before = seconds_of(app->eval(text_of(".connection-status.connected")));
  const auto hidden_at = std::chrono::steady_clock::now();

  // Hidden: the shell tells the page, which pauses (WebKitGTK alone may not say so).
  app->ask("close", "ok");
  EXPECT_EQ(wait_for(*app, "return document.documentElement.classList.contains('window-hidden');"),
            true);
  EXPECT_GT(web_processes(*app), 0);

  // After the delay the web view goes, and its processes with it; the tunnel stays.
  ASSERT_TRUE(app->wait_line("web-view-released", 30s)) << app->error_output();
  EXPECT_TRUE(wait_until([&] { return web_processes(*app) == 0; }, 20s));
  EXPECT_EQ(app->ask("eval return 1", ""), "error the web view is released");

  // Shown again: a new page, the same screen, the connection and its timer as they were.
  app->ask("tray-left-click", "ok");
  ASSERT_EQ(app->wait_line("page-loaded ", 60s), "page-loaded app://localhost/");
  EXPECT_EQ(wait_for(*app, exists(".connect-btn.connected")), true);
  EXPECT_EQ(app->eval(exists(".splash")), false);
  EXPECT_EQ(app->eval(exists(".auth-form")), false);
  EXPECT_EQ(app->eval(text_of(".selected-server .server-name")), "Frankfurt");
  EXPECT_EQ(app->eval("return document.documentElement.classList.contains('window-hidden');"),
            false);
  const int hidden_for = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - hidden_at)
          .count());
  // The timer counts from the core's connection time, so it ran on while the view was gone.
  const int after = seconds_of(wait_for(*app, text_of(".connection-status.connected")));
  EXPECT_GE(after, before + hidden_for - 2) << before << " then " << after;
  EXPECT_EQ(app->eval("return await window.__TAVRISOL__.invoke('vpn_get_status');"), "connected");
  EXPECT_GT(web_processes(*app), 0);
  disconnect(*app);
}

TEST_F(IdleTest, ShowingBeforeTheDelayKeepsThePage) {
  auto app = start();
  app->eval("window.__marker = 42; return true;");
  app->ask("close", "ok");
  EXPECT_EQ(wait_for(*app, "return document.documentElement.classList.contains('window-hidden');"),
            true);
  app->ask("tray-left-click", "ok");
  EXPECT_EQ(wait_for(*app, "return !document.documentElement.classList.contains('window-hidden');"),
            true);
  // Past the delay: nothing was released, the page is the one it was.
  EXPECT_FALSE(app->wait_line("web-view-released", 5s));
  EXPECT_EQ(app->eval("return window.__marker;"), 42);
}

}  // namespace
}  // namespace tavrisol::test
