#include <windows.h>

#include "platform/working_set.hpp"

namespace tavrisol::platform {

int trim_working_set() {
  // The system takes back every page of the working set it can; written pages go to the
  // page file, not away.
  HANDLE heap = GetProcessHeap();
  if (heap) HeapCompact(heap, 0);
  return SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1),
                                  static_cast<SIZE_T>(-1))
             ? 1
             : 0;
}

}  // namespace tavrisol::platform
