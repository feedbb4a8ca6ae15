// The core's text forms: lossy UTF-8, trimming, the quoted path of progress lines and the
// statistics record's JSON.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "text.hpp"
#include "traffic_stats.hpp"

using namespace tavrisol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const std::string lossy = utf8_lossy(text);
  FUZZ_CHECK(fuzz::is_valid_utf8(lossy));
  if (fuzz::is_valid_utf8(text)) FUZZ_CHECK(lossy == text);
  FUZZ_CHECK(utf8_lossy(lossy) == lossy);

  const std::string_view ascii_trimmed = trim_ascii(text);
  FUZZ_CHECK(text.find(ascii_trimmed) != std::string_view::npos);
  FUZZ_CHECK(trim_ascii(ascii_trimmed) == ascii_trimmed);

  const std::string_view trimmed = trim_white_space(text);
  if (!trimmed.empty()) {
    FUZZ_CHECK(trimmed.data() >= text.data() &&
               trimmed.data() + trimmed.size() <= text.data() + text.size());
  }
  FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
  FUZZ_CHECK(trimmed.size() <= ascii_trimmed.size());

  // A quoted path is one line between double quotes with no raw control character, as
  // valid UTF-8 (invalid parts replaced).
  const std::filesystem::path path{std::string(text)};
  const std::string quoted = quoted_path(path);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  FUZZ_CHECK(fuzz::is_valid_utf8(quoted));
  FUZZ_CHECK(fuzz::is_valid_utf8(path_text(path)));

  // The record's one text member is the connect time, always UTF-8; any such text keeps the
  // record valid JSON.
  TrafficStats stats;
  stats.connected_since = lossy;
  const auto record = nlohmann::json::parse(to_json_text(stats), nullptr, false);
  FUZZ_CHECK(record.is_object() && record.size() == 6);
  return 0;
}
