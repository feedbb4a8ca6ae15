/*
 * Finds the embedded file for a requested path and works out its media type. A request path loses
 * one trailing slash, is percent-decoded and is then tried under several names against the table,
 * by exact comparison. The media type comes from the extension, and the first bytes are examined
 * only when the extension is unknown. Nothing here decompresses, so the content given for the type
 * must already be in its original form.
 */
#include "embedded_assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "ascii.hpp"

namespace tavrisol::shell {
namespace {

// Gives -1 for a character that is not a hex digit, which makes the decoder keep the "%" as it
// stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const EmbeddedAsset* find_exact(std::span<const EmbeddedAsset> table, std::string_view key) {
  // Declared outside the block because key may point into it until the search is over.
  std::string keyed;
  if (key.empty() || key.front() != '/') {
    keyed = "/";
    keyed += key;
    key = keyed;
  }
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const EmbeddedAsset& asset) { return asset.path == key; });
  return it == table.end() ? nullptr : &*it;
}

std::string lower_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string extension(path.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, "A", while a trailing "%4" is
    // copied unchanged. Decoded output is not read again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const EmbeddedAsset* resolve_asset(std::span<const EmbeddedAsset> table,
                                   std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "index.html";
  // For "/docs/" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html". An unknown
  // path therefore gets the root page, and null is returned only when the table lacks that too.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    // The result points into the table's storage and is valid only as long as that is.
    if (const EmbeddedAsset* asset = find_exact(table, candidate)) return asset;
  }
  return nullptr;
}

std::string media_type_for(std::string_view path, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kByExtension{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
  }};
  const std::string extension = lower_extension(path);
  for (const auto& [known, type] : kByExtension) {
    if (extension == known) return std::string(type);
  }
  // Unknown or no extension: look at the content.
  std::string_view head = content.substr(0, 512);
  // Skips leading white space and the bytes of a UTF-8 byte order mark, so markup is recognised
  // behind them.
  const auto first = head.find_first_not_of(" \t\r\n\xef\xbb\xbf");
  head = first == std::string_view::npos ? std::string_view{} : head.substr(first);
  // Binary signatures are compared with the untrimmed content, since they count only at its very
  // first byte.
  if (content.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (content.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (content.starts_with("GIF87a") || content.starts_with("GIF89a")) return "image/gif";
  if (content.starts_with("wOF2")) return "font/woff2";
  if (content.starts_with("wOFF")) return "font/woff";
  if (starts_with_ci(head, "<!doctype html") || starts_with_ci(head, "<html")) return "text/html";
  if (starts_with_ci(head, "<svg") ||
      (starts_with_ci(head, "<?xml") && head.find("<svg") != std::string_view::npos)) {
    return "image/svg+xml";
  }
  return "application/octet-stream";
}

}  // namespace tavrisol::shell
