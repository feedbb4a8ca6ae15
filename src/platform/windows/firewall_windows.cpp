// The firewall through the Windows Filtering Platform (fwpuclnt): a sublayer of our own
// holding our filters, added in one transaction. The session is not dynamic, so the
// filters outlive this process: a crash leaves the machine closed until the next start
// removes them. Filter keys are derived from the sublayer's key and the filter's index,
// so removal needs no record of which plan was in place.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <rpc.h>

#include <optional>
#include <string>
#include <vector>

#include "../firewall.hpp"
#include "../os_error.hpp"
#include "wfp_filter.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {
namespace {

// The Windows SDK's layer and condition keys (MinGW's headers declare none of them).
constexpr GUID kLayerConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAcceptV4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAcceptV6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionFlags = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionLocalPort = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kConditionProtocol = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};

// Ours: the sublayer, and the base of the filter keys (the last two bytes are the index).
constexpr GUID kSublayerKey = {
    0x5a0e7d31, 0x6c2b, 0x4f4e, {0x9a, 0x51, 0x7a, 0x76, 0x72, 0x69, 0x73, 0x00}};
constexpr GUID kFilterKeyBase = {
    0x5a0e7d32, 0x6c2b, 0x4f4e, {0x9a, 0x51, 0x7a, 0x76, 0x72, 0x69, 0x00, 0x00}};

constexpr DWORD kFilterNotFound = 0x80320003;    // FWP_E_FILTER_NOT_FOUND
constexpr DWORD kSublayerNotFound = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND

GUID filter_key(std::size_t index) {
  GUID key = kFilterKeyBase;
  key.Data4[6] = static_cast<unsigned char>(index >> 8);
  key.Data4[7] = static_cast<unsigned char>(index & 0xff);
  return key;
}

OsError wfp_error(const char* step, DWORD code) {
  return prefixed(std::string(step) + ": ", os_error(static_cast<int>(code)));
}

// An open engine session with an open transaction, aborted unless committed.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction() {
    if (engine_ && open_) FwpmTransactionAbort0(engine_);
    if (engine_) FwpmEngineClose0(engine_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Expected<void, OsError> begin() {
    FWPM_SESSION0 session{};  // not dynamic: the filters stay after this process
    session.txnWaitTimeoutInMSec = 5000;
    if (DWORD e = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine_)) {
      engine_ = nullptr;
      return unexpected(wfp_error("FwpmEngineOpen0", e));
    }
    if (DWORD e = FwpmTransactionBegin0(engine_, 0)) {
      return unexpected(wfp_error("FwpmTransactionBegin0", e));
    }
    open_ = true;
    return {};
  }

  Expected<void, OsError> commit() {
    open_ = false;
    if (DWORD e = FwpmTransactionCommit0(engine_)) {
      return unexpected(wfp_error("FwpmTransactionCommit0", e));
    }
    return {};
  }

  HANDLE engine() const { return engine_; }

 private:
  HANDLE engine_ = nullptr;
  bool open_ = false;
};

// Deletes every filter key up to the fixed count and then the sublayer, inside the open
// transaction; what is not there is skipped.
Expected<void, OsError> delete_ours(HANDLE engine) {
  for (std::size_t i = 0; i < kMaxWfpFilters; ++i) {
    const GUID key = filter_key(i);
    const DWORD e = FwpmFilterDeleteByKey0(engine, &key);
    if (e != ERROR_SUCCESS && e != kFilterNotFound) {
      return unexpected(wfp_error("FwpmFilterDeleteByKey0", e));
    }
  }
  const DWORD e = FwpmSubLayerDeleteByKey0(engine, &kSublayerKey);
  if (e != ERROR_SUCCESS && e != kSublayerNotFound) {
    return unexpected(wfp_error("FwpmSubLayerDeleteByKey0", e));
  }
  return {};
}

const GUID& layer_key(WfpLayer layer) {
  switch (layer) {
    case WfpLayer::connect_v4: return kLayerConnectV4;
    case WfpLayer::connect_v6: return kLayerConnectV6;
    case WfpLayer::accept_v4: return kLayerAcceptV4;
    case WfpLayer::accept_v6: return kLayerAcceptV6;
  }
  return kLayerConnectV4;
}

bool is_v6(WfpLayer layer) { return layer == WfpLayer::connect_v6 || layer == WfpLayer::accept_v6; }

}  // namespace

