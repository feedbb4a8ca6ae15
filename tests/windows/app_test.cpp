// tavrisol.exe as a user meets it under Wine. With the WebView2 host (and no WebView2
// runtime, as under Wine) it says the runtime is needed and ends with exit code 1, whether
// the loader beside it finds no runtime or the loader itself is missing. In a build without
// the WebView2 SDK it starts with its window and tray icon and says so in a message box;
// closing the window hides it, a left click on the tray icon brings it back, and the tray's
// "quit" ends the program with exit code 0.
#ifdef TAVRISOL_HAVE_SHELL_WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/process.hpp"
#include "tray_icon.hpp"
#include "wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol::shell::win32 {
namespace {

// Waits for the program's message box titled "Tavrisol"; its text, and the program's id.
std::wstring await_message_box(DWORD& pid, HWND& box) {
  box = nullptr;
  if (!wintest::wait_until(
          [&] {
            HWND candidate = FindWindowW(L"#32770", L"Tavrisol");
            if (!candidate) return false;
            GetWindowThreadProcessId(candidate, &pid);
            box = candidate;
            return true;
          },
          std::chrono::seconds(30))) {
    return {};
  }
  wchar_t text[1024] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 1024);
  return text;
}

#ifdef TAVRISOL_HAVE_WEBVIEW2

TEST(App, WithoutAWebViewRuntimeSaysWhatIsNeededAndEndsWithCode1) {
  // As built (the SDK's loader beside it, finding no runtime), and copied alone into a
  // folder without the loader.
  const std::filesystem::path built = wintest::host_path(TAVRISOL_APP_EXE);
  wintest::TempDir alone;
  std::filesystem::copy_file(built, alone.path() / "tavrisol.exe");
  ASSERT_TRUE(std::filesystem::exists(built.parent_path() / "WebView2Loader.dll"));
  for (const auto& exe : {built, alone.path() / "tavrisol.exe"}) {
    const std::string program = platform::narrow(exe.native());
    auto run =
        std::async(std::launch::async, [&] { return platform::run_hidden_command(program, {}); });
    DWORD pid = 0;
    HWND box = nullptr;
    const std::wstring text = await_message_box(pid, box);
    ASSERT_TRUE(box) << program;
    EXPECT_NE(text.find(L"Для работы Tavrisol нужен Microsoft Edge WebView2 Runtime"),
              std::wstring::npos)
        << platform::narrow(text);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << program;
    auto result = run.get();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status.code, 1) << program;
    EXPECT_NE(result->stderr_bytes.find("Microsoft Edge WebView2 Runtime"), std::string::npos)
        << result->stderr_bytes;
    // Nothing of the program is left: its tray window is gone with it.
    EXPECT_FALSE(wintest::process_running(pid));
  }
}

#else

struct Search {
  DWORD pid;
  const wchar_t* class_name;
  HWND found;
};

BOOL CALLBACK match_window(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (pid == search->pid && wcscmp(name, search->class_name) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND find_window_of(DWORD pid, const wchar_t* class_name) {
  Search search{pid, class_name, nullptr};
  EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST(App, StartsHidesOnCloseComesBackFromTheTrayAndQuits) {
  const std::string program = platform::narrow(wintest::host_path(TAVRISOL_APP_EXE).native());
  // The program runs as a console tool would, so that its standard error is captured.
  auto run =
      std::async(std::launch::async, [&] { return platform::run_hidden_command(program, {}); });

  // The message box that stands in for the interface, and the program's windows.
  HWND box = nullptr;
  DWORD pid = 0;
  const std::wstring text = await_message_box(pid, box);
  ASSERT_TRUE(box);
  EXPECT_NE(text.find(L"The WebView2 SDK is needed for the complete Windows app"),
            std::wstring::npos)
      << platform::narrow(text);
  PostMessageW(box, WM_COMMAND, IDOK, 0);

  const HWND main = find_window_of(pid, L"TavrisolMainWindow");
  const HWND tray = find_window_of(pid, L"TavrisolTrayWindow");
  ASSERT_TRUE(main);
  ASSERT_TRUE(tray);
  EXPECT_TRUE(IsWindowVisible(main));

  // Closing hides; the program stays.
  SendMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(main));
  EXPECT_TRUE(wintest::process_running(pid));
  // A left click on the tray icon brings the window back.
  SendMessageW(tray, TrayIcon::kCallbackMessage, TrayIcon::kIconId, WM_LBUTTONUP);
  EXPECT_TRUE(IsWindowVisible(main));

  // "quit" ends the program with exit code 0.
  PostMessageW(tray, WM_COMMAND, MAKEWPARAM(TrayIcon::kQuitCommand, 0), 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = run.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status.code, 0);
  // The tunnel manager's report of its components, one line each.
  for (const char* label : {"[VPN] XRay: \"", "[VPN] tun2socks: \"", "[VPN] wintun: \""}) {
    EXPECT_NE(result->stderr_bytes.find(label), std::string::npos) << result->stderr_bytes;
  }
}

#endif  // TAVRISOL_HAVE_WEBVIEW2

}  // namespace
}  // namespace tavrisol::shell::win32

#endif  // TAVRISOL_HAVE_SHELL_WIN32
