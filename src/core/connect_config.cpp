/*
 * Edits a parsed engine configuration in place and returns text lines that tell what was changed
 * or why something was left out. apply_connect_choices is the entry: it pins the server address
 * first, then adds the direct routes unless the adapter is in use. The small helpers at the top
 * answer a missing key or a wrong type with null or empty text, so the editing functions can look
 * before they write.
 */
#include "connect_config.hpp"

#include <algorithm>
#include <set>

namespace tavrisol {

namespace {

using Json = EngineConfig;

// The member `name` of an object, or null when it is absent or `value` is no object.
const Json* member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  // The pointer leads into `value` itself, so it must not be used after an edit that moves or
  // removes the entry.
  return found == value.end() ? nullptr : &*found;
}

std::string text_member(const Json& value, const char* name) {
  const Json* found = member(value, name);
  // A missing member, a number and an empty text all come back as empty text, which the callers
  // read as "not set".
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Every name a routing rule's "outboundTag" may mean: the outbounds' and the API's and
// metrics sections'.
std::set<std::string> outbound_names(const Json& config) {
  std::set<std::string> names;
  if (const Json* outbounds = member(config, "outbounds"); outbounds && outbounds->is_array()) {
    for (const Json& outbound : *outbounds) {
      if (std::string tag = text_member(outbound, "tag"); !tag.empty()) names.insert(tag);
    }
  }
  for (const char* section : {"api", "metrics"}) {
    if (const Json* found = member(config, section)) {
      if (std::string tag = text_member(*found, "tag"); !tag.empty()) names.insert(tag);
    }
  }
  return names;
}

// The prefixes that balancers and observatories choose outbounds by: an outbound whose
// name starts with one is taken in.
std::vector<std::string> selector_prefixes(const Json& config) {
  std::vector<std::string> prefixes;
  const auto add_all = [&](const Json* list) {
    if (!list || !list->is_array()) return;
    for (const Json& prefix : *list) {
      if (prefix.is_string()) prefixes.push_back(prefix.get<std::string>());
    }
  };
  if (const Json* routing = member(config, "routing")) {
    if (const Json* balancers = member(*routing, "balancers"); balancers && balancers->is_array()) {
      for (const Json& balancer : *balancers) add_all(member(balancer, "selector"));
    }
  }
  for (const char* section : {"observatory", "burstObservatory"}) {
    if (const Json* found = member(config, section)) add_all(member(*found, "subjectSelector"));
  }
  return prefixes;
}

// A freedom outbound with a name that sends where it is asked, not elsewhere.
bool is_plain_direct(const Json& outbound) {
  // The name is required because routing rules point to an outbound by its tag.
  if (text_member(outbound, "protocol") != "freedom" || text_member(outbound, "tag").empty()) {
    return false;
  }
  // For proxySettings, redirect and dialerProxy the presence of the key decides, not its value;
  // the search then goes on to the next outbound.
  if (member(outbound, "proxySettings")) return false;
  if (const Json* settings = member(outbound, "settings");
      settings && member(*settings, "redirect")) {
    return false;
  }
  if (const Json* stream = member(outbound, "streamSettings")) {
    if (const Json* sockopt = member(*stream, "sockopt");
        sockopt && member(*sockopt, "dialerProxy")) {
      return false;
    }
  }
  return true;
}

// Where the client's rules go: after the leading rules to the API or metrics section.
std::size_t first_service_rule(const Json& config, const Json& rules) {
  std::set<std::string> sections;
  for (const char* section : {"api", "metrics"}) {
    if (const Json* found = member(config, section)) {
      if (std::string tag = text_member(*found, "tag"); !tag.empty()) sections.insert(tag);
    }
  }
  // Counts leading rules only. With the tags "api" and "metrics" and rules that lead to api,
  // metrics, block and api, the result is 2, and the last api rule stays behind the inserted ones.
  // A rule without an outboundTag gives empty text, which is not in the set, so it ends the count.
  std::size_t at = 0;
  while (at < rules.size() && sections.count(text_member(rules[at], "outboundTag"))) ++at;
  return at;
}

}  // namespace

std::vector<std::string> add_direct_routes(EngineConfig& config, const EngineDataInfo& data) {
  std::vector<std::string> changes;
  constexpr char kPrefix[] = "Config: Russian sites direct: ";
  if (!config.is_object()) return changes;
  if (const Json* routing = member(config, "routing")) {
    const Json* rules = member(*routing, "rules");
    // The checks that can refuse come before the first write, so a refusal leaves the
    // configuration as it was. A routing value that is no object makes member() return null for
    // the rules, hence the separate is_object test.
    if (!routing->is_object() || (rules && !rules->is_array())) {
      changes.push_back(std::string(kPrefix) + "the routing section cannot take rules, left out");
      return changes;
    }
  }
  const Json* outbounds = member(config, "outbounds");
  if (outbounds && !outbounds->is_array()) {
    changes.push_back(std::string(kPrefix) + "the outbounds are not a list, left out");
    return changes;
  }

  // The direct outbound: the configuration's own, or one of ours.
  std::string direct;
  if (outbounds) {
    const auto found = std::find_if(outbounds->begin(), outbounds->end(), is_plain_direct);
    if (found != outbounds->end()) direct = text_member(*found, "tag");
  }
  if (direct.empty()) {
    const std::set<std::string> taken = outbound_names(config);
    direct = std::string(kDirectOutboundTag);
    // The suffix starts at 2: when "tavrisol-direct" is taken, "tavrisol-direct-2" is tried, then
    // "tavrisol-direct-3". The API and metrics tags count as taken too, since rules name them in
    // the same way.
    for (int n = 2; taken.count(direct); ++n) {
      direct = std::string(kDirectOutboundTag) + "-" + std::to_string(n);
    }
    for (const std::string& prefix : selector_prefixes(config)) {
      // rfind from position 0 looks at the start of the name alone, so the prefix "tav" matches
      // "tavrisol-direct" and "direct" does not. An outbound the configuration already had skips
      // this test, because no selector gains a member by its use.
      if (direct.rfind(prefix, 0) == 0) {
        changes.push_back(std::string(kPrefix) + "a balancer's selector " + prefix +
                          " would take in a direct outbound, left out");
        return changes;
      }
    }
    Json& list = config["outbounds"];
    if (!list.is_array()) list = Json::array();
    list.push_back(Json{{"tag", direct}, {"protocol", "freedom"}, {"settings", Json::object()}});
    changes.push_back(std::string(kPrefix) + "outbound " + direct + " added");
  }

  Json addresses = Json::array();
  std::string named;
  if (data.private_geoip) {
    addresses.push_back("geoip:private");
    named = "geoip:private";
  } else {
    for (std::string_view range : kPrivateRanges) addresses.push_back(range);
    named = "the private ranges";
  }
  if (data.ru_geoip) {
    addresses.push_back("geoip:ru");
    named += ", geoip:ru";
  }
  // Addresses and domains go into two rules because the conditions within one rule must all hold;
  // joined, a connection would have to match both lists.
  Json added =
      Json::array({Json{{"type", "field"}, {"ip", std::move(addresses)}, {"outboundTag", direct}}});
  if (data.ru_geosite) {
    added.push_back(Json{{"type", "field"},
                         {"domain", Json::array({"geosite:category-ru"})},
                         {"outboundTag", direct}});
    named += ", geosite:category-ru";
  }

  // By now routing and its rules are either absent or of the right type, so the replacements below
  // fill new null entries and discard nothing of the service's.
  Json& routing = config["routing"];
  if (!routing.is_object()) routing = Json::object();
  Json& rules = routing["rules"];
  if (!rules.is_array()) rules = Json::array();
  const auto at = static_cast<std::ptrdiff_t>(first_service_rule(config, rules));
  rules.insert(rules.begin() + at, added.begin(), added.end());
  changes.push_back(std::string(kPrefix) + named + " to " + direct);
  // The missing entry is reported but refuses nothing: the rule for the private ranges is already
  // in place.
  if (!data.ru_geoip) changes.push_back(std::string(kPrefix) + "geoip.dat has no \"ru\" entry");
  return changes;
}

std::vector<std::string> pin_server_address(EngineConfig& config, std::string_view host,
                                            std::string_view address) {
  std::vector<std::string> changes;
  // contains() is asked first because the non-const operator[] would add an "outbounds" entry to a
  // configuration that has none.
  Json* outbounds =
      config.is_object() && config.contains("outbounds") ? &config["outbounds"] : nullptr;
  // An empty name has to stop here: it would equal the empty text that text_member gives for a
  // server entry without an address.
  if (host.empty() || host == address || !outbounds || !outbounds->is_array()) return changes;
  const std::string name(host);

  for (Json& outbound : *outbounds) {
    if (!outbound.is_object() || !outbound.contains("settings") ||
        !outbound["settings"].is_object()) {
      continue;
    }
    bool pinned = false;
    // Both lists are searched and several entries may match; each match is rewritten, but the
    // outbound gets one change line for them.
    for (const char* list : {"vnext", "servers"}) {
      Json& settings = outbound["settings"];
      if (!settings.contains(list) || !settings[list].is_array()) continue;
      for (Json& server : settings[list]) {
        if (server.is_object() && text_member(server, "address") == name) {
          server["address"] = std::string(address);
          pinned = true;
        }
      }
    }
    if (!pinned) continue;
    std::string where = text_member(outbound, "tag");
    changes.push_back("Config: server " + name + " given to the engine as " + std::string(address) +
                      (where.empty() ? std::string() : " in outbound " + where));

    if (!outbound.contains("streamSettings") || !outbound["streamSettings"].is_object()) continue;
    Json& stream = outbound["streamSettings"];
    // Sets `key` of the stream's `section` to the name, when the service set none.
    const auto keep = [&](const char* section, const char* key) {
      Json& settings = stream[section];
      if (!settings.is_object()) settings = Json::object();
      const Json* value = member(settings, key);
      // An empty text or an empty list counts as not set and is replaced by the name; a filled one
      // stays as the service wrote it.
      if (value && !(value->is_string() && value->get<std::string>().empty()) &&
          !(value->is_array() && value->empty())) {
        return;
      }
      settings[key] = name;
      changes.push_back("Config: " + std::string(section) + "." + key + " set to " + name);
    };
    const std::string security = text_member(stream, "security");
    if (security == "tls") keep("tlsSettings", "serverName");
    if (security == "xtls") keep("xtlsSettings", "serverName");
    if (security == "reality") keep("realitySettings", "serverName");

    const std::string network = text_member(stream, "network");
    if (network == "ws") {
      Json& ws = stream["wsSettings"];
      if (!ws.is_object()) ws = Json::object();
      bool has_host = !text_member(ws, "host").empty();
      if (const Json* headers = member(ws, "headers"); headers && headers->is_object()) {
        for (const auto& [key, value] : headers->items()) {
          if (engine_key_fold(key) == "host" && value.is_string() &&
              !value.get<std::string>().empty()) {
            has_host = true;
          }
        }
      }
      if (!has_host) {
        // The header form is the one every engine version reads.
        Json& headers = ws["headers"];
        if (!headers.is_object()) headers = Json::object();
        headers["Host"] = name;
        changes.push_back("Config: wsSettings.headers.Host set to " + name);
      }
    } else if (network == "httpupgrade") {
      keep("httpupgradeSettings", "host");
    } else if (network == "xhttp" || network == "splithttp") {
      // The section follows the name the service used for the network, so "splithttp" is completed
      // in splithttpSettings and not in a new xhttpSettings.
      keep(network == "xhttp" ? "xhttpSettings" : "splithttpSettings", "host");
    } else if (network == "grpc" || network == "gun") {
      keep("grpcSettings", "authority");
    }
  }
  return changes;
}

std::vector<std::string> apply_connect_choices(EngineConfig& config,
                                               const ConnectConfigChoices& choices) {
  std::vector<std::string> changes;
  // Pinning does not depend on the direct-route choice: with the adapter in use the server is
  // still pinned and only the routes are left out.
  if (choices.pin) changes = pin_server_address(config, choices.pin->host, choices.pin->address);
  if (choices.russia_direct && choices.through_adapter) {
    changes.push_back(
        "Config: Russian sites direct: left out, the adapter's routes would take the direct "
        "connections back into the tunnel");
  } else if (choices.russia_direct) {
    auto direct = add_direct_routes(config, choices.data);
    changes.insert(changes.end(), direct.begin(), direct.end());
  }
  return changes;
}

}  // namespace tavrisol
