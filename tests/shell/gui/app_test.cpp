// The real application under a private X server and session bus, driven through the test
// build's control channel: the page from the embedded assets, the bridge, the close rule,
// the tray, local storage across runs, opening addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "app_process.hpp"
#include "commands.hpp"
#include "helpers/test_support.hpp"

namespace tavrisol::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool have_display() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

#define REQUIRE_DISPLAY()                                 \
  if (!have_display())                                    \
  GTEST_SKIP() << "needs an X display and a session bus " \
                  "(run through tests/shell/run-with-display.sh)"

// Runs `script` and gives back {ok, value} or {ok:false, error} of the bridge call inside.
// A failure must arrive as the plain text itself, not wrapped in an error object.
std::string settle(const std::string& call) {
  return "try { return {ok: true, value: await " + call +
         "}; } catch (e) { return {ok: false, error: typeof e === 'string' ? e : "
         "'not a plain text: ' + String(e)}; }";
}

// A close request reaches the window as a queued event, so hiding follows the "ok" shortly.
bool becomes_hidden(AppProcess& app) {
  for (int i = 0; i < 50; ++i) {
    if (app.state()["visible"] == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) return;
    env_ = app_environment(dir_.path());
  }

  std::unique_ptr<AppProcess> start() {
    auto app = std::make_unique<AppProcess>(env_);
    EXPECT_TRUE(app->wait_line("ready", 60s)) << app->error_output();
    EXPECT_EQ(app->wait_line("page-loaded ", 60s), "page-loaded app://localhost/");
    return app;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(AppTest, StartsCentredWithThePageAndTheBridgeObject) {
  REQUIRE_DISPLAY();
  auto app = start();
  auto state = app->state();
  EXPECT_EQ(state["visible"], 1);
  EXPECT_EQ(state["width"], 900);
  EXPECT_EQ(state["height"], 620);
  EXPECT_NEAR(state["x"], (state["screen-width"] - 900) / 2, 2);
  EXPECT_NEAR(state["y"], (state["screen-height"] - 620) / 2, 2);
  EXPECT_EQ(app->eval("return [document.title, location.href, document.contentType]"),
            json({"Tavrisol", "app://localhost/", "text/html"}));
  // One object to detect the bridge by, frozen and not replaceable by the page.
  EXPECT_EQ(app->eval(R"(
      const b = window.__TAVRISOL__;
      const d = Object.getOwnPropertyDescriptor(window, '__TAVRISOL__');
      try { window.__TAVRISOL__ = {}; } catch (e) {}
      try { b.invoke = null; } catch (e) {}
      return [typeof b.invoke, typeof b.openUrl, Object.isFrozen(b), d.writable, d.configurable,
              window.__TAVRISOL__ === b, typeof b.invoke];)"),
            json({"function", "function", true, false, false, true, "function"}));
  // The window cannot be made smaller than its minimum size.
  app->ask("resize 300 200", "ok");
  std::this_thread::sleep_for(500ms);
  state = app->state();
  EXPECT_EQ(state["width"], 700);
  EXPECT_EQ(state["height"], 500);
}

// Without a GPU the page is painted without GL and the window process loads no GL driver;
// asked for, GL compositing (Mesa's software rasteriser here) still paints the same page.
TEST_F(AppTest, PaintsThePageWithOrWithoutGl) {
  REQUIRE_DISPLAY();
  const std::string gl_driver = "libLLVM";  // what Mesa's rasteriser links
  for (const bool composited : {false, true}) {
    SCOPED_TRACE(composited ? "composited" : "software");
    env_["TAVRISOL_RENDERING"] = composited ? "composited" : "software";
    auto app = start();
    EXPECT_TRUE(wait_until(
        [&] { return app->eval("return !!document.querySelector('.auth-form');") == true; }, 30s));
    if (!composited) {
      const auto maps = read_file("/proc/" + std::to_string(app->pid()) + "/maps");
      EXPECT_EQ(maps.find(gl_driver), std::string::npos);
    }
    int colours = 0;
    wait_until(
        [&] {
          const std::string line = app->ask("colours", "colours ");
          colours = std::stoi(line.substr(line.find(' ') + 1));
          return colours > 100;
        },
        20s);
    EXPECT_GT(colours, 100);
  }
}

// The web processes among a process's descendants (WebKit names them "WebKitWebProcess",
// which the kernel cuts to 15 characters).
std::vector<int> web_processes_of(int pid) {
  std::vector<int> found;
  std::vector<int> todo{pid};
  for (std::size_t seen = 0; !todo.empty() && seen < 4096; ++seen) {
    const int next = todo.back();
    todo.pop_back();
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(next) + "/task", error)) {
      std::istringstream children(read_file(task.path() / "children"));
      for (int child; children >> child;) {
        todo.push_back(child);
        if (read_file("/proc/" + std::to_string(child) + "/comm").rfind("WebKitWebProces", 0) ==
            0) {
          found.push_back(child);
        }
      }
    }
  }
  return found;
}

