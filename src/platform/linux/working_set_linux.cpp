#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/working_set.hpp"

namespace tavrisol::platform {

int trim_working_set() {
  malloc_trim(0);
  // MADV_PAGEOUT reclaims the clean pages of a private file mapping that no other process
  // maps and leaves written (copied) pages alone, so no content can be lost.
  std::ifstream maps("/proc/self/maps");
  int advised = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    // Private mappings of files only: not the heap, stacks, [vdso] or shared memory.
    if (path.empty() || path.front() != '/' || perms.size() < 4 || perms[3] != 'p') continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end <= start) continue;
    // The address comes from the kernel's own table of this process's mappings.
    void* at = reinterpret_cast<void*>(start);  // NOLINT(performance-no-int-to-ptr)
    if (madvise(at, end - start, MADV_PAGEOUT) == 0) ++advised;
  }
  return advised;
}

}  // namespace tavrisol::platform
