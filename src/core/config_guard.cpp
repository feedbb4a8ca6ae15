/*
 * Turns a configuration text into one the engine may be given, or into a refusal. The text is read
 * twice: once into the document that is rewritten, and once through KeyRecorder, whose finding
 * travels beside the document as its key facts. The guard then works in two stages on that
 * document. All refusals come first, and they settle the spelling of the keys that the later exact
 * lookups depend on; only then are listeners and log settings rewritten in place, each change
 * adding a line to the list. An empty list means the original text is handed on byte for byte.
 */
#include "config_guard.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "request_limits.hpp"

namespace tavrisol {
namespace {

using nlohmann::json;

// The engine's top-level settings (v2ray's and Xray's), the legacy ones included.
constexpr std::array<std::string_view, 19> kTopLevelKeys = {
    "log",       "api",     "dns",      "routing",       "policy",           "inbounds",
    "outbounds", "inbound", "outbound", "inboundDetour", "outboundDetour",   "transport",
    "stats",     "reverse", "fakedns",  "observatory",   "burstObservatory", "metrics",
    "port"};
// An inbound key that only folds to one of these is refused, since the rewriting looks up "listen"
// and "tag" by exact spelling and would miss a "Listen".
constexpr std::array<std::string_view, 8> kInboundKeys = {
    "listen", "port", "protocol", "settings", "streamSettings", "sniffing", "allocate", "tag"};
constexpr std::array<std::string_view, 3> kListenerSectionKeys = {"listen", "tag", "services"};

std::string json_quoted(std::string_view text) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw; the indent of -1 keeps the text on one line.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A value of the document as the change lines and refusals show it: objects with their keys
// in sorted order.
std::string dumped(const EngineConfig& value) {
  // EngineConfig keeps the written order and json sorts its keys, so the round trip does the
  // sorting: {"b":1,"a":2} is shown as {"a":2,"b":1}.
  return dumped(json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// The keys of an object in sorted order, the order in which the guard looks at them (so a
// refusal names the same key whatever order the service wrote them in).
std::vector<std::string> sorted_keys(const EngineConfig& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A JSON pointer's reference token.
std::string pointer_token(std::string_view key) {
  // A "/" separates tokens and "~" starts an escape, so both are replaced: the key a/b~c becomes
  // a~1b~0c.
  std::string token;
  for (char c : key) {
    if (c == '~')
      token += "~0";
    else if (c == '/')
      token += "~1";
    else
      token += c;
  }
  return token;
}

std::string where(const std::string& pointer) {
  return pointer.empty() ? std::string("the top level") : pointer;
}

// Records every key of each object as the engine folds it, and stops the parse at the
// first one that repeats; the parse's value is built separately.
class KeyRecorder {
 public:
  std::optional<std::string> repeated;

  bool null() { return element(); }
  bool boolean(bool) { return element(); }
  bool number_integer(json::number_integer_t) { return element(); }
  bool number_unsigned(json::number_unsigned_t) { return element(); }
  bool number_float(json::number_float_t, const std::string&) { return element(); }
  bool string(std::string&) { return element(); }
  bool binary(json::binary_t&) { return element(); }
  bool start_object(std::size_t) {
    // Counted before the new frame is pushed, so that the index of the enclosing array advances
    // and not that of the object just opened. start_array keeps the same order.
    element();
    frames_.emplace_back().object = true;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    element();
    frames_.emplace_back().object = false;
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool key(std::string& key) {
    // A key is only reported inside an open object, so there is a frame and the last one is that
    // object's.
    Frame& frame = frames_.back();
    std::string folded = engine_key_fold(key);
    // emplace leaves an existing entry alone, so on a repeat it->second still holds the earlier
    // spelling for the message.
    if (auto [it, fresh] = frame.keys.emplace(folded, key); !fresh) {
      repeated =
          json_quoted(key) + " repeats " + json_quoted(it->second) + " in " + where(pointer());
      // Returning false ends the parse, so `repeated` holds the first repeat in document order and
      // is never overwritten.
      return false;
    }
    // Remembered so that objects nested in this member's value can name it in their pointer.
    frame.key = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    // Elements begun so far in an array; the one being read is at next_index - 1.
    std::size_t next_index = 0;
    std::string key;                                      // the member being read, in an object
    std::unordered_map<std::string, std::string> keys{};  // folded -> as written
  };

  // Called for each value, whether scalar, object or array. Only a value directly inside an array
  // moves an index; an object's members are told apart by their key.
  bool element() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().next_index;
    return true;
  }
  // The pointer of the innermost object.
  std::string pointer() const {
    std::string path;
    // The innermost frame is left out, as its own key is not part of its path. For the first
    // inbound the frames are the top object (key "inbounds"), the array (next_index 1) and the
    // inbound itself, which gives "/inbounds/0". An array with a frame inside it has counted at
    // least one element, so the subtraction cannot wrap.
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      path += '/';
      path += frame.object ? pointer_token(frame.key) : std::to_string(frame.next_index - 1);
    }
    return path;
  }

  // The objects and arrays open at this point of the parse, outermost first.
  std::vector<Frame> frames_;
};

// "Invalid config: ..." when a key of `object` reads as one of `known` but is written
// otherwise.
template <std::size_t N>
std::optional<std::string> miswritten_key(const EngineConfig& object,
                                          const std::array<std::string_view, N>& known,
                                          const std::string& pointer) {
  for (const std::string& key : sorted_keys(object)) {
    const std::string folded = engine_key_fold(key);
    for (std::string_view name : known) {
      // Both sides are folded because known names hold capitals themselves: "streamsettings"
      // matches "streamSettings" and is refused, while the exact spelling passes. Unknown keys
      // pass untouched.
      if (key != name && folded == engine_key_fold(name)) {
        return "Invalid config: " + json_quoted(key) +
               (pointer.empty() ? std::string() : " in " + pointer) + " must be written " +
               json_quoted(name);
      }
    }
  }
  return std::nullopt;
}

bool is_unix_socket(std::string_view address) {
  return address.starts_with('/') || address.starts_with('@');
}

// One inbound on loopback (or a Unix socket).
void keep_inbound_local(EngineConfig& inbound, std::vector<std::string>& changes) {
  // A "listen" that is missing or not a string falls through to the rewrite, just as a
  // non-loopback address does.
  auto listen = inbound.find("listen");
  if (listen != inbound.end() && listen->is_string()) {
    const std::string& address = listen->get_ref<const std::string&>();
    // A Unix socket ("/path" or "@abstract") opens no network port.
    if (is_loopback_listen(address) || is_unix_socket(address)) return;
  }
  const auto tag = inbound.find("tag");
  const std::string name = tag != inbound.end() && tag->is_string() ? tag->get<std::string>()
                                                                    : std::string("(untagged)");
  // Taken before the assignment below, which replaces the old value or, when the key is absent,
  // inserts a member and may invalidate the iterators into this object.
  const std::string was = listen == inbound.end() ? std::string("unset") : dumped(*listen);
  inbound["listen"] = "127.0.0.1";
  changes.push_back("Config: inbound " + name + " listened on " + was + ", now on 127.0.0.1 only");
}

bool is_port_text(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "api" or "metrics" of Xray: a "listen" of host:port opens a listener of its own.
void keep_section_local(EngineConfig& section, const char* name,
                        std::vector<std::string>& changes) {
  auto listen = section.find("listen");
  if (listen == section.end()) return;
  std::string port;
  if (listen->is_string()) {
    const std::string& address = listen->get_ref<const std::string&>();
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080".
    const auto colon = address.rfind(':');
    if (colon != std::string::npos && is_port_text(address.substr(colon + 1))) {
      std::string_view host = std::string_view(address).substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      if (is_loopback_listen(host)) return;
      port = address.substr(colon + 1);
    }
  }
  const std::string was = dumped(*listen);
  // Still empty when the value is not a string, has no colon or ends in something other than a
  // port; there is then no port to carry over to loopback.
  if (port.empty()) {
    section.erase("listen");
    changes.push_back(std::string("Config: ") + name + " listener on " + was + " dropped");
  } else {
    *listen = "127.0.0.1:" + port;
    changes.push_back(std::string("Config: ") + name + " listened on " + was +
                      ", now on 127.0.0.1:" + port + " only");
  }
}

bool is_decimal_part(std::string_view part) {
  // Three digits at most also keep the value below 1000, so the sum cannot overflow.
  if (part.empty() || part.size() > 3) return false;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

}  // namespace

std::string engine_key_fold(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded += 's';
      // Skips the second byte of the sequence; the loop's own step covers the first. The
      // three-byte sign below skips two in the same way. Near the end of the key substr gives a
      // shorter piece, which simply does not match.
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded += 'k';
      i += 2;
    } else {
      folded += c;
    }
  }
  return folded;
}

bool is_loopback_listen(std::string_view address) {
  if (address == "localhost" || address == "::1" || address == "[::1]") return true;
  if (address.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::string_view rest = address;
  while (true) {
    const auto dot = rest.find('.');
    if (!is_decimal_part(rest.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

Expected<ParsedEngineConfig, std::string> parse_engine_config(std::string_view config_text) {
  // Size and depth are checked before either parse begins.
  if (!json_within_limits(config_text, kMaxJsonDepth, kMaxEngineConfigBytes)) {
    return unexpected(std::string(kConfigNotObjectText));
  }
  ParsedEngineConfig parsed;
  // With exceptions turned off, malformed text gives a discarded value, which the next check turns
  // into the refusal.
  parsed.document = EngineConfig::parse(config_text, nullptr, false);
  if (parsed.document.is_discarded() || !parsed.document.is_object()) {
    return unexpected(std::string(kConfigNotObjectText));
  }
  // The second pass runs only on text that has already parsed, so its result can be ignored: a
  // stop means a repeated key, and that is read from the recorder.
  KeyRecorder keys;
  (void)json::sax_parse(config_text, &keys);
  parsed.facts.repeated_key = std::move(keys.repeated);
  return parsed;
}

Expected<std::vector<std::string>, std::string> guard_engine_document(EngineConfig& config,
                                                                      const ConfigKeyFacts& facts) {
  if (!config.is_object()) return unexpected(std::string(kConfigNotObjectText));
  if (facts.repeated_key) return unexpected("Invalid config: " + *facts.repeated_key);
  // Compared folded and ahead of the spelling check, so "Reverse" is refused as a section that is
  // not allowed and not merely as a miswritten key.
  for (const auto& [key, value] : config.items()) {
    if (engine_key_fold(key) == "reverse") return unexpected(std::string(kConfigReverseText));
  }
  if (auto refused = miswritten_key(config, kTopLevelKeys, "")) return unexpected(*refused);

  // Every place the engine takes inbounds from, each with its pointer.
  std::vector<std::pair<EngineConfig*, std::string>> inbounds;
  // The pointers collected here stay valid through the rewriting of inbounds, which changes
  // members inside each inbound but adds or removes none in the arrays or at the top level.
  for (const char* key : {"inbounds", "inboundDetour"}) {
    if (auto list = config.find(key); list != config.end() && list->is_array()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        if ((*list)[i].is_object()) {
          inbounds.emplace_back(&(*list)[i], "/" + std::string(key) + "/" + std::to_string(i));
        }
      }
    }
  }
  if (auto legacy = config.find("inbound"); legacy != config.end() && legacy->is_object()) {
    inbounds.emplace_back(&*legacy, "/inbound");
  }
  for (const char* key : {"api", "metrics"}) {
    if (auto section = config.find(key); section != config.end() && section->is_object()) {
      if (auto refused = miswritten_key(*section, kListenerSectionKeys, "/" + std::string(key))) {
        return unexpected(*refused);
      }
    }
  }
  // The last of the refusals: a document that is refused is left as it came.
  for (const auto& [inbound, pointer] : inbounds) {
    if (auto refused = miswritten_key(*inbound, kInboundKeys, pointer)) return unexpected(*refused);
  }

  std::vector<std::string> changes;
  for (const auto& [inbound, pointer] : inbounds) keep_inbound_local(*inbound, changes);
  if (auto api = config.find("api"); api != config.end() && api->is_object()) {
    keep_section_local(*api, "api", changes);
  }
  if (auto metrics = config.find("metrics"); metrics != config.end() && metrics->is_object()) {
    keep_section_local(*metrics, "metrics", changes);
  }
  if (auto log = config.find("log"); log != config.end() && log->is_object()) {
    std::vector<std::string> dropped;
    // The keys of "log" do not go through miswritten_key, so they are matched folded here and
    // "Access" is dropped just as "access" is.
    for (const std::string& key : sorted_keys(*log)) {
      const std::string folded = engine_key_fold(key);
      if (folded == "access" || folded == "error") dropped.push_back(key);
    }
    for (const std::string& key : dropped) {
      log->erase(key);
      changes.push_back("Config: log file setting " + json_quoted(key) + " dropped");
    }
  }
  return changes;
}

Expected<GuardedConfig, std::string> guard_engine_config(std::string_view config_text) {
  auto parsed = parse_engine_config(config_text);
  if (!parsed) return unexpected(parsed.error());
  auto changes = guard_engine_document(parsed->document, parsed->facts);
  if (!changes) return unexpected(changes.error());
  GuardedConfig guarded;
  guarded.changes = std::move(*changes);
  // Asks guarded.changes, because the list has been moved out of `changes` by now.
  guarded.text = engine_config_text(parsed->document, config_text, !guarded.changes.empty());
  return guarded;
}

std::string engine_config_text(const EngineConfig& config, std::string_view original,
                               bool changed) {
  if (!changed) return std::string(original);
  return config.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace tavrisol
