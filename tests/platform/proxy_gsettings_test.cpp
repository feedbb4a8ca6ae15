// The Linux system proxy switch against a private GSettings store: the tests run
// tavrisol-cmd (or the switch in this process) with the keyfile backend in a temporary
// folder and read the values back with the gsettings tool under the same environment.
#if defined(__linux__)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/test_support.hpp"
#include "platform/platform_services.hpp"
#include "platform/process.hpp"
#include "platform/proxy_settings.hpp"
#include "platform/system_proxy.hpp"
#include "proxy_keeper.hpp"
#include "text.hpp"

namespace tavrisol {
namespace {

class ProxySettingsStore {
 public:
  ProxySettingsStore() {
    env_ = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
            "XDG_DATA_HOME=" + (dir_.path() / "data").string(), "HOME=" + dir_.path().string()};
  }

  // Runs `program args...` under the store's environment plus `extra` (NAME=value, or
  // -u NAME to remove one).
  platform::CommandOutput run(std::vector<std::string> command,
                              const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = extra;
    args.insert(args.end(), env_.begin(), env_.end());
    args.insert(args.end(), command.begin(), command.end());
    auto output = platform::run_hidden_command("env", args);
    if (!output) throw std::runtime_error("env: " + output.error().text());
    return *output;
  }

  // One command through tavrisol-cmd: {"ok":..., "value"/"error":...}. `wrapper` (such as
  // an inner env that removes a variable of the store's environment) runs the command.
  nlohmann::json command(const std::string& name, const std::vector<std::string>& extra = {},
                         std::vector<std::string> wrapper = {}) const {
    const std::string request = "{\"id\":1,\"cmd\":\"" + name + "\"}";
    for (const char* arg : {"sh", "-c", "printf '%s\\n' \"$1\" | \"$2\"", "sh"}) {
      wrapper.push_back(arg);
    }
    wrapper.push_back(request);
    wrapper.push_back(TAVRISOL_CMD);
    auto output = run(wrapper, extra);
    auto answer =
        nlohmann::json::parse(std::string(trim_ascii(output.stdout_bytes)), nullptr, false);
    if (answer.is_discarded()) throw std::runtime_error("no answer: " + output.stdout_bytes);
    return answer;
  }

  std::string get(const std::string& schema, const std::string& key) const {
    return std::string(trim_ascii(run({"gsettings", "get", schema, key}).stdout_bytes));
  }

