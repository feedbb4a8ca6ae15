// Small fixtures of the Windows tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrisol::wintest {

// A fresh folder under the user's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or removes) a variable of this process's environment, which children inherit, for
// the fixture's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::wstring name, std::optional<std::wstring> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

std::optional<std::wstring> get_env(const std::wstring& name);

// A program of the build that lies beside the test program.
std::filesystem::path beside_tests(const std::wstring& file_name);

// A path of the build machine (as CMake writes it), seen from inside Wine through its Z:
// drive, which maps the whole file system.
std::filesystem::path host_path(const std::string& unix_path);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// The JSON lines of a file; none when the file is missing.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the process with this id is still running; false once it has ended or when it
// cannot be opened.
bool process_running(long long id);

}  // namespace tavrisol::wintest