// A web process that dies leaves no blank window: the page is loaded again and shows its
// sign-in form, with a new web process and the bridge in place; the core is untouched.
TEST_F(AppTest, AKilledWebProcessBringsTheSignInFormBack) {
  REQUIRE_DISPLAY();
  auto app = start();
  const std::string form = "return !!document.querySelector('.auth-form');";
  ASSERT_TRUE(wait_until([&] { return app->eval(form) == true; }, 30s));
  const auto before = web_processes_of(app->pid());
  ASSERT_EQ(before.size(), 1u);
  app->eval("window.__marker = 1; return true;");
  ASSERT_EQ(kill(before[0], SIGKILL), 0);

  EXPECT_EQ(app->wait_line("page-loaded ", 60s), "page-loaded app://localhost/");
  EXPECT_TRUE(wait_until([&] { return app->eval(form) == true; }, 30s));
  EXPECT_EQ(app->eval("return window.__marker === undefined;"), true);
  const auto after = web_processes_of(app->pid());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(app->eval(settle("window.__TAVRISOL__.invoke('vpn_get_status')")),
            json({{"ok", true}, {"value", "disconnected"}}));
  EXPECT_TRUE(app->running());
}

// Real key presses and clicks from the X server, the click sent the moment the typing
// ends, at 25 keys a second: every key lands in the field that had the focus when it was
// typed, with GL and without. (WebKit hands a click on at once but a key only after the
// page has taken the one before, so keys the page falls behind on go to the next field.)
TEST_F(AppTest, KeysTypedRightBeforeAClickStayInTheirField) {
  REQUIRE_DISPLAY();
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
  for (const char* rendering : {"software", "composited"}) {
    SCOPED_TRACE(rendering);
    env_["TAVRISOL_RENDERING"] = rendering;
    auto app = start();
    ASSERT_TRUE(wait_until(
        [&] { return app->eval("return !!document.querySelector('.auth-form');") == true; }, 30s));
    const auto state = app->state();
    // A field's centre on the screen.
    const auto centre = [&](const std::string& selector) {
      const json box = app->eval("const r = document.querySelector('" + selector +
                                 "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + "
                                 "r.height / 2];");
      return std::to_string(state.at("x") + box[0].get<int>()) + " " +
             std::to_string(state.at("y") + box[1].get<int>());
    };
    const std::string email = centre("input[type=email]");
    const std::string password = centre("input[type=password]");
    const std::string drive = "xdotool mousemove " + email +
                              " click 1 sleep 0.3 type --delay 40 demo@tavrisol.app"
                              " && xdotool mousemove " +
                              password + " click 1 type --delay 40 tavrisol-demo";
    ASSERT_EQ(std::system(drive.c_str()), 0);
    const std::string values =
        "return [document.querySelector('input[type=email]').value, "
        "document.querySelector('input[type=password]').value];";
    json typed;
    wait_until(
        [&] {
          typed = app->eval(values);
          return typed.is_array() &&
                 typed[0].get<std::string>().size() + typed[1].get<std::string>().size() >= 30;
        },
        10s);
    EXPECT_EQ(typed, json({"demo@tavrisol.app", "tavrisol-demo"}));
  }
}