  std::filesystem::path keyfile() const { return dir_.path() / "config/glib-2.0/settings/keyfile"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  std::vector<std::string> env_;
};

// gsettings' form of a string array: ['a', 'b'].
std::vector<std::string> string_array(std::string text) {
  std::vector<std::string> items;
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return {"<not an array>"};
  text = text.substr(1, text.size() - 2);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(", ", start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'') {
      item = item.substr(1, item.size() - 2);
    }
    items.push_back(item);
    start = end + 2;
  }
  return items;
}

const nlohmann::json kSuccess = {{"id", 1}, {"ok", true}, {"value", nullptr}};

void expect_enabled_values(const ProxySettingsStore& store) {
  EXPECT_EQ(store.get("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
    EXPECT_EQ(store.get(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(store.get(schema, "port"), "10809") << schema;
  }
  const std::vector<std::string> hosts =
      string_array(store.get("org.gnome.system.proxy", "ignore-hosts"));
  const std::vector<std::string> expected = {
      "localhost", "127.*",    "10.*",     "172.16.*", "172.17.*", "172.18.*",  "172.19.*",
      "172.20.*",  "172.21.*", "172.22.*", "172.23.*", "172.24.*", "172.25.*",  "172.26.*",
      "172.27.*",  "172.28.*", "172.29.*", "172.30.*", "172.31.*", "192.168.*", "<local>"};
  EXPECT_EQ(hosts, expected);
  EXPECT_EQ(hosts.size(), 21u);
}

// The same, read in this process's environment.
void expect_enabled_values_here(const std::function<std::string(const char*, const char*)>& get) {
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "10809");
}

TEST(ProxyGSettings, EnableWritesManualModeServerAndBypassList) {
  ProxySettingsStore store;
  EXPECT_EQ(store.command("proxy_enable"), kSuccess);
  expect_enabled_values(store);
  // Enabling again succeeds with the same values.
  EXPECT_EQ(store.command("proxy_enable"), kSuccess);
  expect_enabled_values(store);
}

// Each command runs in a process of its own here, so the run that enabled ends with its
// switch in place, as after a crash: the next run's start puts the user's setting back from
// the crash journal, and its disable then leaves that setting alone.
TEST(ProxyGSettings, AnotherRunsSwitchIsUndoneFromTheJournal) {
  ProxySettingsStore store;
  const auto before = [&] {
    return std::vector<std::string>{store.get("org.gnome.system.proxy", "mode"),
                                    store.get("org.gnome.system.proxy.http", "port"),
                                    store.get("org.gnome.system.proxy.https", "host"),
                                    store.get("org.gnome.system.proxy", "ignore-hosts")};
  };
  const auto users = before();
  ASSERT_EQ(store.command("proxy_enable"), kSuccess);
  EXPECT_NE(before(), users);
  EXPECT_EQ(store.command("proxy_disable"), kSuccess);
  EXPECT_EQ(before(), users);
}

// Nothing of ours to undo: the user's own setting is not replaced by "none".
TEST(ProxyGSettings, DisableWithoutEnableLeavesTheUsersSetting) {
  ProxySettingsStore store;
  ASSERT_EQ(store.run({"gsettings", "set", "org.gnome.system.proxy", "mode", "auto"}).status.code,
            0);
  EXPECT_EQ(store.command("proxy_disable"), kSuccess);
  EXPECT_EQ(store.get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(store.get("org.gnome.system.proxy.http", "host"), "''");
}

// The user's own setting read and written back in this process (the keyfile store in a
// folder of the test's), around our switch, through the keeper the core uses.
TEST(ProxyGSettings, TheUsersOwnSettingComesBackAfterTheSwitch) {
  test::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  test::ScopedEnv home("XDG_CONFIG_HOME", test::process_settings_home().string());
  const auto get = [](const char* schema, const char* key) {
    auto output = platform::run_hidden_command("gsettings", {"get", schema, key});
    return output ? std::string(trim_ascii(output->stdout_bytes)) : output.error().text();
  };
  platform::GnomeProxySnapshot pac;
  pac.mode = "auto";
  pac.autoconfig_url = "http://wpad.corp.example/proxy.pac";
  pac.ignore_hosts = {"localhost", "*.corp.example", "\u00fcber.example"};
  pac.ftp = {"ftp-proxy.corp.example", 2121};
  pac.socks = {"socks.corp.example", 1080};
  const platform::ProxySnapshot users{pac};
  const auto proxy = platform::make_system_proxy();
  ASSERT_TRUE(proxy->restore(users));
  auto read = proxy->read_current();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, users);
  // In the store, for every other program.
  EXPECT_EQ(get("org.gnome.system.proxy", "autoconfig-url"),
            "'http://wpad.corp.example/proxy.pac'");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1080");

  ProxyKeeper keeper(test::system_platform(std::nullopt, std::nullopt));
  ASSERT_TRUE(keeper.enable());
  EXPECT_EQ(keeper.saved(), users);
  expect_enabled_values_here(get);
  ASSERT_TRUE(keeper.disable());
  read = proxy->read_current();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, users);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"),
            "['localhost', '*.corp.example', '\u00fcber.example']");

  // Records that cannot be written back are refused before anything is written.
  platform::GnomeProxySnapshot bad_mode = pac;
  bad_mode.mode = "sometimes";
  const std::pair<platform::ProxySnapshot, std::string> refused[] = {
      {{platform::WindowsProxySnapshot{}},
       "Failed to disable proxy: the saved proxy setting is not one of this desktop's"},
      {{bad_mode},
       "Failed to disable proxy: the saved proxy setting: mode \"sometimes\" is not one of "
       "none, manual, auto"},
  };
  for (const auto& [snapshot, text] : refused) {
    const auto done = proxy->restore(snapshot);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), text);
  }
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
}

