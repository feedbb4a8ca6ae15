// The program's place in the user's session: one copy across elevation (a mutex an
// elevated copy holds cannot be opened by an unelevated one, and the later copy hands
// over to the first one's window), the user's proxy setting put back when the session
// ends, and `tavrisol.exe --restore-proxy` as the uninstaller runs it.
#ifdef TAVRISOL_HAVE_SHELL_WIN32

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "crash_journal.hpp"
#include "main_window.hpp"
#include "platform/app_paths.hpp"
#include "platform/platform_services.hpp"
#include "platform/process.hpp"
#include "platform/proxy_snapshot.hpp"
#include "proxy_keeper.hpp"
#include "proxy_restore.hpp"
#include "settings_win32.hpp"
#include "single_instance.hpp"
#include "wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol::shell::win32 {
namespace {

TEST(SingleInstance, EveryAnswerOfCreateMutexIsReadAsTheFirstCopyOrAnotherOne) {
  struct Case {
    bool created;
    DWORD error;
    InstanceClaim claim;
  };
  const Case cases[] = {
      {true, ERROR_SUCCESS, InstanceClaim::first},
      {true, ERROR_ALREADY_EXISTS, InstanceClaim::already_running},
      // An elevated copy's mutex, opened from an unelevated copy.
      {false, ERROR_ACCESS_DENIED, InstanceClaim::already_running},
      // The name held by another kind of object: no guard, but the program runs.
      {false, ERROR_INVALID_HANDLE, InstanceClaim::first},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instance_claim(c.created, c.error), c.claim) << c.created << " " << c.error;
  }
}

TEST(SingleInstance, AMutexThisCopyMayNotOpenMeansAnotherCopyRuns) {
  const wchar_t name[] = L"Local\\Tavrisol.SingleInstance.Test";
  EXPECT_EQ(claim_single_instance(L"Local\\Tavrisol.SingleInstance.Test.Free"),
            InstanceClaim::first);

  // As an elevated copy's mutex looks to an unelevated one: no access granted to anyone.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const HANDLE held = CreateMutexW(&attributes, TRUE, name);
  LocalFree(descriptor);
  ASSERT_TRUE(held);
  SetLastError(0);
  const HANDLE opened = CreateMutexW(nullptr, TRUE, name);
  ASSERT_EQ(opened, nullptr) << "this system grants what the mutex's security denies";
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(claim_single_instance(name), InstanceClaim::already_running);
  CloseHandle(held);
}

TEST(SingleInstance, ALaterCopyBringsTheFirstCopysWindowUp) {
  HMODULE instance = GetModuleHandleW(nullptr);
  auto window = MainWindow::create(instance, instance, false);
  ASSERT_TRUE(window) << window.error();
  const HWND main = (*window)->handle();
  ASSERT_FALSE(IsWindowVisible(main));
  ASSERT_TRUE(hand_over(kMainWindowClass, std::chrono::seconds(5)));
  // The request is posted: it arrives with this thread's messages.
  EXPECT_TRUE(wintest::wait_until(
      [&] {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        return IsWindowVisible(main) != FALSE;
      },
      std::chrono::seconds(5)));
  window->reset();
  EXPECT_FALSE(hand_over(kMainWindowClass, std::chrono::milliseconds(200)));
}

// The user's own setting for the test (a company proxy), and the prefix's setting put back
// at the end.
class UserProxy : public testing::Test {
 protected:
  void SetUp() override {
    auto before = platform::make_system_proxy()->read_current();
    ASSERT_TRUE(before) << before.error().text();
    before_ = *before;
    ASSERT_TRUE(platform::make_system_proxy()->restore(user_));
    // As the system reports it (a value written as absent reads back as absent).
    user_text_ = current();
    services_ = std::make_shared<platform::PlatformServices>(platform::make_platform_services());
  }
  void TearDown() override { (void)platform::make_system_proxy()->restore(before_); }
  // The setting now, in its JSON form (which says what differs).
  static std::string current() {
    auto now = platform::make_system_proxy()->read_current();
    EXPECT_TRUE(now) << now.error().text();
    return now ? platform::to_json(*now).dump() : std::string();
  }
  static bool ours() {
    auto now = platform::make_system_proxy()->read_current();
    return now && platform::is_our_proxy(*now);
  }
  const std::string& user() const { return user_text_; }

  const platform::ProxySnapshot user_{
      platform::WindowsProxySnapshot{1, "proxy.corp.example:3128", "<local>", std::nullopt, false}};
  std::string user_text_;
  platform::ProxySnapshot before_;
  std::shared_ptr<platform::PlatformServices> services_;
};

TEST_F(UserProxy, TheSessionsEndPutsTheUsersSettingBack) {
  ProxyKeeper keeper(services_);
  ASSERT_TRUE(keeper.enable());
  ASSERT_TRUE(ours());

  HMODULE instance = GetModuleHandleW(nullptr);
  auto window = MainWindow::create(instance, instance, false);
  ASSERT_TRUE(window) << window.error();
  (*window)->on_session_end([&] { ASSERT_TRUE(keeper.disable()); });
  const HWND main = (*window)->handle();
  // Asked whether the session may end: yes, and nothing changes yet.
  EXPECT_EQ(SendMessageW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_TRUE(ours());
  // Another program cancelled the end: still connected, still ours.
  SendMessageW(main, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_TRUE(ours());
  // The session ends.
  SendMessageW(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(current(), user());
}

TEST_F(UserProxy, RestoreProxyPutsBackWhatAGoneRunSavedAndNothingElse) {
  const auto data_dir = services_->paths->machine_data_dir();
  ASSERT_TRUE(data_dir);
  const std::filesystem::path folder = *data_dir / kJournalFolder;
  std::filesystem::create_directories(folder);
  // A run that is gone (no process has this id and start time) left the proxy ours, and a
  // child and routes, which stay for the next start.
  RunJournal left;
  left.owner_pid = 0x7ffffff0;
  left.owner_start_time = 1;
  left.proxy_enabled = true;
  left.proxy_saved = user_;
  left.routes = std::vector<std::string>{"203.0.113.7"};
  const std::filesystem::path file = folder / "2147483632.json";
  wintest::write_file(file, journal_text(left));
  ASSERT_TRUE(platform::make_system_proxy()->enable());

  const std::string program = platform::narrow(wintest::host_path(TAVRISOL_APP_EXE).native());
  auto run = platform::run_hidden_command(program, {std::string(kRestoreProxyArgument)});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status.code, 0) << run->stderr_bytes;
  EXPECT_EQ(current(), user());
  // The journal is the next start's to repair.
  auto kept = parse_journal(wintest::read_file(file));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->routes, left.routes);

  // No journal at all: a setting of ours is switched off, the user's own is left.
  std::filesystem::remove(file);
  ASSERT_TRUE(platform::make_system_proxy()->enable());
  ASSERT_TRUE(restore_left_proxy(services_));
  EXPECT_FALSE(ours());
  ASSERT_TRUE(platform::make_system_proxy()->restore(user_));
  ASSERT_TRUE(restore_left_proxy(services_));
  EXPECT_EQ(current(), user());
}

}  // namespace
}  // namespace tavrisol::shell::win32

#endif  // TAVRISOL_HAVE_SHELL_WIN32
