/*
 * Turns a snapshot of the system proxy setting into JSON and back, checks it, and tells whether it
 * is the setting this program writes itself. The "system" member of the JSON chooses the GNOME or
 * the Windows form in both directions. On the way in, a Reader checks the type and range of each
 * member it is asked for, and a GNOME result then passes the same check that
 * proxy_snapshot_problem offers to callers. A bad record comes back as an error text, not as an
 * exception, and nothing here touches the system's own setting.
 */
#include "proxy_snapshot.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy_settings.hpp"

namespace tavrisol::platform {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 3> kGnomeModes = {"none", "manual", "auto"};
constexpr char kPrefix[] = "the saved proxy setting: ";

bool valid_port(int port) { return port >= 0 && port <= 65535; }

// Ties a JSON key to the snapshot member it stands for, so that checking, writing and reading loop
// over one table and cannot disagree on a name.
struct Servers {
  const char* name;
  GnomeProxySnapshot::Server GnomeProxySnapshot::*member;
};
// The order decides which server's problem is reported when several are wrong: http comes before
// socks.
constexpr std::array<Servers, 4> kServers = {{{"http", &GnomeProxySnapshot::http},
                                              {"https", &GnomeProxySnapshot::https},
                                              {"ftp", &GnomeProxySnapshot::ftp},
                                              {"socks", &GnomeProxySnapshot::socks}}};

// Empty when the snapshot can be used, else the first problem: the mode, then the ports in table
// order. An ftp port of 70000 gives "ftp port 70000 is not from 0 to 65535".
std::string gnome_problem(const GnomeProxySnapshot& gnome) {
  bool known_mode = false;
  for (std::string_view mode : kGnomeModes) known_mode = known_mode || gnome.mode == mode;
  if (!known_mode) return "mode \"" + gnome.mode + "\" is not one of none, manual, auto";
  for (const auto& [name, member] : kServers) {
    if (!valid_port((gnome.*member).port)) {
      return std::string(name) + " port " + std::to_string((gnome.*member).port) +
             " is not from 0 to 65535";
    }
  }
  return {};
}

json gnome_json(const GnomeProxySnapshot& gnome) {
  json out = {{"system", "gnome"},
              {"mode", gnome.mode},
              {"autoconfig_url", gnome.autoconfig_url},
              {"ignore_hosts", gnome.ignore_hosts}};
  for (const auto& [name, member] : kServers) {
    out[name] = {{"host", (gnome.*member).host}, {"port", (gnome.*member).port}};
  }
  return out;
}

json windows_json(const WindowsProxySnapshot& windows) {
  json out = {{"system", "windows"}};
  // An absent value is left out rather than written as null: the reader takes a missing key as
  // absent but refuses null, so absence survives the round trip.
  if (windows.proxy_enable) out["proxy_enable"] = *windows.proxy_enable;
  if (windows.proxy_server) out["proxy_server"] = *windows.proxy_server;
  if (windows.proxy_override) out["proxy_override"] = *windows.proxy_override;
  if (windows.auto_config_url) out["auto_config_url"] = *windows.auto_config_url;
  if (windows.auto_detect) out["auto_detect"] = *windows.auto_detect;
  return out;
}

// A number without a point or an exponent that is not negative. A record built in memory
// holds signed integers, one read from text unsigned ones.
std::optional<std::uint64_t> whole_number(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Only signed values reach this test, so the sign is checked before the cast; -1 would otherwise
  // become a huge unsigned number.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Reads the members of one JSON object, collecting the first problem.
class Reader {
 public:
  // The object is held by reference and must outlive the reader. `where` goes before each problem,
  // to name the nested object it was found in.
  Reader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  const json* find(const char* key) {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  std::string text(const char* key) {
    const json* value = find(key);
    if (value && value->is_string()) return value->get<std::string>();
    fail(key, "a string");
    return {};
  }

  // A missing key is no problem here, unlike in text(); a key with a value of another type, null
  // included, is.
  std::optional<std::string> optional_text(const char* key) {
    const json* value = find(key);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    fail(key, "a string");
    return std::nullopt;
  }

  std::vector<std::string> texts(const char* key) {
    const json* value = find(key);
    std::vector<std::string> items;
    if (value && value->is_array()) {
      for (const json& item : *value) {
        if (!item.is_string()) break;
        items.push_back(item.get<std::string>());
      }
      // The loop stops at the first item that is not a string, so a shorter result means a bad
      // array: ["a", 5, "b"] yields one item of three and fails. An empty array passes with 0 of
      // 0.
      if (items.size() == value->size()) return items;
    }
    fail(key, "an array of strings");
    return {};
  }

  int port(const char* key) {
    const json* value = find(key);
    // The range is tested on the 64-bit value, before narrowing: 65536 is refused instead of being
    // cut down to fit.
    if (auto number = whole_number(value); number && *number <= 65535) {
      return static_cast<int>(*number);
    }
    fail(key, "an integer from 0 to 65535");
    return 0;
  }

  std::optional<std::uint32_t> optional_dword(const char* key) {
    const json* value = find(key);
    if (!value) return std::nullopt;
    if (auto number = whole_number(value); number && *number <= 0xFFFFFFFFu) {
      return static_cast<std::uint32_t>(*number);
    }
    fail(key, "an integer from 0 to 4294967295");
    return std::nullopt;
  }

  std::optional<bool> optional_flag(const char* key) {
    const json* value = find(key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    fail(key, "true or false");
    return std::nullopt;
  }

  const std::string& problem() const { return problem_; }
  // Later problems are dropped, so reading can go on with placeholder values after a failure;
  // callers must look at problem() before using what they read. With `where` "http: " the text is:
  // http: "port" must be an integer from 0 to 65535.
  void fail(const char* key, const char* what) {
    if (problem_.empty()) problem_ = where_ + "\"" + key + "\" must be " + what;
  }

 private:
  const json& object_;
  std::string where_;
  std::string problem_;
};

Expected<ProxySnapshot, std::string> gnome_from_json(const json& in) {
  Reader reader(in, "");
  GnomeProxySnapshot gnome;
  gnome.mode = reader.text("mode");
  gnome.autoconfig_url = reader.text("autoconfig_url");
  gnome.ignore_hosts = reader.texts("ignore_hosts");
  for (const auto& [name, member] : kServers) {
    const json* server = reader.find(name);
    if (!server || !server->is_object()) {
      reader.fail(name, "an object with \"host\" and \"port\"");
      continue;
    }
    Reader inner(*server, std::string(name) + ": ");
    (gnome.*member).host = inner.text("host");
    (gnome.*member).port = inner.port("port");
    // An inner problem is returned at once only if the outer reader has none; otherwise the
    // earlier outer one is reported after the loop.
    if (!inner.problem().empty() && reader.problem().empty()) {
      return unexpected(kPrefix + inner.problem());
    }
  }
  if (!reader.problem().empty()) return unexpected(kPrefix + reader.problem());
  ProxySnapshot snapshot{gnome};
  // The reader has checked types and port ranges but not the mode's value, so a mode such as "off"
  // is caught here.
  if (auto problem = proxy_snapshot_problem(snapshot); !problem.empty()) {
    return unexpected(kPrefix + problem);
  }
  return snapshot;
}

Expected<ProxySnapshot, std::string> windows_from_json(const json& in) {
  Reader reader(in, "");
  WindowsProxySnapshot windows;
  windows.proxy_enable = reader.optional_dword("proxy_enable");
  windows.proxy_server = reader.optional_text("proxy_server");
  windows.proxy_override = reader.optional_text("proxy_override");
  windows.auto_config_url = reader.optional_text("auto_config_url");
  windows.auto_detect = reader.optional_flag("auto_detect");
  // Every member is optional, so a record with nothing but "system" gives a snapshot with all
  // values absent.
  if (!reader.problem().empty()) return unexpected(kPrefix + reader.problem());
  return ProxySnapshot{windows};
}

}  // namespace

bool is_our_proxy(const ProxySnapshot& snapshot) {
  if (const auto* gnome = std::get_if<GnomeProxySnapshot>(&snapshot.setting)) {
    // Only the mode and the http server count; the other servers, the ignored hosts and the
    // automatic configuration address are not compared.
    return gnome->mode == "manual" && gnome->http.host == kProxyHost &&
           gnome->http.port == kProxyPort;
  }
  const auto& windows = std::get<WindowsProxySnapshot>(snapshot.setting);
  return windows.proxy_enable.value_or(0) != 0 && windows.proxy_server == kProxyServer;
}

std::string proxy_snapshot_problem(const ProxySnapshot& snapshot) {
  if (const auto* gnome = std::get_if<GnomeProxySnapshot>(&snapshot.setting)) {
    return gnome_problem(*gnome);
  }
  return {};
}

json to_json(const ProxySnapshot& snapshot) {
  if (const auto* gnome = std::get_if<GnomeProxySnapshot>(&snapshot.setting)) {
    return gnome_json(*gnome);
  }
  return windows_json(std::get<WindowsProxySnapshot>(snapshot.setting));
}

// The form nlohmann::json finds by argument-dependent lookup, so a snapshot can be assigned
// straight into a json value. The call inside picks the one-argument overload and does not
// recurse.
void to_json(json& out, const ProxySnapshot& snapshot) { out = to_json(snapshot); }

Expected<ProxySnapshot, std::string> proxy_snapshot_from_json(const json& in) {
  if (!in.is_object()) return unexpected(std::string(kPrefix) + "not a JSON object");
  auto system = in.find("system");
  if (system == in.end() || !system->is_string()) {
    return unexpected(std::string(kPrefix) + "\"system\" must be \"gnome\" or \"windows\"");
  }
  // A reference into `in`, so the name is not copied.
  const auto& name = system->get_ref<const std::string&>();
  if (name == "gnome") return gnome_from_json(in);
  if (name == "windows") return windows_from_json(in);
  return unexpected(std::string(kPrefix) + "\"system\" must be \"gnome\" or \"windows\"");
}

}  // namespace tavrisol::platform