TEST(ProxyGSettings, MissingSchemaIsARegistryErrorAndWritesNothing) {
  ProxySettingsStore store;
  std::filesystem::create_directories(store.dir() / "no-schemas");
  const std::vector<std::string> no_schemas = {
      "-u", "GSETTINGS_SCHEMA_DIR", "XDG_DATA_DIRS=" + (store.dir() / "no-schemas").string()};
  for (const char* name : {"proxy_enable", "proxy_disable"}) {
    const auto answer = store.command(name, no_schemas);
    EXPECT_EQ(answer["ok"], false) << name;
    EXPECT_EQ(answer["error"],
              "Registry error: the settings schema \"org.gnome.system.proxy\" is not installed");
  }
  EXPECT_FALSE(std::filesystem::exists(store.keyfile()));
}

// GLib's in-memory store keeps nothing past the process: refused unless asked for by name.
TEST(ProxyGSettings, InMemoryStoreIsRefusedUnlessAskedFor) {
  const std::string refused =
      "no settings store is available (only GLib's in-memory one), so the proxy setting would "
      "not be kept; install dconf-gsettings-backend";
  struct Case {
    const char* backend_type;
    const char* requested;  // GSETTINGS_BACKEND
    std::string problem;
  } cases[] = {
      {"GMemorySettingsBackend", nullptr, refused},  // fallback without a real store
      {"GMemorySettingsBackend", "dconf", refused},  // dconf asked for but missing
      {"GMemorySettingsBackend", "", refused},
      {"GMemorySettingsBackend", "memory", ""},  // asked for by name
      {"DConfSettingsBackend", nullptr, ""},
      {"GKeyfileSettingsBackend", nullptr, ""},
      {"GKeyfileSettingsBackend", "keyfile", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::settings_store_problem(c.backend_type, c.requested), c.problem)
        << c.backend_type << " " << (c.requested ? c.requested : "(unset)");
  }

  // Through the command: without the dconf module, Debian 12's GLib (2.74) falls back to
  // its keyfile store, which keeps the setting, so the switch goes ahead; the in-memory store
  // asked for by name is used too.
  ProxySettingsStore store;
  const auto no_modules = store.dir() / "no-gio-modules";
  std::filesystem::create_directories(no_modules);
  const std::string module_dir = "GIO_MODULE_DIR=" + no_modules.string();
  EXPECT_EQ(store.command("proxy_enable", {}, {"env", "-u", "GSETTINGS_BACKEND", module_dir}),
            kSuccess);
  EXPECT_NE(test::read_file(store.keyfile()).find("mode='manual'"), std::string::npos);
  EXPECT_EQ(store.command("proxy_disable", {}, {"env", "GSETTINGS_BACKEND=memory", module_dir}),
            kSuccess);
  EXPECT_NE(test::read_file(store.keyfile()).find("mode='manual'"), std::string::npos);
}

TEST(ProxyGSettings, SchemaWithoutAKeyIsARegistryErrorNotACrash) {
  ProxySettingsStore store;
  const auto schemas = store.dir() / "schemas";
  std::filesystem::create_directories(schemas);
  test::write_file(schemas / "org.gnome.system.proxy.gschema.xml",
                   "<schemalist><schema id=\"org.gnome.system.proxy\" path=\"/system/proxy/\">"
                   "<key name=\"mode\" type=\"s\"><default>'none'</default></key>"
                   "</schema></schemalist>\n");
  auto compiled = platform::run_hidden_command("glib-compile-schemas", {schemas.string()});
  ASSERT_TRUE(compiled && compiled->status.code == 0);
  const auto answer =
      store.command("proxy_enable", {"GSETTINGS_SCHEMA_DIR=" + schemas.string(),
                                     "XDG_DATA_DIRS=" + (store.dir() / "nothing").string()});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "Registry error: the settings schema \"org.gnome.system.proxy\" has no key "
            "\"ignore-hosts\"");
  EXPECT_FALSE(std::filesystem::exists(store.keyfile()));
}

}  // namespace
}  // namespace tavrisol
#endif
