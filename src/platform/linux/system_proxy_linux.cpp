// The desktop's proxy setting through GSettings (org.gnome.system.proxy): manual mode with
// the engine's HTTP port for http and https and the bypass list as ignore-hosts, or mode
// "none"; and the user's own setting read and written back as a whole. The steps and their
// failure texts follow those of the Windows registry switch.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "../platform_services.hpp"
#include "../proxy_settings.hpp"
#include "../system_proxy.hpp"
#include "../unique_handle.hpp"
#include "gobject_ref.hpp"

namespace tavrisol::platform {
namespace {

constexpr char kProxySchema[] = "org.gnome.system.proxy";
constexpr char kHttpSchema[] = "org.gnome.system.proxy.http";
constexpr char kHttpsSchema[] = "org.gnome.system.proxy.https";
constexpr char kFtpSchema[] = "org.gnome.system.proxy.ftp";
constexpr char kSocksSchema[] = "org.gnome.system.proxy.socks";

template <class T>
using Ref = GObjectRef<T>;

// GSettings hands its change notifications, and the keyfile store its file-monitor events,
// to the main context that was the thread's default when the object was made. A program
// without a GLib main loop (tavrisol-cmd) never runs the global default context, so there
// they would pile up for the whole run, about 5 KiB per switch. Each switch runs with one
// private context as the thread's default and runs what it queued before returning.
class PrivateContextScope {
 public:
  PrivateContextScope() : hold_(mutex()) { g_main_context_push_thread_default(context()); }
  ~PrivateContextScope() {
    for (int i = 0; i < 1000 && g_main_context_iteration(context(), FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context());
  }
  PrivateContextScope(const PrivateContextScope&) = delete;
  PrivateContextScope& operator=(const PrivateContextScope&) = delete;

 private:
  // One context for the process; a context is the default of one thread at a time.
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static GMainContext* context() {
    static GMainContext* const instance = g_main_context_new();
    return instance;
  }
  std::lock_guard<std::mutex> hold_;
};

struct ProxySettings {
  Ref<GSettings> proxy;
  Ref<GSettings> http;
  Ref<GSettings> https;
  Ref<GSettings> ftp;
  Ref<GSettings> socks;
};

// Opens one schema's settings, refusing (instead of letting GLib abort) when the schema
// or one of the keys used here is not installed.
Expected<Ref<GSettings>, std::string> open_schema(const char* id,
                                                  std::initializer_list<const char*> keys) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
  if (!schema) {
    return unexpected("the settings schema \"" + std::string(id) + "\" is not installed");
  }
  for (const char* key : keys) {
    if (!g_settings_schema_has_key(schema, key)) {
      g_settings_schema_unref(schema);
      return unexpected("the settings schema \"" + std::string(id) + "\" has no key \"" + key +
                        "\"");
    }
  }
  Ref<GSettings> settings(g_settings_new_full(schema, nullptr, nullptr));
  g_settings_schema_unref(schema);
  return settings;
}

Expected<void, std::string> check_settings_store() {
  GSettingsBackend* backend = g_settings_backend_get_default();
  std::string problem;
  if (backend) {
    problem = settings_store_problem(G_OBJECT_TYPE_NAME(backend), std::getenv("GSETTINGS_BACKEND"));
    g_object_unref(backend);
  }
  if (!problem.empty()) return unexpected(std::move(problem));
  return {};
}

Expected<ProxySettings, std::string> open_proxy_settings() {
  if (auto store = check_settings_store(); !store) {
    return unexpected("Registry error: " + store.error());
  }
  auto proxy = open_schema(kProxySchema, {"mode", "ignore-hosts", "autoconfig-url"});
  if (!proxy) return unexpected("Registry error: " + proxy.error());
  ProxySettings settings{std::move(*proxy), {}, {}, {}, {}};
  for (auto [id, slot] :
       {std::pair{kHttpSchema, &settings.http}, std::pair{kHttpsSchema, &settings.https},
        std::pair{kFtpSchema, &settings.ftp}, std::pair{kSocksSchema, &settings.socks}}) {
    auto server = open_schema(id, {"host", "port"});
    if (!server) return unexpected("Registry error: " + server.error());
    *slot = std::move(*server);
  }
  return settings;
}

std::string not_writable(const char* schema, const char* key) {
  return "the setting \"" + std::string(key) + "\" of " + schema + " is not writable";
}

// Writes `value` (a new, floating value, which this takes) unless the key holds it already:
// the keyfile store rewrites and flushes its whole file for every write, which made each
// switch cost several disk flushes while other commands waited for their answers.
bool set_if_changed(GSettings* settings, const char* key, GVariant* value) {
  const GVariantRef wanted(g_variant_ref_sink(value));
  const GVariantRef current(g_settings_get_value(settings, key));
  if (current && g_variant_equal(current.get(), wanted.get())) return true;
  return g_settings_set_value(settings, key, wanted.get());
}

Expected<void, std::string> set_mode(const ProxySettings& settings, const char* mode) {
  if (!set_if_changed(settings.proxy.get(), "mode", g_variant_new_string(mode))) {
    return unexpected(not_writable(kProxySchema, "mode"));
  }
  return {};
}

Expected<void, std::string> set_server(GSettings* settings, const char* schema) {
  const std::string host(kProxyHost);
  if (!set_if_changed(settings, "host", g_variant_new_string(host.c_str()))) {
    return unexpected(not_writable(schema, "host"));
  }
  if (!set_if_changed(settings, "port", g_variant_new_int32(kProxyPort))) {
    return unexpected(not_writable(schema, "port"));
  }
  return {};
}

// The bypass list, one entry per element.
std::vector<std::string> bypass_entries() {
  std::vector<std::string> entries;
  std::string_view rest = kProxyBypassList;
  while (true) {
    const auto semicolon = rest.find(';');
    entries.emplace_back(rest.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return entries;
}

// Each protocol's settings with its schema name and its field of the snapshot.
struct ServerSlot {
  GSettings* settings;
  const char* schema;
  GnomeProxySnapshot::Server GnomeProxySnapshot::*field;
};

std::array<ServerSlot, 4> server_slots(const ProxySettings& settings) {
  return {{{settings.http.get(), kHttpSchema, &GnomeProxySnapshot::http},
           {settings.https.get(), kHttpsSchema, &GnomeProxySnapshot::https},
           {settings.ftp.get(), kFtpSchema, &GnomeProxySnapshot::ftp},
           {settings.socks.get(), kSocksSchema, &GnomeProxySnapshot::socks}}};
}

std::string take_string(gchar* owned) {
  std::string text = owned ? owned : "";
  g_free(owned);
  return text;
}

Expected<void, std::string> set_strv(GSettings* settings, const char* schema, const char* key,
                                     const std::vector<std::string>& items) {
  std::vector<const gchar*> strv;
  strv.reserve(items.size() + 1);
  for (const auto& item : items) strv.push_back(item.c_str());
  strv.push_back(nullptr);
  if (!set_if_changed(settings, key, g_variant_new_strv(strv.data(), -1))) {
    return unexpected(not_writable(schema, key));
  }
  return {};
}

// The saved values, the mode last so that a program following the mode finds the rest in
// place.
Expected<void, std::string> write_back(const ProxySettings& settings,
                                       const GnomeProxySnapshot& saved) {
  for (const ServerSlot& slot : server_slots(settings)) {
    const GnomeProxySnapshot::Server& server = saved.*slot.field;
    if (!set_if_changed(slot.settings, "host", g_variant_new_string(server.host.c_str()))) {
      return unexpected(not_writable(slot.schema, "host"));
    }
    if (!set_if_changed(slot.settings, "port", g_variant_new_int32(server.port))) {
      return unexpected(not_writable(slot.schema, "port"));
    }
  }
  if (auto done = set_strv(settings.proxy.get(), kProxySchema, "ignore-hosts", saved.ignore_hosts);
      !done) {
    return done;
  }
  if (!set_if_changed(settings.proxy.get(), "autoconfig-url",
                      g_variant_new_string(saved.autoconfig_url.c_str()))) {
    return unexpected(not_writable(kProxySchema, "autoconfig-url"));
  }
  return set_mode(settings, saved.mode.c_str());
}

class LinuxSystemProxy final : public SystemProxy {
 public:
  Expected<void, OsError> enable() override;
  Expected<void, OsError> disable() override;
  Expected<ProxySnapshot, OsError> read_current() override;
  Expected<void, OsError> restore(const ProxySnapshot& snapshot) override;
};

}  // namespace

std::string settings_store_problem(std::string_view backend_type, const char* requested) {
  if (backend_type != "GMemorySettingsBackend") return {};
  if (requested && std::string_view(requested) == "memory") return {};
  return "no settings store is available (only GLib's in-memory one), so the proxy setting "
         "would not be kept; install dconf-gsettings-backend";
}

Expected<void, OsError> LinuxSystemProxy::enable() {
  PrivateContextScope scope;
  auto settings = open_proxy_settings();
  if (!settings) return unexpected(text_error(settings.error()));
  if (auto done = set_mode(*settings, "manual"); !done) {
    return unexpected(text_error("Failed to enable proxy: " + done.error()));
  }
  if (auto done = set_server(settings->http.get(), kHttpSchema); !done) {
    return unexpected(text_error("Failed to set proxy server: " + done.error()));
  }
  if (auto done = set_server(settings->https.get(), kHttpsSchema); !done) {
    return unexpected(text_error("Failed to set proxy server: " + done.error()));
  }
  if (auto done = set_strv(settings->proxy.get(), kProxySchema, "ignore-hosts", bypass_entries());
      !done) {
    return unexpected(text_error("Failed to set proxy override: " + done.error()));
  }
  // Writes reach the settings store before the answer.
  g_settings_sync();
  return {};
}

Expected<void, OsError> LinuxSystemProxy::disable() {
  PrivateContextScope scope;
  auto settings = open_proxy_settings();
  if (!settings) return unexpected(text_error(settings.error()));
  if (auto done = set_mode(*settings, "none"); !done) {
    return unexpected(text_error("Failed to disable proxy: " + done.error()));
  }
  g_settings_sync();
  return {};
}

Expected<ProxySnapshot, OsError> LinuxSystemProxy::read_current() {
  PrivateContextScope scope;
  auto settings = open_proxy_settings();
  if (!settings) return unexpected(text_error(settings.error()));
  GnomeProxySnapshot gnome;
  gnome.mode = take_string(g_settings_get_string(settings->proxy.get(), "mode"));
  gnome.autoconfig_url =
      take_string(g_settings_get_string(settings->proxy.get(), "autoconfig-url"));
  gchar** hosts = g_settings_get_strv(settings->proxy.get(), "ignore-hosts");
  for (gchar** host = hosts; host && *host; ++host) gnome.ignore_hosts.emplace_back(*host);
  g_strfreev(hosts);
  for (const ServerSlot& slot : server_slots(*settings)) {
    GnomeProxySnapshot::Server& server = gnome.*slot.field;
    server.host = take_string(g_settings_get_string(slot.settings, "host"));
    server.port = g_settings_get_int(slot.settings, "port");
  }
  return ProxySnapshot{std::move(gnome)};
}

Expected<void, OsError> LinuxSystemProxy::restore(const ProxySnapshot& snapshot) {
  const auto* saved = std::get_if<GnomeProxySnapshot>(&snapshot.setting);
  if (!saved) {
    return unexpected(text_error(
        "Failed to disable proxy: the saved proxy setting is not one of this desktop's"));
  }
  if (auto problem = proxy_snapshot_problem(snapshot); !problem.empty()) {
    return unexpected(text_error("Failed to disable proxy: the saved proxy setting: " + problem));
  }
  PrivateContextScope scope;
  auto settings = open_proxy_settings();
  if (!settings) return unexpected(text_error(settings.error()));
  if (auto done = write_back(*settings, *saved); !done) {
    return unexpected(text_error("Failed to disable proxy: " + done.error()));
  }
  g_settings_sync();
  return {};
}

std::unique_ptr<SystemProxy> make_system_proxy() { return std::make_unique<LinuxSystemProxy>(); }

}  // namespace tavrisol::platform