// The app's progress lines reach the page through log_read and stay in the log file of the
// data folder, which is the user's only.
TEST_F(AppTest, ProgressLinesGoToLogReadAndTheLogFile) {
  REQUIRE_DISPLAY();
  auto app = start();
  // The start-up names the engine it found (or not).
  const auto log = app->eval(settle("window.__TAVRISOL__.invoke('log_read', {})"));
  ASSERT_EQ(log["ok"], true) << log;
  ASSERT_FALSE(log["value"]["lines"].empty()) << log;
  const std::string first = log["value"]["lines"][0]["text"];
  EXPECT_EQ(first.rfind("[VPN] XRay: ", 0), 0u) << first;
  EXPECT_EQ(log["value"]["next"], log["value"]["lines"].back()["seq"]);
  const auto file = dir_.path() / "data" / "app.tavrisol.vpn" / "tavrisol.log";
  EXPECT_NE(read_file(file).find(" " + first + "\n"), std::string::npos) << read_file(file);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AppTest, PageCallsReachTheCoreAndComeBack) {
  REQUIRE_DISPLAY();
  auto app = start();
  EXPECT_EQ(app->eval(settle("window.__TAVRISOL__.invoke('vpn_get_status')")),
            json({{"ok", true}, {"value", "disconnected"}}));
  EXPECT_EQ(app->eval(settle("window.__TAVRISOL__.invoke('vpn_get_stats')"))["value"]["latency_ms"],
            0);

  // Argument failures reject with the core's text, as an Error.
  auto bad_port =
      app->eval(settle("window.__TAVRISOL__.invoke('vpn_ping', {host: 'h', port: '443'})"));
  EXPECT_EQ(bad_port["ok"], false);
  EXPECT_EQ(bad_port["error"].get<std::string>().rfind("vpn_ping", 0), 0u) << bad_port;
  EXPECT_NE(bad_port["error"].get<std::string>().find("port"), std::string::npos) << bad_port;
  auto bad_config =
      app->eval(settle("window.__TAVRISOL__.invoke('vpn_connect', {configJson: {}})"));
  EXPECT_EQ(bad_config["ok"], false);
  EXPECT_NE(bad_config["error"].get<std::string>().find("configJson"), std::string::npos)
      << bad_config;
  EXPECT_EQ(app->eval(settle("window.__TAVRISOL__.invoke('vpn_get_status')"))["value"],
            "disconnected");

  for (const char* name : {"VPN_CONNECT", "vpn_connect ", "open_url"}) {
    EXPECT_EQ(app->eval(settle(std::string("window.__TAVRISOL__.invoke('") + name + "')")),
              json({{"ok", false}, {"error", no_such_command_text(name)}}));
  }
  // Arguments that are not an object, or cannot be sent, are refused in the page's promise.
  EXPECT_EQ(app->eval(settle("window.__TAVRISOL__.invoke('vpn_get_status', [1])"))["ok"], false);
  EXPECT_EQ(app->eval(settle("window.__TAVRISOL__.invoke('vpn_get_status', {n: 1n})"))["ok"],
            false);

  // proxy_disable takes no lock and always settles with the core's answer.
  auto proxy = app->eval(settle("window.__TAVRISOL__.invoke('proxy_disable')"));
  EXPECT_TRUE(proxy == json({{"ok", true}, {"value", nullptr}}) ||
              (proxy["ok"] == false && proxy["error"].is_string() && !proxy["error"].empty()))
      << proxy;

  // Many calls in flight: each answered once, with its own result.
  EXPECT_EQ(app->eval(R"(
      const calls = [];
      for (let i = 0; i < 40; i++) {
        calls.push(i % 2 ? window.__TAVRISOL__.invoke('vpn_get_status')
                         : window.__TAVRISOL__.invoke('vpn_ping', {host: 'h', port: -1}).catch(e => 'rejected'));
      }
      const answers = await Promise.all(calls);
      return answers.filter((a, i) => a === (i % 2 ? 'disconnected' : 'rejected')).length;)"),
            40);
}

TEST_F(AppTest, PathsWithoutAFileGetThePageDocument) {
  REQUIRE_DISPLAY();
  auto app = start();
  EXPECT_EQ(app->eval(R"(
      const page = await (await fetch('/')).text();
      const out = [];
      for (const path of ['/index.html', '/servers', '/servers/', '/no/such/file.js', '/%69ndex.html']) {
        const r = await fetch(path);
        out.push([r.status, r.headers.get('content-type'), (await r.text()) === page]);
      }
      return out;)"),
            json({{200, "text/html", true},
                  {200, "text/html", true},
                  {200, "text/html", true},
                  {200, "text/html", true},
                  {200, "text/html", true}}));
  app->ask("load app://localhost/settings", "ok");
  EXPECT_EQ(app->wait_line("page-loaded "), "page-loaded app://localhost/settings");
  EXPECT_EQ(app->eval("return [document.title, typeof window.__TAVRISOL__.invoke]"),
            json({"Tavrisol", "function"}));
}