// The storage that one filter's conditions point into, kept until the filter is added.
// Fills `storage` for `filter`; false when the filter can never match (the tunnel adapter
// does not exist), in which case it is left out.
static bool build_conditions(const WfpFilter& filter, std::optional<UINT64> tunnel_luid,
                             NativeFilter& storage) {
  storage.v4.reserve(filter.conditions.size());
  storage.v6.reserve(filter.conditions.size());
  for (const auto& c : filter.conditions) {
    FWPM_FILTER_CONDITION0 condition{};
    condition.matchType = FWP_MATCH_EQUAL;
    switch (c.kind) {
      case WfpCondition::Kind::loopback:
        condition.fieldKey = kConditionFlags;
        condition.matchType = FWP_MATCH_FLAGS_ALL_SET;
        condition.conditionValue.type = FWP_UINT32;
        condition.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
        break;
      case WfpCondition::Kind::tunnel_interface:
        if (!tunnel_luid) return false;
        storage.tunnel_luid = *tunnel_luid;
        condition.fieldKey = kConditionLocalInterface;
        condition.conditionValue.type = FWP_UINT64;
        condition.conditionValue.uint64 = &storage.tunnel_luid;
        break;
      case WfpCondition::Kind::remote_address:
        condition.fieldKey = kConditionRemoteAddress;
        if (is_v6(filter.layer)) {
          FWP_V6_ADDR_AND_MASK& v6 = storage.v6.emplace_back();
          std::copy(c.address.begin(), c.address.end(), v6.addr);
          v6.prefixLength = c.prefix_length;
          condition.conditionValue.type = FWP_V6_ADDR_MASK;
          condition.conditionValue.v6AddrMask = &v6;
        } else {
          // Host byte order, as WFP wants IPv4 values.
          FWP_V4_ADDR_AND_MASK& v4 = storage.v4.emplace_back();
          v4.addr = static_cast<UINT32>(c.address[0]) << 24 |
                    static_cast<UINT32>(c.address[1]) << 16 |
                    static_cast<UINT32>(c.address[2]) << 8 | c.address[3];
          v4.mask =
              c.prefix_length == 0 ? 0 : 0xffffffffu << (32 - std::min<int>(c.prefix_length, 32));
          condition.conditionValue.type = FWP_V4_ADDR_MASK;
          condition.conditionValue.v4AddrMask = &v4;
        }
        break;
      case WfpCondition::Kind::remote_port:
      case WfpCondition::Kind::local_port:
        condition.fieldKey =
            c.kind == WfpCondition::Kind::remote_port ? kConditionRemotePort : kConditionLocalPort;
        condition.conditionValue.type = FWP_UINT16;
        condition.conditionValue.uint16 = c.number;
        break;
      case WfpCondition::Kind::protocol:
        condition.fieldKey = kConditionProtocol;
        condition.conditionValue.type = FWP_UINT8;
        condition.conditionValue.uint8 = static_cast<UINT8>(c.number);
        break;
    }
    storage.conditions.push_back(condition);
  }
  return true;
}

std::unique_ptr<NativeFilter> native_filter(const WfpFilter& plan, std::size_t index,
                                            std::optional<UINT64> tunnel_luid) {
  auto native = std::make_unique<NativeFilter>();
  if (!build_conditions(plan, tunnel_luid, *native)) return nullptr;
  native->name.assign(plan.name.begin(), plan.name.end());  // the names are ASCII
  FWPM_FILTER0& filter = native->filter;
  filter.filterKey = filter_key(index);
  filter.displayData.name = native->name.data();
  filter.layerKey = layer_key(plan.layer);
  filter.subLayerKey = kSublayerKey;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = plan.weight;
  filter.numFilterConditions = static_cast<UINT32>(native->conditions.size());
  filter.filterCondition = native->conditions.empty() ? nullptr : native->conditions.data();
  filter.action.type = plan.action == WfpAction::permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  return native;
}

namespace {

std::optional<UINT64> tunnel_luid() {
  NET_LUID luid{};
  if (ConvertInterfaceAliasToLuid(L"Tavrisol", &luid) != NO_ERROR) return std::nullopt;
  return luid.Value;
}

class WfpFirewall final : public Firewall {
 public:
  bool has_rights() const override {
    UniqueWinHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool ok =
        GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size);
    return ok && elevation.TokenIsElevated != 0;
  }

  Expected<void, OsError> apply(const FirewallRules& rules) override {
    if (rules.wfp_filters.size() > kMaxWfpFilters) {
      return unexpected(text_error("too many filters"));
    }
    Transaction transaction;
    if (auto begun = transaction.begin(); !begun) return begun;
    if (auto deleted = delete_ours(transaction.engine()); !deleted) return deleted;
    if (rules.wfp_filters.empty()) return transaction.commit();

    std::wstring sublayer_name = L"Tavrisol";
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kSublayerKey;
    sublayer.displayData.name = sublayer_name.data();
    sublayer.weight = 0xffff;  // evaluated first among the sublayers
    if (DWORD e = FwpmSubLayerAdd0(transaction.engine(), &sublayer, nullptr)) {
      return unexpected(wfp_error("FwpmSubLayerAdd0", e));
    }
    const auto luid = tunnel_luid();
    for (std::size_t i = 0; i < rules.wfp_filters.size(); ++i) {
      const auto native = native_filter(rules.wfp_filters[i], i, luid);
      if (!native) continue;  // can never match: the adapter is not there
      UINT64 id = 0;
      if (DWORD e = FwpmFilterAdd0(transaction.engine(), &native->filter, nullptr, &id)) {
        return unexpected(wfp_error("FwpmFilterAdd0", e));
      }
    }
    return transaction.commit();
  }

  Expected<void, OsError> remove() override {
    Transaction transaction;
    if (auto begun = transaction.begin(); !begun) return begun;
    if (auto deleted = delete_ours(transaction.engine()); !deleted) return deleted;
    return transaction.commit();
  }
};

}  // namespace

std::unique_ptr<Firewall> make_system_firewall() { return std::make_unique<WfpFirewall>(); }

}  // namespace tavrisol::platform
