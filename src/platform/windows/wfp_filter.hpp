// One filter of a plan in the form the Windows Filtering Platform takes, with the storage
// its conditions point into (so the value stays where it was made).
#pragma once

#include <windows.h>
#include <fwpmu.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../firewall.hpp"

namespace tavrisol::platform {

struct NativeFilter {
  FWPM_FILTER0 filter{};
  std::wstring name;
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  std::vector<FWP_V4_ADDR_AND_MASK> v4;
  std::vector<FWP_V6_ADDR_AND_MASK> v6;
  UINT64 tunnel_luid = 0;
};

// The filter at `index` of a plan (its key derives from the index). Nothing when it can
// never match: it names the tunnel adapter and `tunnel_luid` is absent (no such adapter).
std::unique_ptr<NativeFilter> native_filter(const WfpFilter& plan, std::size_t index,
                                            std::optional<UINT64> tunnel_luid);

}  // namespace tavrisol::platform