// A loopback listener that tells whether a request reached it: a connection that sends
// bytes. (WebKit may open a connection to a link's or a requested address before the
// navigation is refused; no request is ever sent on it.)
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : accepted_) close(fd);
    close(fd_);
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  bool request_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int fd : accepted_) fds.push_back({fd, POLLIN, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
        return false;
      }
      if (fds[0].revents & POLLIN)
        accepted_.push_back(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        char byte;
        if ((fds[i].revents & POLLIN) && recv(fds[i].fd, &byte, 1, MSG_PEEK) > 0) return true;
      }
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(AppTest, OtherOriginsNeverLoadAndCannotCallTheBridge) {
  REQUIRE_DISPLAY();
  auto app = start();
  Listener other;
  // The page's own attempts: navigating the top frame, a link, an iframe, a new window.
  EXPECT_EQ(app->eval(R"(
      location.href = ')" +
                      other.url("nav") + R"(';
      const link = document.createElement('a');
      link.href = ')" +
                      other.url("link") + R"(';
      link.target = '_blank';
      document.body.appendChild(link);
      link.click();
      const frame = document.createElement('iframe');
      frame.src = ')" +
                      other.url("frame") + R"(';
      document.body.appendChild(frame);
      const opened = window.open(')" +
                      other.url("open") + R"(', '_blank');
      await new Promise(r => setTimeout(r, 500));
      return [location.href, opened === null];)"),
            json({"app://localhost/", true}));
  EXPECT_FALSE(other.request_within(1500ms));
  EXPECT_EQ(app->ask("uri", "uri "), "uri app://localhost/");

  // Loads asked of the view itself are refused as well.
  for (const std::string& target : {other.url("load"), std::string("data:text/html,<p>x</p>"),
                                    std::string("file:///etc/hostname")}) {
    app->ask("load " + target, "ok");
  }
  EXPECT_FALSE(other.request_within(1500ms));
  EXPECT_EQ(app->ask("uri", "uri "), "uri app://localhost/");

  // So is a document handed to the view under another address: the page stays the app's.
  app->ask("load-html " + other.url("html"), "ok");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app->ask("uri", "uri "), "uri app://localhost/");
  EXPECT_EQ(app->eval("return [location.href, typeof window.__TAVRISOL__.invoke]"),
            json({"app://localhost/", "function"}));
  EXPECT_FALSE(other.request_within(200ms));
}

TEST_F(AppTest, ClosingHidesTheWindowAndTheTrayBringsItBack) {
  REQUIRE_DISPLAY();
  auto app = start();
  EXPECT_EQ(app->ask("tray-kind", "tray-kind "), "tray-kind status-icon");  // no watcher here
  app->ask("close", "ok");
  EXPECT_TRUE(becomes_hidden(*app));
  // The process and the page live on; commands still answer while hidden.
  EXPECT_TRUE(app->running());
  EXPECT_EQ(app->eval(settle("window.__TAVRISOL__.invoke('vpn_get_status')"))["value"],
            "disconnected");

  // Left click: hidden -> shown; shown -> hidden.
  app->ask("tray-left-click", "ok");
  EXPECT_EQ(app->state()["visible"], 1);
  app->ask("tray-left-click", "ok");
  EXPECT_EQ(app->state()["visible"], 0);
  app->ask("tray-left-click", "ok");
  EXPECT_EQ(app->state()["visible"], 1);

  // A minimised window counts as visible: the click hides it, the next shows it restored.
  app->ask("iconify", "ok");
  std::this_thread::sleep_for(300ms);
  app->ask("tray-left-click", "ok");
  EXPECT_EQ(app->state()["visible"], 0);
  app->ask("tray-left-click", "ok");
  // The restore takes effect once the window manager (when there is one) has answered.
  std::map<std::string, int> state;
  for (int i = 0; i < 50; ++i) {
    state = app->state();
    if (state["visible"] == 1 && state["iconified"] == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state["visible"], 1);
  EXPECT_EQ(state["iconified"], 0);

  // "show" while shown keeps it shown; from hidden it shows it; other ids do nothing.
  app->ask("tray-menu show", "ok");
  EXPECT_EQ(app->state()["visible"], 1);
  app->ask("close", "ok");
  EXPECT_TRUE(becomes_hidden(*app));
  app->ask("tray-menu other", "ok");
  EXPECT_EQ(app->state()["visible"], 0);
  app->ask("tray-menu show", "ok");
  EXPECT_EQ(app->state()["visible"], 1);

  // "quit" ends the process with exit code 0.
  app->send("tray-menu quit");
  EXPECT_EQ(app->wait_exit(20s), 0);
}

TEST_F(AppTest, LocalStorageSurvivesQuitAndRestart) {
  REQUIRE_DISPLAY();
  {
    auto app = start();
    EXPECT_EQ(app->eval("localStorage.setItem('vpn_token', 'token-1'); return "
                        "localStorage.getItem('vpn_token')"),
              "token-1");
    app->send("tray-menu quit");
    ASSERT_EQ(app->wait_exit(20s), 0);
  }
  auto app = start();
  EXPECT_EQ(app->eval("return localStorage.getItem('vpn_token')"), "token-1");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "app.tavrisol.vpn" / "webview"));
}

