// The engine configuration from the account service, as checked before it is written,
// against a small reader of the document as the engine's Go decoder reads it (a key matches
// a setting whatever its case under Go's folding, the last of repeated keys wins, legacy
// inbound keys count): a configuration the guard lets through opens no listener off
// loopback, names no log file and has no reverse section, whichever key spelling carries
// them; one with a repeated key never gets through; anything else is refused with an
// "Invalid config: " text.
#include <set>

#include <nlohmann/json.hpp>

#include "config_guard.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

// A JSON value with every object member kept, in order, repeats included.
struct GoValue {
  enum class Kind { scalar, string, array, object } kind = Kind::scalar;
  std::string text;
  std::vector<GoValue> items;     // an array's elements, an object's member values
  std::vector<std::string> keys;  // an object's keys, one per value
};

class GoReader {
 public:
  GoValue root;

  bool null() { return add(GoValue{}); }
  bool boolean(bool) { return add(GoValue{}); }
  bool number_integer(nlohmann::json::number_integer_t) { return add(GoValue{}); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return add(GoValue{}); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return add(GoValue{}); }
  bool string(std::string& text) { return add(GoValue{GoValue::Kind::string, text, {}, {}}); }
  bool binary(nlohmann::json::binary_t&) { return add(GoValue{}); }
  bool start_object(std::size_t) { return open(GoValue::Kind::object); }
  bool start_array(std::size_t) { return open(GoValue::Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key) {
    open_.back()->keys.push_back(key);
    open_.back()->items.emplace_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  GoValue* slot() {
    if (open_.empty()) return &root;
    GoValue* parent = open_.back();
    if (parent->kind == GoValue::Kind::array) return &parent->items.emplace_back();
    return &parent->items.back();
  }
  bool add(GoValue value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(GoValue::Kind kind) {
    GoValue* value = slot();
    value->kind = kind;
    open_.push_back(value);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::vector<GoValue*> open_;
};

// The code points of UTF-8 text as Go's EqualFold compares them for ASCII names: ASCII
// letters in lower case, U+017F as 's', U+212A as 'k'.
std::vector<std::uint32_t> go_folded(std::string_view text) {
  std::vector<std::uint32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t point = b;
    std::size_t length = 1;
    if (b >= 0xF0) {
      length = 4, point = b & 0x07;
    } else if (b >= 0xE0) {
      length = 3, point = b & 0x0F;
    } else if (b >= 0xC0) {
      length = 2, point = b & 0x1F;
    }
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    if (point >= 'A' && point <= 'Z') point += 'a' - 'A';
    if (point == 0x17F) point = 's';
    if (point == 0x212A) point = 'k';
    points.push_back(point);
  }
  return points;
}

bool go_matches(std::string_view key, std::string_view name) {
  return go_folded(key) == go_folded(name);
}

// The member the engine's setting `name` is read from: the last that matches.
const GoValue* setting(const GoValue& object, std::string_view name) {
  const GoValue* found = nullptr;
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    if (go_matches(object.keys[i], name)) found = &object.items[i];
  }
  return found;
}

bool has_repeated_key(const GoValue& value) {
  std::set<std::vector<std::uint32_t>> seen;
  for (const auto& key : value.keys) {
    if (!seen.insert(go_folded(key)).second) return true;
  }
  for (const auto& item : value.items) {
    if (has_repeated_key(item)) return true;
  }
  return false;
}

// 127.0.0.0/8 in four decimal parts, "::1" or "localhost".
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  int parts = 0, first = -1;
  while (parts < 4) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (first < 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127 && host.find('.') == std::string_view::npos;
}

// An inbound's "listen": absent or not a text, the engine listens on every interface.
bool inbound_local(const GoValue& inbound) {
  const GoValue* listen = setting(inbound, "listen");
  if (!listen || listen->kind != GoValue::Kind::string) return false;
  const std::string& address = listen->text;
  if (address.starts_with('/') || address.starts_with('@')) return true;
  if (address == "[::1]") return true;
  return loopback_host(address);
}

// "api.listen" / "metrics.listen": absent, or loopback host:port.
bool section_local(const GoValue& section) {
  const GoValue* listen = setting(section, "listen");
  if (!listen) return true;
  if (listen->kind != GoValue::Kind::string) return false;
  const std::string_view address = listen->text;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return loopback_host(host);
}

std::optional<GoValue> go_read(std::string_view text) {
  GoReader reader;
  if (!nlohmann::json::sax_parse(text, &reader)) return std::nullopt;
  return std::move(reader.root);
}

void check_as_the_engine_reads(const GoValue& config) {
  FUZZ_CHECK(config.kind == GoValue::Kind::object);
  FUZZ_CHECK(!has_repeated_key(config));
  FUZZ_CHECK(!setting(config, "reverse"));
  for (const char* list : {"inbounds", "inboundDetour"}) {
    if (const GoValue* inbounds = setting(config, list);
        inbounds && inbounds->kind == GoValue::Kind::array) {
      for (const auto& inbound : inbounds->items) {
        if (inbound.kind == GoValue::Kind::object) FUZZ_CHECK(inbound_local(inbound));
      }
    }
  }
  if (const GoValue* inbound = setting(config, "inbound");
      inbound && inbound->kind == GoValue::Kind::object) {
    FUZZ_CHECK(inbound_local(*inbound));
  }
  for (const char* name : {"api", "metrics"}) {
    if (const GoValue* section = setting(config, name);
        section && section->kind == GoValue::Kind::object) {
      FUZZ_CHECK(section_local(*section));
    }
  }
  if (const GoValue* log = setting(config, "log"); log && log->kind == GoValue::Kind::object) {
    FUZZ_CHECK(!setting(*log, "access") && !setting(*log, "error"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavrisol::fuzz::as_text(data, size);
  const auto guarded = tavrisol::guard_engine_config(text);
  if (!guarded) {
    FUZZ_CHECK(guarded.error().starts_with("Invalid config: "));
    return 0;
  }
  const auto input = go_read(text);
  FUZZ_CHECK(input && input->kind == GoValue::Kind::object);
  // A key the engine would read twice never gets through, even where the guard looks no
  // further.
  FUZZ_CHECK(!has_repeated_key(*input));
  if (guarded->changes.empty()) FUZZ_CHECK(guarded->text == text);
  const auto output = go_read(guarded->text);
  FUZZ_CHECK(output);
  check_as_the_engine_reads(*output);
  return 0;
}
