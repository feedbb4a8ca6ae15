/*
 * Converts raw bytes and paths into valid UTF-8 text, trims text and quotes paths. next_sequence
 * is the shared step: utf8_lossy and trim_white_space walk their input one sequence at a time by
 * the length it reports. The trim functions return views into the caller's text, so that text must
 * outlive the result. quoted_path relies on path_text having already replaced what is invalid.
 */
#include "text.hpp"

#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include "log_sink.hpp"

namespace tavrisol {

void progress_line(std::string_view text) { process_log().write(text); }

namespace {

// How many bytes of `s` form one UTF-8 sequence, and whether it is valid. An ill-formed
// sequence covers its maximal valid prefix, which is replaced by one U+FFFD (the Unicode
// "maximal subpart" practice).
std::pair<size_t, bool> next_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, true};
  size_t length;
  // Bounds for the second byte. Four lead bytes narrow them: E0 and F0 shut out overlong forms, ED
  // the surrogates U+D800 to U+DFFF, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could start only overlong forms of ASCII, so they fall through to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t i = 1;
  for (; i < length && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
  }
  // The length is at least 1, so the callers' loops advance on each step. The cut-off input E2 82
  // gives {2, false}, and utf8_lossy writes one U+FFFD for both bytes.
  return {i, i == length};
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [n, valid] = next_sequence(text);
    if (valid) {
      out.append(text.substr(0, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

namespace {

// The code point of a valid UTF-8 sequence of `n` bytes at the start of `s`.
char32_t decode(std::string_view s, size_t n) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (n == 1) return b0;
  // Keeps the payload bits of the lead byte. For C2 A0 that is 2, and 2 << 6 joined with 20 hex
  // gives U+00A0, the no-break space.
  char32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: first is the start of the first sequence that is not white space, end the
  // position just after the last one. Invalid bytes count as text and are kept.
  size_t first = std::string_view::npos, end = 0;
  for (size_t at = 0; at < text.size();) {
    const auto [n, valid] = next_sequence(text.substr(at));
    if (!valid || !is_white_space(decode(text.substr(at), n))) {
      if (first == std::string_view::npos) first = at;
      end = at + n;
    }
    at += n;
  }
  if (first == std::string_view::npos) return {};
  return text.substr(first, end - first);
}

namespace {

// A path's native form as UTF-8: wide paths (UTF-16, where unpaired surrogates cannot be
// converted and become U+FFFD) or byte paths (invalid UTF-8 replaced).
template <class Char>
std::string native_path_text(const std::basic_string<Char>& native) {
  if constexpr (std::is_same_v<Char, wchar_t>) {
    std::string out;
    const std::wstring& wide = native;
    for (size_t i = 0; i < wide.size(); ++i) {
      char32_t c = wide[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
          wide[i + 1] <= 0xDFFF) {
        // The pair D83D DE00 gives 10000 + F400 + 200 in hex, which is U+1F600. The low half is
        // consumed together with the high one.
        c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  } else {
    return utf8_lossy(native);
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return native_path_text(path.native()); }

std::string quoted_path(const std::filesystem::path& path) {
  const std::string text = path_text(path);
  std::string out = "\"";
  const auto escape = [&out](unsigned code_point) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", code_point);
    out += buffer;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    // The C1 controls U+0080 to U+009F: C2 80 to C2 9F in the (valid) UTF-8 text.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        escape(next);
        ++i;
        continue;
      }
    }
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escape(c);
        } else {
          // Bytes from 80 hex up pass unchanged, so other multi-byte characters stay whole.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrisol
