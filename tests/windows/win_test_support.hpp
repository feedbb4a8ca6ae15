// Small fixtures of the Windows tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "runtime.hpp"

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

// Puts the stub tool (helpers/stub_tool.cpp) into the system folder as route.exe, netsh.exe
// and powershell.exe, the only place the platform runs those tools from. The Wine prefix is
// the test run's own: Wine's netsh and powershell (which ignore their arguments) stay
// replaced for the rest of the run (with a Wine override that runs the file in their place).
void install_system_tool_stubs();

// The system folder (GetSystemDirectoryW).
std::filesystem::path system_folder();

// A path of the build machine (as CMake writes it), seen from inside Wine through its Z:
// drive, which maps the whole file system.
std::filesystem::path host_path(const std::string& unix_path);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// The JSON lines of a file; none when the file is missing. A last line without its line end
// is one still being written and is left out.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

// The JSON document a child writes to `path`, once the file holds a whole one or `limit` has
// passed (then a discarded value): the file exists before its writer has finished.
nlohmann::json wait_for_json_file(const std::filesystem::path& path,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// The lines of a stub tools' log (helpers/stub_tool.cpp) after the first `skip`, once
// `count` of them are there or `limit` has passed, in the order their programs were
// started rather than the order their lines arrived.
std::vector<nlohmann::json> wait_for_tool_records(
    const std::filesystem::path& log, std::size_t count, std::size_t skip = 0,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the process with this id is still running; false once it has ended or when it
// cannot be opened.
bool process_running(long long id);

// Runs a coroutine on the runtime and waits (at most `limit`) for its result.
template <class T>
T run_sync(Runtime& runtime, asio::awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return future.get();
}

// A value of the current user's registry, as stored.
struct RegistryValue {
  unsigned long type = 0;
  std::vector<unsigned char> bytes;
  // The bytes of a REG_SZ without its terminating NUL, as UTF-8.
  std::string text() const;
  // The bytes of a REG_DWORD.
  unsigned long dword() const;
};
std::optional<RegistryValue> read_user_registry_value(const std::wstring& key,
                                                      const std::wstring& name);

}  // namespace tavrisol::wintest
