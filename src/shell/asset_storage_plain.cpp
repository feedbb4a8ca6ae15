// The assets' stored form in builds without Brotli (Windows: Debian has no MinGW Brotli):
// each file as it is.
#include "embedded_assets.hpp"

namespace tavrisol::shell {

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  if (asset.compressed.size() != asset.original_size) return std::nullopt;
  return std::string(asset.compressed);
}

}  // namespace tavrisol::shell
