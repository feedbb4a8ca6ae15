/*
 * Finds the program's own folder, which also serves for resources, and the data folders under the
 * user's profile. The free functions do the lookups, and the SystemAppPaths methods call them with
 * the app's identifier. A failed lookup gives no value, and the data folders are named but not
 * created.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "../app_paths.hpp"
#include "../paths.hpp"
#include "wide_text.hpp"

namespace tavrisol::platform {

std::optional<std::filesystem::path> program_dir() {
  // The module path may exceed MAX_PATH; grow the buffer until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  // MAX_PATH is 260, so the eighth try has 260 * 128 = 33280 characters, more than the longest
  // path Windows allows.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A truncated path returns the full buffer size, so only a smaller length means a whole path.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resource_dir() { return program_dir(); }

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id,
                                                  const std::string& identifier) {
  wchar_t* folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &folder);
  if (FAILED(result) || folder == nullptr) {
    // The buffer must be freed even after a failure; CoTaskMemFree accepts null.
    CoTaskMemFree(folder);
    return std::nullopt;
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  if (path.empty()) return std::nullopt;
  return path / widen(identifier);
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir(const std::string& identifier) {
  return known_folder(FOLDERID_RoamingAppData, identifier);
}

std::optional<std::filesystem::path> machine_data_dir(const std::string& identifier) {
  return known_folder(FOLDERID_LocalAppData, identifier);
}

std::optional<std::filesystem::path> SystemAppPaths::resource_dir() const {
  // Qualified, because the plain name would find this method and call it again without end.
  return platform::resource_dir();
}

std::optional<std::filesystem::path> SystemAppPaths::app_data_dir() const {
  return user_data_dir(kAppIdentifier);
}

std::optional<std::filesystem::path> SystemAppPaths::machine_data_dir() const {
  return platform::machine_data_dir(kAppIdentifier);
}

}  // namespace tavrisol::platform
