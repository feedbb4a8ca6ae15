// The Windows helper's logic run as a console program on a pipe and in folders of its own,
// as the helper's and the core's tests start it.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/windows/helper_pipe.hpp"
#include "platform/process.hpp"
#include "platform/windows/helper_pipe_client.hpp"
#include "platform/windows/wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol::helper::console_test {

namespace fs = std::filesystem;
using platform::HelperPipeClient;
using platform::narrow;

inline fs::path helper_program() { return wintest::host_path(TAVRISOL_HELPER_EXE); }

inline std::string own_sid() {
  auto sid = own_user_sid();
  if (!sid) throw std::runtime_error(sid.error());
  return *sid;
}

// Puts the helper and its programs in `folder`: tun2socks is the stub tool.
inline void place_helper(const fs::path& folder) {
  fs::create_directories(folder);
  const auto copy = fs::copy_options::overwrite_existing;
  fs::copy_file(helper_program(), folder / "tavrisol-helper.exe", copy);
  fs::copy_file(wintest::beside_tests(L"tavrisol-stub-tool.exe"), folder / "tun2socks.exe", copy);
  wintest::write_file(folder / "wintun.dll", "not a driver");
}

inline bool pipe_exists(const std::wstring& pipe) {
  return WaitNamedPipeW(pipe.c_str(), 100) || GetLastError() == ERROR_SEM_TIMEOUT;
}

// The helper as a console program on a pipe of its own, from a folder of its own.
class ConsoleHelper {
 public:
  // `prepare` runs once the helper's folder and state folder are there, before it starts.
  explicit ConsoleHelper(
      const std::vector<std::string>& users, const platform::EnvironmentAdditions& env = {},
      const std::function<void(const fs::path& folder, const fs::path& state)>& prepare = {}) {
    static std::atomic<int> count{0};
    pipe_ = L"\\\\.\\pipe\\tavrisol-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(count++);
    place_helper(folder_.path());
    std::string list;
    for (const auto& user : users) list += user + "\r\n";
    wintest::write_file(state_.path() / "allowed-users.txt", list);
    if (prepare) prepare(folder_.path(), state_.path());
    auto child =
        platform::start_hidden_process(folder_.path() / "tavrisol-helper.exe",
                                       {"--console", "--any-folder", "--pipe", narrow(pipe_),
                                        "--state-dir", narrow(state_.path().wstring())},
                                       env, folder_.path());
    if (!child) throw std::runtime_error(child.error().text());
    child_ = std::move(*child);
    if (!wintest::wait_until([&] { return pipe_exists(pipe_); }))
      throw std::runtime_error("the helper's pipe did not appear");
  }

  HelperPipeClient client() const {
    const auto pid = static_cast<std::uint32_t>(child_.id());
    return HelperPipeClient(
        {pipe_, [pid]() -> Expected<std::uint32_t, std::string> { return pid; }});
  }
  const std::wstring& pipe() const { return pipe_; }
  const fs::path& folder() const { return folder_.path(); }
  const fs::path& state() const { return state_.path(); }
  platform::ChildProcess& child() { return child_; }

 private:
  wintest::TempDir folder_, state_;
  std::wstring pipe_;
  platform::ChildProcess child_;
};

}  // namespace tavrisol::helper::console_test
