// The firewall rules that keep traffic inside the tunnel: on Linux one nftables table of
// our own, on Windows a sublayer of our own in the Windows Filtering Platform with its
// filters. The rule sets are plain data built by the core (tested on any host); this
// capability only puts a whole set in place, in one transaction, or takes ours away.
// Nothing here touches rules that others added.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expected.hpp"
#include "os_error.hpp"

namespace tavrisol::platform {

// The Windows Filtering Platform layers we filter at: outgoing connections (and the first
// datagram of a UDP flow) and accepted incoming ones, per address family.
enum class WfpLayer { connect_v4, connect_v6, accept_v4, accept_v6 };

enum class WfpAction { permit, block };

struct WfpCondition {
  enum class Kind {
    loopback,          // the traffic stays on the machine
    tunnel_interface,  // the local interface is the tunnel adapter (found by its name)
    remote_address,    // `address` with `prefix_length` (IPv4: the first four bytes)
    remote_port,       // `number`
    local_port,        // `number`
    protocol,          // `number`: 6 TCP, 17 UDP
  };
  Kind kind = Kind::loopback;
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix_length = 0;
  std::uint16_t number = 0;

  friend bool operator==(const WfpCondition&, const WfpCondition&) = default;
};

// One filter: every condition must match. Within our sublayer the higher weight decides.
struct WfpFilter {
  std::string name;
  WfpLayer layer = WfpLayer::connect_v4;
  WfpAction action = WfpAction::block;
  std::uint8_t weight = 0;
  std::vector<WfpCondition> conditions;

  friend bool operator==(const WfpFilter&, const WfpFilter&) = default;
};

// The most filters a plan may hold: removal after a crash deletes every key up to this
// count, without knowing which plan was in place.
inline constexpr std::size_t kMaxWfpFilters = 64;

// A whole rule set for one machine. Each OS uses its own half: `nft_script` is the input
// of `nft -f -` (Linux), `wfp_filters` the filters of our sublayer (Windows). An empty set
// (both halves empty) means no rules at all.
struct FirewallRules {
  std::string nft_script;
  std::vector<WfpFilter> wfp_filters;
};

class Firewall {
 public:
  virtual ~Firewall() = default;

  // Whether this process may change the firewall at all (Linux: CAP_NET_ADMIN in effect;
  // Windows: an elevated token).
  virtual bool has_rights() const = 0;

  // Puts `rules` in place of any rules of ours, as one transaction: afterwards either the
  // whole new set is in place or the machine is as it was. The error is the system's, or
  // (no code) the tool's own text.
  virtual Expected<void, OsError> apply(const FirewallRules& rules) = 0;

  // Takes every rule of ours away; succeeds when there is none.
  virtual Expected<void, OsError> remove() = 0;
};

// The firewall of the machine this program runs on.
std::unique_ptr<Firewall> make_system_firewall();

}  // namespace tavrisol::platform
