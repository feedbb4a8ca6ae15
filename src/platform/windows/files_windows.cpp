#include <windows.h>

#include <string>
#include <system_error>

#include "../files.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {

Expected<void, OsError> write_private_file(const std::filesystem::path& path,
                                           std::string_view bytes) {
  // Written beside the file and moved over it in one step, so a crash or a power cut leaves
  // either the old file or the new one whole (the crash journal depends on it). The per-user
  // data folder is the user's own; the file takes that folder's access list.
  std::filesystem::path temp = path;
  temp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(GetCurrentThreadId());
  auto fail = [&](OsError error) -> Expected<void, OsError> {
    DeleteFileW(temp.c_str());
    return unexpected(std::move(error));
  };
  {
    UniqueWinHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return unexpected(last_os_error());
    size_t written = 0;
    while (written < bytes.size()) {
      const DWORD chunk = static_cast<DWORD>(
          bytes.size() - written > 0x40000000u ? 0x40000000u : bytes.size() - written);
      DWORD done = 0;
      if (!WriteFile(file.get(), bytes.data() + written, chunk, &done, nullptr)) {
        return fail(last_os_error());
      }
      written += done;
    }
    if (!FlushFileBuffers(file.get())) return fail(last_os_error());
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_os_error());
  }
  return {};
}

void create_private_folder(const std::filesystem::path& path) {
  // The per-user data folder's access list is already the user's own.
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
}

}  // namespace tavrisol::platform
