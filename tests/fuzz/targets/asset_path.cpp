// The embedded interface's request paths (what the page's origin may ask for), the media
// type of what is served, the Brotli streams themselves, and the icon files' directory.
#include <array>

#include "embedded_assets.hpp"
#include "fuzz/fuzz_support.hpp"
#include "icon_file.hpp"

using namespace tavrisol::shell;

namespace {

constexpr std::array<EmbeddedAsset, 5> kTable{{
    {"/index.html", "", 0},
    {"/assets/app.js", "", 0},
    {"/assets/app.css", "", 0},
    {"/about.html", "", 0},
    {"/docs/index.html", "", 0},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tavrisol::fuzz::as_text(data, size);

  // Every request path finds an entry of the table, and only ever one of it.
  const EmbeddedAsset* found = resolve_asset(kTable, input);
  FUZZ_CHECK(found != nullptr);
  FUZZ_CHECK(found >= kTable.data() && found < kTable.data() + kTable.size());
  const std::span<const EmbeddedAsset> no_page(kTable.data() + 1, 2);
  const EmbeddedAsset* partial = resolve_asset(no_page, input);
  FUZZ_CHECK(partial == nullptr || (partial >= no_page.data() && partial < no_page.data() + 2));

  const std::string decoded = percent_decode(input);
  FUZZ_CHECK(decoded.size() <= input.size());
  if (input.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == input);

  const std::string type = media_type_for(input, input);
  FUZZ_CHECK(!type.empty());

  // A damaged stream or a wrong recorded size gives nothing, never a wrong file.
  const auto pieces = tavrisol::fuzz::split_input(input, 2);
  const std::size_t claimed = pieces[0].size() % 4096;
  const EmbeddedAsset damaged{"/x", pieces[1], claimed};
  if (const auto bytes = decompress_asset(damaged)) FUZZ_CHECK(bytes->size() == claimed);

  if (const auto image = largest_icon_image(input)) {
    FUZZ_CHECK(image->png.data() >= input.data() &&
               image->png.data() + image->png.size() <= input.data() + input.size());
  }
  if (const auto image = icon_image_of_size(input, 16)) {
    FUZZ_CHECK(image->width == 16 && image->height == 16);
  }
  return 0;
}
