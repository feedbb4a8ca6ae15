// The engine configuration as it is written to disk. It comes from the account service
// and is not trusted: a local inbound that listened on every interface would give the
// local network an open proxy, a log file path would let the configuration write files
// anywhere the user can, and a reverse bridge would let the server reach the machine's
// loopback and network through the tunnel.
//
// The engine reads the document with Go's encoding/json: a key matches a setting whatever
// its case (and Go's folding makes U+017F match "s" and U+212A match "k"), a key given
// twice is read twice (the later wins), and the legacy keys "inbound" and "inboundDetour"
// open listeners as "inbounds" does. So the guard refuses what it would read differently
// from the engine: a key repeated within one object (matched as the engine matches keys),
// and a known key written in another case. It then holds the loopback rule for every
// listener the engine can open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"

namespace tavrisol {

inline constexpr char kConfigNotObjectText[] =
    "Invalid config: the configuration must be a JSON object";
inline constexpr char kConfigReverseText[] =
    "Invalid config: \"reverse\" (bridges and portals) is not allowed";

// What the parse saw that the parsed value cannot show (nlohmann::json keeps one of two
// equal keys).
struct ConfigKeyFacts {
  // The first key that repeats an earlier key of the same object, matched as the engine
  // matches keys: the refusal's detail, such as `"Listen" repeats "listen" in /inbounds/0`.
  std::optional<std::string> repeated_key;
};

// The parsed configuration, its members in the order the service wrote them: the connect
// parses the service's text once into this value, the guard and the client's additions
// rewrite it, the server address and the engine's endpoints are read from it, and the text
// the engine is given is written from it.
using EngineConfig = nlohmann::ordered_json;

struct ParsedEngineConfig {
  EngineConfig document;  // a JSON object
  ConfigKeyFacts facts;
};

// Parses a configuration for the guard: within the request limits, a JSON object, with the
// facts about its keys. Fails with kConfigNotObjectText.
Expected<ParsedEngineConfig, std::string> parse_engine_config(std::string_view config_text);

// The guard over a parsed configuration: refuses it ("Invalid config: ..." texts) when a
// key repeats (from `facts`), when a known key is written in another case, or when it has
// a "reverse" section; otherwise rewrites `config` in place and gives one line per change,
// for the progress lines:
// - every inbound ("inbounds", the legacy "inbound" and "inboundDetour") listens on
//   loopback: an absent "listen" (the engine's default is every interface) or one that is
//   not a loopback address becomes "127.0.0.1"; a Unix socket path stays;
// - "api.listen" and "metrics.listen" (host:port): a host that is not loopback becomes
//   127.0.0.1 with the same port, a value without a port is removed;
// - "log" loses every key that reads as "access" or "error" (the engine then logs to its
//   standard streams).
Expected<std::vector<std::string>, std::string> guard_engine_document(EngineConfig& config,
                                                                      const ConfigKeyFacts& facts);

// The text the engine is given for a configuration: `original` when nothing was changed,
// else the document written out.
std::string engine_config_text(const EngineConfig& config, std::string_view original, bool changed);

struct GuardedConfig {
  // The text to write: the configuration unchanged when nothing had to change, else the
  // changed configuration.
  std::string text;
  // One line per change, for the progress lines.
  std::vector<std::string> changes;
};

// The guard over a configuration text: parse_engine_config, then guard_engine_document
// (the fuzz target and the table tests use this form).
Expected<GuardedConfig, std::string> guard_engine_config(std::string_view config_text);

// True for "localhost", 127.0.0.0/8 written as four decimal parts, and "::1".
bool is_loopback_listen(std::string_view address);

// A key as the engine compares it with a setting's name: ASCII letters in lower case,
// U+017F as "s" and U+212A as "k"; other bytes as they are.
std::string engine_key_fold(std::string_view key);

}  // namespace tavrisol
