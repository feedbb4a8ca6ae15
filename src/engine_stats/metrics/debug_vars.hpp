// What Xray's metrics listener answers to GET /debug/vars, taken apart: the HTTP/1.1 answer
// around the document, and the document's "stats" member, laid out as
//   {"stats": {"inbound": {TAG: {"uplink": N, "downlink": N}}, "outbound": {...}, "user": {...}}}
// with cumulative counts that the engine never resets (the other members, such as memstats,
// are not read). Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_stats/engine_stats_reader.hpp"
#include "platform/expected.hpp"

namespace tavrisol::engine_stats {

// The most a metrics answer may take, head and body (an engine with many tags and its Go
// runtime statistics answers with a few tens of kilobytes).
inline constexpr std::size_t kMaxDebugVarsAnswer = 1024 * 1024;

// The body of the HTTP answer `received` so far: the body once it is complete (by its
// Content-Length, its chunked coding's last chunk, or else the end of the connection, which
// `ended` tells), nothing while more is to come, or why it is no usable answer (a status
// other than 200, a malformed head or coding, an answer cut short).
Expected<std::optional<std::string>, std::string> http_answer_body(std::string_view received,
                                                                   bool ended);

// Every counter of the document's "stats" member, named as the StatsService names it:
// stats.inbound.TAG.uplink is "inbound>>>TAG>>>traffic>>>uplink". A document without "stats"
// has no counters; one that is not a JSON object, or whose "stats" is not an object, is an
// error. Values that are not whole numbers are left out.
Expected<std::vector<StatCounter>, std::string> parse_debug_vars(std::string_view document);

}  // namespace tavrisol::engine_stats
