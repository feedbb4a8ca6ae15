// The engine's data files (geoip.dat, geosite.dat): the entry names read from bytes that
// may be damaged, cut short or made to exhaust the reader.
#include "engine_data_files.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto names = tavrisol::data_file_names(tavrisol::fuzz::as_text(data, size));
  if (names) {
    // Every entry takes at least two bytes (its key and its length).
    FUZZ_CHECK(names->size() <= size / 2);
    for (const auto& name : *names) {
      FUZZ_CHECK(!name.empty() && name.size() <= tavrisol::kDataFileMaxNameBytes);
      for (const char c : name) FUZZ_CHECK(c < 'a' || c > 'z');
    }
  }
  return 0;
}
