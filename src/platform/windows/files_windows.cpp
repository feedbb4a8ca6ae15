#include <windows.h>

#include <string>
#include <system_error>

#include "../files.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {
namespace {

// Writes all of `bytes` at the handle's position, in pieces WriteFile takes.
Expected<void, OsError> write_all(HANDLE file, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(
        bytes.size() - written > 0x40000000u ? 0x40000000u : bytes.size() - written);
    DWORD done = 0;
    if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr)) {
      return unexpected(last_os_error());
    }
    written += done;
  }
  return {};
}

}  // namespace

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
    if (auto written = write_all(file.get(), bytes); !written) return fail(written.error());
    if (!FlushFileBuffers(file.get())) return fail(last_os_error());
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_os_error());
  }
  return {};
}

Expected<void, OsError> append_private_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // Append-only access: every write lands at the end, also with another writer. The file
  // takes the per-user data folder's access list, which is the user's own.
  UniqueWinHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return unexpected(last_os_error());
  return write_all(file.get(), bytes);
}

Expected<std::string, OsError> read_private_file(const std::filesystem::path& path,
                                                 std::size_t limit) {
  // The link itself is opened, not its target; it is then refused.
  UniqueWinHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return unexpected(last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return unexpected(last_os_error());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return unexpected(text_error("a symbolic link"));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return unexpected(text_error("not a regular file"));
  }
  const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return unexpected(text_error(too_large));
  std::string text;
  char buffer[8192];
  for (;;) {
    DWORD done = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr)) {
      return unexpected(last_os_error());
    }
    if (done == 0) return text;
    if (text.size() + done > limit) return unexpected(text_error(too_large));
    text.append(buffer, done);
  }
}

void create_private_folder(const std::filesystem::path& path, const std::filesystem::path& base) {
  // The per-user data folder's access list is already the user's own; the folders below
  // `base` are only checked not to be links (a junction or a symbolic link) before use.
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  const std::filesystem::path relative =
      path.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty() || relative == ".") return;
  std::filesystem::path at = base;
  for (const auto& part : relative) {
    if (part == "..") return;
    at /= part;
    if (!CreateDirectoryW(at.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return;
    const DWORD attributes = GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return;
    }
  }
}

}  // namespace tavrisol::platform
