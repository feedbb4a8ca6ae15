// A POSIX file descriptor with one owner.
#pragma once

#include <unistd.h>

#include "../unique_handle.hpp"

namespace tavrisol::platform {

struct FdTraits {
  using value_type = int;
  static int invalid() { return -1; }
  static bool is_valid(int fd) { return fd >= 0; }
  static void close(int fd) { ::close(fd); }
};

using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace tavrisol::platform