TEST_F(AppTest, OpenUrlHandsHttpAddressesToTheDefaultBrowserOnly) {
  REQUIRE_DISPLAY();
  // A fake default browser for http and https that records its argument.
  const auto record = dir_.path() / "opened.txt";
  std::filesystem::create_directories(dir_.path() / "data" / "applications");
  std::filesystem::create_directories(dir_.path() / "config");
  const auto browser = dir_.path() / "fake-browser.sh";
  write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  write_file(dir_.path() / "data" / "applications" / "fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_file(dir_.path() / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
             "x-scheme-handler/https=fake-browser.desktop\n");
  auto app = start();
  const std::string url = "https://pay.example/checkout?plan=1&next=a%20b;$(touch${IFS}x)";
  // Resolves with undefined (no "value" in the settled record).
  EXPECT_EQ(app->eval(settle("window.__TAVRISOL__.openUrl('" + url + "')")), json({{"ok", true}}));
  for (const char* refused :
       {"file:///etc/passwd", "javascript:alert(1)", "app://localhost/", "https://"}) {
    EXPECT_EQ(app->eval(settle(std::string("window.__TAVRISOL__.openUrl('") + refused + "')")),
              json({{"ok", false}, {"error", "Only http and https addresses can be opened"}}))
        << refused;
  }
  std::string opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    if (std::filesystem::exists(record)) opened = read_file(record);
  }
  EXPECT_EQ(opened, url + "\n");
  EXPECT_TRUE(app->running()) << app->error_output();
}

TEST_F(AppTest, OpenUrlFallsBackToXdgOpenWithTheAddressAsOneArgument) {
  REQUIRE_DISPLAY();
  // No desktop entries at all (so no default handler), and a recording xdg-open first in
  // the search path.
  const auto bin = dir_.path() / "bin";
  const auto record = dir_.path() / "xdg-open.txt";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dir_.path() / "empty");
  write_file(bin / "xdg-open",
             "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" + record.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  env_["PATH"] =
      bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  env_["XDG_DATA_DIRS"] = (dir_.path() / "empty").string();
  auto app = start();
  const std::string url = "http://127.0.0.1:9/pay?a=1&b=$(id)";
  EXPECT_EQ(app->eval(settle("window.__TAVRISOL__.openUrl('" + url + "')")), json({{"ok", true}}));
  std::string opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    if (std::filesystem::exists(record)) opened = read_file(record);
  }
  EXPECT_EQ(opened, "1|" + url + "|");
}

// Without HOME and XDG_DATA_HOME the home folder still comes from the user database, so the
// folder is undeterminable only for a user id that has no entry there.
TEST_F(AppTest, MissingDataFolderEndsTheStartWithItsMessage) {
  REQUIRE_DISPLAY();
  constexpr unsigned kUnknownUser = 54321;
  if (geteuid() != 0 || getpwuid(kUnknownUser) != nullptr) {
    GTEST_SKIP() << "needs root and a user id without an entry in the user database";
  }
  auto env = env_;
  env["HOME"] = "";
  env["XDG_DATA_HOME"] = "";
  AppProcess app(env, kUnknownUser);
  auto code = app.wait_exit(60s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(app.error_output().find("Failed to get app data dir"), std::string::npos)
      << app.error_output();
}

}  // namespace
}  // namespace tavrisol::test
