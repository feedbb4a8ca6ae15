// Asset path rules, percent-decoding, media types and the stored table entries (Brotli, or
// the bytes as they are in builds without Brotli).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifndef TAVRISOL_ASSETS_STORED_PLAIN
#include <brotli/encode.h>
#endif

#include "embedded_assets.hpp"

namespace tavrisol::shell {
namespace {

#ifndef TAVRISOL_ASSETS_STORED_PLAIN
// Packs the text as one complete Brotli stream. `size` goes in as the room in the buffer and comes
// out as the bytes written, so the final resize cuts the unused tail, which would otherwise count
// as part of the stream.
std::string compress(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}
#endif

// The contents are empty because only the paths matter for lookups. "/servers.html" stands before
// "/servers", so the exact match has to win by rule and not by table order. The last name holds a
// literal "%41", to tell one decoding from two.
const std::vector<EmbeddedAsset> kTable = {
    {"/a b.txt", {}, 0},    {"/assets/app.js", {}, 0}, {"/docs/index.html", {}, 0},
    {"/index.html", {}, 0}, {"/servers.html", {}, 0},  {"/servers", {}, 0},
    {"/x%41.txt", {}, 0},
};

// A request is decoded once and loses its trailing "/", then is tried as it is, with ".html", and
// with "/index.html" appended; after that the page document answers. For example "/x%2541.txt"
// becomes "/x%41.txt", which is in the table, while "/x%41.txt" becomes "/xA.txt", which is not.
// "/..%2Fetc/passwd" becomes "/../etc/passwd", a name like any other that matches no entry.
TEST(AssetPaths, RequestPathsFindTheirFiles) {
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},  // trailing "/" dropped
      {"/servers", "/servers"},               // the path itself comes first
      {"/docs", "/docs/index.html"},          // then "/index.html" appended
      {"/docs/", "/docs/index.html"},
      {"/home", "/index.html"},  // no file: the page document
      {"/assets/missing.js", "/index.html"},
      {"/a%20b.txt", "/a b.txt"},  // escapes decoded
      {"/assets/%61pp.js", "/assets/app.js"},
      {"/x%2541.txt", "/x%41.txt"},  // decoded once only
      {"/x%41.txt", "/index.html"},  // "%41" is "A": no such file
      {"/%zz", "/index.html"},
      {"/INDEX.HTML", "/index.html"},  // case matters: falls back
      {"/..%2Fetc/passwd", "/index.html"},
  };
  for (const Case& c : cases) {
    const EmbeddedAsset* asset = resolve_asset(kTable, c.request);
    // Stops the test here, since the next line reads through the pointer.
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.served) << c.request;
  }
}

// Both candidates exist, so the result shows the order: "/guide" gives "/guide.html" before
// "/guide/index.html" is considered. The trailing "/" makes no difference, as it is dropped first.
TEST(AssetPaths, HtmlSuffixIsTriedBeforeIndexFolder) {
  const std::vector<EmbeddedAsset> table = {
      {"/index.html", {}, 0}, {"/guide.html", {}, 0}, {"/guide/index.html", {}, 0}};
  EXPECT_EQ(resolve_asset(table, "/guide")->path, "/guide.html");
  EXPECT_EQ(resolve_asset(table, "/guide/")->path, "/guide.html");
}

// The fallback is itself a table lookup: with no "/index.html" stored, an unknown path gives null,
// and callers have to handle that.
TEST(AssetPaths, TableWithoutPageDocumentAnswersNothingForUnknownPaths) {
  const std::vector<EmbeddedAsset> table = {{"/app.js", {}, 0}};
  EXPECT_EQ(resolve_asset(table, "/servers"), nullptr);
  EXPECT_EQ(resolve_asset(table, "/app.js")->path, "/app.js");
}

