// The assets' stored form in builds with Brotli: each file compressed.
#include <cstdint>

#include <brotli/decode.h>

#include "embedded_assets.hpp"

namespace tavrisol::shell {

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t size = asset.original_size;
  const auto result = BrotliDecoderDecompress(
      asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
      &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size) return std::nullopt;
  return out;
}

}  // namespace tavrisol::shell
