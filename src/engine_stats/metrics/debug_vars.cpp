/*
 * Takes an HTTP answer apart and turns its JSON document into named counters. http_answer_body()
 * is handed everything received so far and parses it from the start on each call, so no state is
 * kept between calls. It checks the status line and the headers, then finds the end of the body by
 * the chunked coding, the Content-Length or the close of the connection. Its result has three
 * forms: a body, an empty optional for more to come, or an error. A complete body then goes to
 * parse_debug_vars(), which skips entries of an unexpected shape below "stats" instead of failing.
 */
#include "engine_stats/metrics/debug_vars.hpp"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace tavrisol::engine_stats {

namespace {

using Body = Expected<std::optional<std::string>, std::string>;

constexpr std::string_view kCrlf = "\r\n";

// A success holding an empty optional, which callers must tell apart from a body that is complete
// but empty.
Body more() { return std::optional<std::string>(); }

Body failed(std::string_view why) { return unexpected("engine statistics: " + std::string(why)); }

// ASCII letters only, so the result does not depend on the process's locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A whole number of `base` digits that fits the answer's limit; nothing otherwise.
std::optional<std::size_t> parse_size(std::string_view text, unsigned base) {
  // No digits is not zero: a chunk line without a size must not pass for the last chunk.
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after each digit, so the value never exceeds the limit before the next
    // multiplication and cannot overflow. In base 16, "1f" goes 1, then 1 * 16 + 15 = 31.
    if (value > kMaxDebugVarsAnswer) return std::nullopt;
  }
  return value;
}

// The chunked body from `coded` on: complete once the last chunk and the end of its
// trailer are in.
Body unchunked(std::string_view coded, bool ended) {
  // Decoding restarts at the first chunk on each call. "5\r\nhello\r\n0\r\n\r\n" appends the five
  // bytes, meets size 0, then the empty line, and returns "hello".
  std::string body;
  while (true) {
    const auto line_end = coded.find(kCrlf);
    if (line_end == std::string_view::npos) break;
    std::string_view size_text = coded.substr(0, line_end);
    // A chunk extension after ';' is ignored; without one, find() gives npos and the whole line is
    // kept.
    size_text = trimmed(size_text.substr(0, size_text.find(';')));
    const auto size = parse_size(size_text, 16);
    if (!size) return failed("a malformed chunk in the answer");
    coded.remove_prefix(line_end + kCrlf.size());
    if (*size == 0) {
      // The trailer: header lines, then an empty line.
      while (true) {
        const auto end = coded.find(kCrlf);
        if (end == std::string_view::npos) break;
        if (end == 0) return std::optional<std::string>(std::move(body));
        coded.remove_prefix(end + kCrlf.size());
      }
      // The trailer is still incomplete: leave the outer loop too, so that `ended` decides between
      // waiting and failing.
      break;
    }
    // Wait until the chunk's data and its closing line break are both in. parse_size() has bounded
    // the size, so the sum cannot wrap.
    if (coded.size() < *size + kCrlf.size()) break;
    if (coded.substr(*size, kCrlf.size()) != kCrlf)
      return failed("a malformed chunk in the answer");
    body.append(coded.substr(0, *size));
    coded.remove_prefix(*size + kCrlf.size());
  }
  if (ended) return failed("the answer ended early");
  return more();
}

std::int64_t counter_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    // An unsigned count above the int64 maximum is capped there, since converting it directly
    // would give a negative counter.
    const auto count = value.get<std::uint64_t>();
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(count > most ? most : count);
  }
  return value.get<std::int64_t>();
}

}  // namespace

Body http_answer_body(std::string_view received, bool ended) {
  const auto head_end = received.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (ended) return failed("the answer ended early");
    return more();
  }
  // The head keeps the line break of its last line, so each search for a line end below succeeds
  // and the header loop stops exactly when the head is empty.
  std::string_view head = received.substr(0, head_end + kCrlf.size());
  std::string_view rest = received.substr(head_end + 2 * kCrlf.size());

  const auto status_end = head.find(kCrlf);
  const std::string_view status = head.substr(0, status_end);
  head.remove_prefix(status_end + kCrlf.size());
  // "HTTP/1.1 200 OK": the reason phrase may be anything, or nothing.
  if (status.substr(0, 7) != "HTTP/1." || status.size() < 12 || status[8] != ' ') {
    return failed("not an HTTP answer");
  }
  // The length check above guarantees these three characters: "HTTP/1.1 200" is exactly 12 long,
  // with the code at 9 to 11.
  const std::string_view code = status.substr(9, 3);
  if (code != "200") return failed("HTTP " + std::string(code) + " from the metrics listener");

  std::optional<std::size_t> length;
  bool chunked = false;
  while (!head.empty()) {
    const auto line_end = head.find(kCrlf);
    const std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end + kCrlf.size());
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return failed("a malformed header in the answer");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (same_text(name, "Content-Length")) {
      length = parse_size(value, 10);
      if (!length) return failed("a malformed or too large Content-Length");
    } else if (same_text(name, "Transfer-Encoding")) {
      if (!same_text(value, "chunked")) return failed("an unknown transfer coding");
      chunked = true;
    }
  }

  // Chunked coding takes precedence: a Content-Length beside it is validated but not used to find
  // the end.
  if (chunked) return unchunked(rest, ended);
  if (length) {
    // Bytes beyond the announced length are left out of the body.
    if (rest.size() >= *length)
      return std::optional<std::string>(std::string(rest.substr(0, *length)));
    if (ended) return failed("the answer ended early");
    return more();
  }
  // Neither: the body lasts until the listener closes the connection.
  if (!ended) return more();
  return std::optional<std::string>(std::string(rest));
}

Expected<std::vector<StatCounter>, std::string> parse_debug_vars(std::string_view document) {
  using nlohmann::json;
  // With exceptions off, malformed text yields a discarded value, which the next check turns into
  // an error.
  const json parsed = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return unexpected(std::string("engine statistics: the metrics answer is not a JSON object"));
  }
  std::vector<StatCounter> counters;
  const auto stats = parsed.find("stats");
  if (stats == parsed.end()) return counters;
  if (!stats->is_object()) {
    return unexpected(
        std::string("engine statistics: the metrics answer's stats is not an object"));
  }
  // kind: inbound, outbound or user; tag: the inbound's or outbound's tag, or the user's
  // email; direction: uplink or downlink.
  for (const auto& [kind, tags] : stats->items()) {
    if (!tags.is_object()) continue;
    for (const auto& [tag, directions] : tags.items()) {
      if (!directions.is_object()) continue;
      for (const auto& [direction, value] : directions.items()) {
        // Lets signed and unsigned integers through, so counter_value() meets no other type;
        // fractions, strings and null are skipped.
        if (!value.is_number_integer()) continue;
        counters.push_back(
            {kind + ">>>" + tag + ">>>traffic>>>" + direction, counter_value(value)});
      }
    }
  }
  return counters;
}

}  // namespace tavrisol::engine_stats
