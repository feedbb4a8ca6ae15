/*
 * Checks through the capget system call whether the program may administer the network, and gives
 * the reason as text when it may not.
 */
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../os_error.hpp"
#include "../platform_services.hpp"

namespace tavrisol::platform {
namespace {

class LinuxNetworkRights final : public NetworkRights {
 public:
  Expected<void, std::string> check() override;
};

}  // namespace

Expected<void, std::string> LinuxNetworkRights::check() {
  // Process id 0 asks about the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return unexpected("cannot read the capabilities: " + last_os_error().text());
  }
  // Version 3 splits the capabilities into 32-bit words: CAP_NET_ADMIN is 12, so word 0, bit 12.
  // The effective set is tested, since that is what the kernel checks.
  const unsigned word = CAP_NET_ADMIN / 32, bit = CAP_NET_ADMIN % 32;
  if ((data[word].effective & (1u << bit)) == 0) return unexpected(std::string("no CAP_NET_ADMIN"));
  return {};
}

std::unique_ptr<NetworkRights> make_network_rights() {
  return std::make_unique<LinuxNetworkRights>();
}

}  // namespace tavrisol::platform
