/*
 * Rewrites the parsed engine configuration so that the engine counts traffic per inbound, and
 * turns the counters it reports into totals and speeds. Both add functions first collect the
 * inbounds that serve the API or metrics, then let count_inbounds name the unnamed ones and list
 * the rest. engine_counters matches counter names against that list, so the list must come from
 * the configuration the engine is running. Its sum goes to apply_engine_reading, which compares it
 * with the previous reading.
 */
#include "engine_stats_config.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace tavrisol {

namespace {

using Json = EngineConfig;

// Strips spaces only, not tabs. The result is a view into the caller's text, empty when the text
// is all spaces.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool port_value_names(const Json& value, std::uint16_t port) {
  // Compared at 64 bits without narrowing, so 65616 does not pass for port 80.
  if (value.is_number_integer()) return value.get<std::int64_t>() == port;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma the count is npos and the piece is the whole rest, so the last piece needs
    // no special case. For "1000-2000, 3000" the pieces are "1000-2000" and "3000".
    const std::string_view piece = trimmed(rest.substr(0, comma));
    const auto dash = piece.find('-');
    if (dash == std::string_view::npos) {
      // A piece that does not parse gives an empty optional, which equals no port; the search goes
      // on with the next piece.
      if (parse_port_number(piece) == port) return true;
    } else {
      const auto low = parse_port_number(trimmed(piece.substr(0, dash)));
      const auto high = parse_port_number(trimmed(piece.substr(dash + 1)));
      // Both ends belong to the range. A reversed one such as "2000-1000" matches nothing.
      if (low && high && *low <= port && port <= *high) return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// The tags already used by the elements of an array member.
std::set<std::string> tags_of(const Json& config, const char* member) {
  std::set<std::string> tags;
  const auto found = config.find(member);
  if (found == config.end() || !found->is_array()) return tags;
  for (const auto& element : *found) {
    if (!element.is_object()) continue;
    const auto tag = element.find("tag");
    if (tag != element.end() && tag->is_string()) tags.insert(tag->get<std::string>());
  }
  return tags;
}

// `base`, or `base` with "-2", "-3", ... appended, whichever is not taken yet.
std::string unused_name(std::string_view base, const std::set<std::string>& taken) {
  std::string name(base);
  for (int n = 2; taken.count(name); ++n) name = std::string(base) + "-" + std::to_string(n);
  return name;
}

// A missing member is created as null by the index, so a missing one and one of the wrong type
// both end as an empty object; the wrong value is lost. Use the reference before adding further
// members to `parent`, since an ordered nlohmann object keeps its members in a vector and may move
// them when it grows.
Json& object_member(Json& parent, const char* name) {
  Json& member = parent[name];
  if (!member.is_object()) member = Json::object();
  return member;
}

Json& array_member(Json& parent, const char* name) {
  Json& member = parent[name];
  if (!member.is_array()) member = Json::array();
  return member;
}

// The inbound tags that a routing rule sends to the outbound `api_tag`.
std::set<std::string> inbounds_routed_to(const Json& config, const std::string& api_tag) {
  std::set<std::string> routed;
  const auto routing = config.find("routing");
  if (routing == config.end() || !routing->is_object()) return routed;
  const auto rules = routing->find("rules");
  if (rules == routing->end() || !rules->is_array()) return routed;
  for (const auto& rule : *rules) {
    if (!rule.is_object()) continue;
    const auto outbound = rule.find("outboundTag");
    // Compares a JSON value with text, so an "outboundTag" that is not text is simply unequal and
    // the rule is passed over.
    if (outbound == rule.end() || *outbound != api_tag) continue;
    const auto inbound = rule.find("inboundTag");
    if (inbound == rule.end()) continue;
    // "inboundTag" may be one text or a list of them. A rule without it names no inbound and adds
    // nothing.
    if (inbound->is_string()) routed.insert(inbound->get<std::string>());
    if (inbound->is_array()) {
      for (const auto& tag : *inbound) {
        if (tag.is_string()) routed.insert(tag.get<std::string>());
      }
    }
  }
  return routed;
}

// The room left above `a` is tested before adding, because the sum itself would wrap: the maximum
// less 1, plus 5, gives the maximum and not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::optional<std::uint32_t> parse_port_number(std::string_view text) {
  // Five digits at most also keep the value far below the 32-bit limit. Leading zeros count as
  // digits: "00080" gives 80, "000080" gives nothing.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

bool config_uses_port(const EngineConfig& config, std::uint16_t port) {
  if (!config.is_object()) return false;
  const auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return false;
  return std::any_of(inbounds->begin(), inbounds->end(), [port](const Json& inbound) {
    if (!inbound.is_object()) return false;
    const auto value = inbound.find("port");
    return value != inbound.end() && port_value_names(*value, port);
  });
}

namespace {

// The tag of the configuration's own "api" or "metrics" section; empty when it has none.
std::string section_tag(const Json& config, const char* member) {
  const auto section = config.find(member);
  if (section == config.end() || !section->is_object()) return "";
  const auto tag = section->find("tag");
  // A tag that is not text gives the same empty result as no tag, so callers treat the section as
  // unnamed.
  return tag != section->end() && tag->is_string() ? tag->get<std::string>() : "";
}

// Counting on for the inbounds ("stats" and "policy.system"), and a name for every inbound
// without one, avoiding `inbound_tags` (which takes the new names). The counted tags are all
// but `service_inbounds`.
std::vector<std::string> count_inbounds(Json& config, const std::set<std::string>& service_inbounds,
                                        std::set<std::string>& inbound_tags) {
  if (!config["stats"].is_object()) config["stats"] = Json::object();
  Json& system = object_member(object_member(config, "policy"), "system");
  system["statsInboundUplink"] = true;
  system["statsInboundDownlink"] = true;

  std::vector<std::string> counted;
  int unnamed = 0;
  // Callers must have checked has_inbounds, as indexing would otherwise create the member. The
  // loop changes elements in place but does not grow the array.
  for (Json& inbound : config["inbounds"]) {
    if (!inbound.is_object()) continue;
    // A tag that is missing, not text or empty counts as no name. If "tavrisol-in-1" is already
    // taken, the first unnamed inbound becomes "tavrisol-in-2" and the next "tavrisol-in-3".
    if (!inbound.contains("tag") || !inbound["tag"].is_string() ||
        inbound["tag"].get<std::string>().empty()) {
      std::string tag;
      do {
        tag = std::string(kCountedInboundTag) + "-" + std::to_string(++unnamed);
      } while (inbound_tags.count(tag));
      inbound["tag"] = tag;
      inbound_tags.insert(tag);
    }
    std::string tag = inbound["tag"].get<std::string>();
    // Inbounds sharing a tag put it in the list twice. engine_counters only asks whether a tag is
    // in the list, so nothing is added double.
    if (!service_inbounds.count(tag)) counted.push_back(std::move(tag));
  }
  return counted;
}

// True when the configuration is an object with an array of inbounds.
bool has_inbounds(const Json& config) {
  if (!config.is_object()) return false;
  const auto inbounds = config.find("inbounds");
  return inbounds != config.end() && inbounds->is_array();
}

}  // namespace

std::optional<std::vector<std::string>> add_engine_stats(EngineConfig& config,
                                                         std::uint16_t api_port) {
  // Tested before the first change, which is what leaves a refused configuration untouched.
  if (!has_inbounds(config)) return std::nullopt;

  // The API: an existing one keeps its name; StatsService is added to its services.
  Json& api = object_member(config, "api");
  // Routing rules reach the API through "outboundTag", so a new name must differ from the
  // outbounds' tags.
  if (!api.contains("tag") || !api["tag"].is_string() || api["tag"].get<std::string>().empty()) {
    api["tag"] = unused_name(kEngineApiTag, tags_of(config, "outbounds"));
  }
  // A copy, because the members added to `config` further down may move what `api` refers to.
  const std::string api_tag = api["tag"].get<std::string>();
  Json& services = array_member(api, "services");
  if (std::find(services.begin(), services.end(), "StatsService") == services.end()) {
    services.push_back("StatsService");
  }

  // Every local inbound gets a name to be counted under; an API inbound of the
  // configuration's own is not the connection's traffic.
  std::set<std::string> service_inbounds = inbounds_routed_to(config, api_tag);
  if (const std::string metrics_tag = section_tag(config, "metrics"); !metrics_tag.empty()) {
    service_inbounds.merge(inbounds_routed_to(config, metrics_tag));
  }
  std::set<std::string> inbound_tags = tags_of(config, "inbounds");
  // Checked against inbound tags, while the API's own name is checked against outbound tags. Both
  // may therefore be "tavrisol-api" without a clash.
  const std::string api_inbound_tag = unused_name(kEngineApiTag, inbound_tags);
  inbound_tags.insert(api_inbound_tag);
  std::vector<std::string> counted_tags = count_inbounds(config, service_inbounds, inbound_tags);
  // Added after count_inbounds has made its list, so the statistics queries themselves stay out of
  // the connection's traffic.
  config["inbounds"].push_back(Json{{"tag", api_inbound_tag},
                                    {"listen", "127.0.0.1"},
                                    {"port", api_port},
                                    {"protocol", "dokodemo-door"},
                                    {"settings", {{"address", "127.0.0.1"}}}});

  Json& rules = array_member(object_member(config, "routing"), "rules");
  // The engine takes the first rule that matches. Behind a broader rule, the queries could be sent
  // to another outbound and never reach the API.
  rules.insert(rules.begin(), Json{{"type", "field"},
                                   {"inboundTag", Json::array({api_inbound_tag})},
                                   {"outboundTag", api_tag}});

  return counted_tags;
}

std::optional<std::vector<std::string>> add_engine_metrics(EngineConfig& config,
                                                           std::uint16_t metrics_port) {
  if (!has_inbounds(config)) return std::nullopt;

  // Inbounds that reach the configuration's own API or metrics are not the connection's.
  std::set<std::string> service_inbounds;
  // Done before the metrics section is given a name below, so only tags the configuration brought
  // itself are looked up.
  for (const char* section : {"api", "metrics"}) {
    if (const std::string tag = section_tag(config, section); !tag.empty()) {
      service_inbounds.merge(inbounds_routed_to(config, tag));
    }
  }
  Json& metrics = object_member(config, "metrics");
  // object_member has already turned a missing or malformed section into an empty object, so those
  // cases get a name here as well.
  if (section_tag(config, "metrics").empty()) {
    metrics["tag"] = unused_name(kEngineMetricsTag, tags_of(config, "outbounds"));
  }
  metrics["listen"] = "127.0.0.1:" + std::to_string(metrics_port);

  // No tag is reserved here, unlike in add_engine_stats: the metrics listener is a setting of its
  // section and not an inbound.
  std::set<std::string> inbound_tags = tags_of(config, "inbounds");
  return count_inbounds(config, service_inbounds, inbound_tags);
}

// Names have the form "inbound>>>TAG>>>traffic>>>uplink". With "socks" among the counted tags,
// "inbound>>>socks>>>traffic>>>uplink" of value 300 adds 300 to `sent`.
std::optional<AdapterCounters> engine_counters(const std::vector<engine_stats::StatCounter>& answer,
                                               const std::vector<std::string>& counted_tags) {
  constexpr std::string_view kPrefix = "inbound>>>";
  constexpr std::string_view kReceived = ">>>traffic>>>downlink";
  constexpr std::string_view kSent = ">>>traffic>>>uplink";
  AdapterCounters sum;
  bool counted = false;
  for (const auto& counter : answer) {
    std::string_view name = counter.name;
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    name.remove_prefix(kPrefix.size());
    std::uint64_t* into = nullptr;
    // The ending is cut from the back, so a tag that contains ">>>" itself stays whole.
    if (name.ends_with(kReceived)) {
      name.remove_suffix(kReceived.size());
      into = &sum.received;
    } else if (name.ends_with(kSent)) {
      name.remove_suffix(kSent.size());
      into = &sum.sent;
    } else {
      continue;
    }
    if (std::find(counted_tags.begin(), counted_tags.end(), name) == counted_tags.end()) continue;
    // Set before the value is looked at: a counter at 0 still shows that the engine counts, and
    // the result is then zeros instead of nothing.
    counted = true;
    // A negative value would become a huge number in the cast, so it adds nothing.
    if (counter.value > 0) *into = saturating_add(*into, static_cast<std::uint64_t>(counter.value));
  }
  if (!counted) return std::nullopt;
  return sum;
}

void apply_engine_reading(TrafficStats& stats, std::optional<AdapterCounters>& baseline,
                          const AdapterCounters& reading) {
  // The difference is not divided by the time between readings, so it is a speed per second only
  // when readings come a second apart. From 1000 to 1500 gives 500; a fall to 200 gives 0, and the
  // next difference is taken from 200.
  if (baseline) {
    stats.download_speed =
        reading.received > baseline->received ? reading.received - baseline->received : 0;
    stats.upload_speed = reading.sent > baseline->sent ? reading.sent - baseline->sent : 0;
  } else {
    stats.download_speed = 0;
    stats.upload_speed = 0;
  }
  stats.download_total = reading.received;
  stats.upload_total = reading.sent;
  baseline = reading;
}

}  // namespace tavrisol
