#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../network_rights.hpp"
#include "../os_error.hpp"

namespace tavrisol::platform {

Expected<void, std::string> check_network_rights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return unexpected("cannot read the capabilities: " + last_os_error().text());
  }
  const unsigned word = CAP_NET_ADMIN / 32, bit = CAP_NET_ADMIN % 32;
  if ((data[word].effective & (1u << bit)) == 0) return unexpected(std::string("no CAP_NET_ADMIN"));
  return {};
}

}  // namespace tavrisol::platform
