#include <windows.h>

#include "../files.hpp"

namespace tavrisol::platform {

Expected<void, OsError> write_private_file(const std::filesystem::path& path,
                                           std::string_view bytes) {
  // The per-user data folder is the user's own; the file takes that folder's access list.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
  size_t written = 0;
  while (written < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(
        bytes.size() - written > 0x40000000u ? 0x40000000u : bytes.size() - written);
    DWORD done = 0;
    if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr)) {
      OsError error = last_os_error();
      CloseHandle(file);
      return unexpected(error);
    }
    written += done;
  }
  CloseHandle(file);
  return {};
}

}  // namespace tavrisol::platform