// An escape counts only when two hex digits follow, in either case; otherwise the "%" is kept and
// reading goes on with the next character. So in "%%41" the first "%" stays, because "%4" is no
// hex pair, and "%41" then gives "A": the result is "%A".
TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"}, {"%41", "A"},   {"a%2Fb", "a/b"}, {"%e2%82%AC", "\xe2\x82\xac"},
      {"%", "%"},         {"%4", "%4"},   {"%zz", "%zz"},   {"%%41", "%A"},
      {"100%", "100%"},   {"%4g", "%4g"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(percent_decode(in), std::string(out)) << in;
  }
  // Kept out of the table because the result holds a zero byte: a C string would end there, so the
  // length 2 is given explicitly.
  EXPECT_EQ(percent_decode("%00x"), std::string("\0x", 2));
}

// A known extension decides alone, in any letter case (".MJS"), even with empty content. Otherwise
// the first bytes are looked at, with leading spaces skipped for HTML, and content that matches
// nothing, or is empty, gives "application/octet-stream".
TEST(MediaTypes, ByExtensionThenByContent) {
  struct Case {
    const char* path;
    std::string content;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "", "text/html"},
      {"/assets/index-YxdtC6BL.js", "", "text/javascript"},
      {"/assets/mod.MJS", "", "text/javascript"},
      {"/assets/index-CfA42gtV.css", "", "text/css"},
      {"/assets/logo-V12D-NwU.png", "", "image/png"},
      {"/logo.svg", "", "image/svg+xml"},
      {"/font.woff2", "", "font/woff2"},
      {"/data.json", "", "application/json"},
      {"/favicon.ico", "", "image/vnd.microsoft.icon"},
      {"/module.wasm", "", "application/wasm"},
      // Unknown or missing extension: the content decides.
      {"/image", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"/page", "  <!DOCTYPE html><html>", "text/html"},
      {"/page.v2", "<html lang=ru>", "text/html"},
      {"/drawing", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"/blob", "\x01\x02\x03", "application/octet-stream"},
      {"/dir.d/file", "", "application/octet-stream"},  // the dot is in a folder name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_type_for(c.path, c.content), c.type) << c.path;
  }
}

#ifdef TAVRISOL_ASSETS_STORED_PLAIN
// With no stream to check, the length is the only test: the 5038 bytes stored here are refused
// when 5039 are recorded, and so are 10 bytes when 5038 are recorded. An empty file with size 0 is
// a valid entry and gives an empty string, not nullopt.
TEST(AssetContent, PlainEntriesAreServedAtTheirRecordedSizeOnly) {
  const std::string text = "<!doctype html><title>Tavrisol</title>" + std::string(5000, 'x');
  EXPECT_EQ(decompress_asset({"/index.html", text, text.size()}), text);
  EXPECT_EQ(decompress_asset({"/index.html", text, text.size() + 1}), std::nullopt);
  EXPECT_EQ(decompress_asset({"/index.html", std::string_view(text).substr(0, 10), text.size()}),
            std::nullopt);
  EXPECT_EQ(decompress_asset({"/empty.txt", {}, 0}), "");
}
#else
TEST(AssetContent, DecompressesToTheRecordedSizeOnly) {
  const std::string text = "<!doctype html><title>Tavrisol</title>" + std::string(5000, 'x');
  const std::string packed = compress(text);
  EXPECT_EQ(decompress_asset({"/index.html", packed, text.size()}), text);
  // A wrong recorded size, a cut stream and garbage are refused, not served half.
  EXPECT_EQ(decompress_asset({"/index.html", packed, text.size() + 1}), std::nullopt);
  // One byte too few has to fail as well: the stream holds more than the recorded size, and a
  // result cut to fit would pass for a whole file.
  EXPECT_EQ(decompress_asset({"/index.html", packed, text.size() - 1}), std::nullopt);
  EXPECT_EQ(decompress_asset({"/index.html", std::string_view(packed).substr(0, packed.size() / 2),
                              text.size()}),
            std::nullopt);
  EXPECT_EQ(decompress_asset({"/index.html", "not brotli at all", 10}), std::nullopt);
  // An empty text still packs to a stream of at least one byte, so this entry goes through the
  // decoder and must come out as an empty string, not as a failure.
  const std::string empty = compress("");
  EXPECT_EQ(decompress_asset({"/empty.txt", empty, 0}), "");
}
#endif

}  // namespace
}  // namespace tavrisol::shell
