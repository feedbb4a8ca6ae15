// The Windows shell parts: the program file's resources, the window rules and the tray
// icon with its menu. The icons come from the built tavrisol.exe, loaded as a data file.
//
// Wine differs from Windows here: its notification area belongs to its own desktop
// program, so the icon's presence is shown through Shell_NotifyIconW's own answers; the
// mouse events a real click would bring are delivered to the icon's window directly.
#ifdef TAVRISOL_HAVE_SHELL_WIN32

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "icons.hpp"
#include "main_window.hpp"
#include "resource_ids.h"
#include "tray_icon.hpp"
#include "wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol::shell::win32 {
namespace {

// Checks the built executable's resources and headers, then drives the main window and tray icon
// as Windows would. The fixtures build on each other: one maps the executable as data, the next
// opens a hidden main window with that module, and the last adds a tray icon tied to that window.
// Teardown runs in the opposite order, so nothing outlives what it was created from. Most input is
// sent as window messages on the test's own thread, so its effect can be read as soon as the call
// returns. Posted messages take effect only once the test drains the queue itself.
std::filesystem::path app_exe() { return wintest::host_path(TAVRISOL_APP_EXE); }

class AppResources : public testing::Test {
 protected:
  void SetUp() override {
    // Mapped as data, the program's code never runs and its imports are not resolved, yet
    // FindResourceW and the icon loaders accept the handle.
    module_ = LoadLibraryExW(app_exe().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_TRUE(module_) << platform::narrow(app_exe().native());
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there is no module to free.
    if (module_) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

// Looks a name up in the 040904b0 block alone (US English, Unicode); the same string under another
// language is not found. The value points into `info`, so it is copied out. A missing entry comes
// back as a visible marker, which makes the comparison fail with a readable message.
std::wstring version_string(const std::vector<unsigned char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!VerQueryValueW(info.data(), query.c_str(), &value, &length) || !value) return L"<missing>";
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST_F(AppResources, VersionResourceCarriesTheProgramsIdentity) {
  const std::wstring path = app_exe().wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query returns a pointer into `info` rather than a copy, so the buffer has to stay
  // alive and unchanged while `fixed` is used.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each DWORD packs two 16-bit parts, the high word first: 0x00010000 is major 1, minor 0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);           // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  const std::pair<const wchar_t*, const wchar_t*> strings[] = {
      {L"CompanyName", L"tavrisol"},
      {L"FileDescription", L"Tavrisol"},
      {L"FileVersion", L"1.0.0"},
      {L"LegalCopyright", L"Copyright 2026 Tavrisol"},
      {L"OriginalFilename", L"tavrisol.exe"},
      {L"ProductName", L"Tavrisol"},
      {L"ProductVersion", L"1.0.0"}};
  for (const auto& [name, expected] : strings) {
    EXPECT_EQ(version_string(info, name), expected) << platform::narrow(name);
  }
}

// Also: Windows 10/11 behaviour (supportedOS), sharp text on every monitor (PerMonitorV2)
// and paths past MAX_PATH (longPathAware).
TEST_F(AppResources, ManifestAsksForCommonControls6AndNoElevation) {
  // Id 1 is the one under which Windows looks for an executable's own manifest.
  HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_TRUE(found);
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module_, found)));
  // Resource data has no terminating zero, so the length must come from SizeofResource.
  const std::string manifest(bytes, SizeofResource(module_, found));
  // The searches compare raw text: reordering the attributes or changing the spacing in the
  // manifest fails the test even if its meaning stays the same.
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
  for (const char* text : {"<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
                           ">PerMonitorV2</dpiAwareness>", ">true</longPathAware>"}) {
    EXPECT_NE(manifest.find(text), std::string::npos) << text;
  }
}

TEST_F(AppResources, ProgramIsWindowedWithoutAConsole) {
  const std::string file = wintest::read_file(app_exe());
  ASSERT_GT(file.size(), 0x200u);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  // The DOS header's e_lfanew is the file offset of the NT headers. The file is read as raw bytes,
  // so offsets apply directly, without section mapping.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  // For a program of the GUI subsystem Windows opens no console window at start.
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

// The sizes listed in an icon group resource.
std::vector<int> icon_sizes(HMODULE module, int id) {
  // A group resource is a directory of images: three WORDs (reserved, type, count), then 14-byte
  // entries that each begin with a width byte. A missing group gives an empty list, which fails
  // the comparison in the test.
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), RT_GROUP_ICON);
  if (!found) return {};
  const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
  const WORD count = *reinterpret_cast<const WORD*>(bytes + 4);
  std::vector<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    // The second entry (i = 1) starts at byte 6 + 14 = 20. A width of 256 does not fit in a byte,
    // so the format stores it as 0.
    const BYTE width = bytes[6 + i * 14];
    sizes.push_back(width ? width : 256);
  }
  return sizes;
}

TEST_F(AppResources, IconsHoldTheirImagesAndDecodeAtTheLargestSize) {
  // Comparing whole vectors fixes the order of the images as well as their sizes.
  EXPECT_EQ(icon_sizes(module_, TAVRISOL_IDI_APP), (std::vector<int>{16, 32, 64, 128, 256}));
  EXPECT_EQ(icon_sizes(module_, TAVRISOL_IDI_TRAY), (std::vector<int>{16, 32, 64}));

  // The caller owns the returned icon and has to destroy it.
  HICON tray = load_largest_icon(module_, TAVRISOL_IDI_TRAY);
  ASSERT_TRUE(tray);
  EXPECT_EQ(icon_width(tray), 64);
  DestroyIcon(tray);
  HICON app = load_largest_icon(module_, TAVRISOL_IDI_APP);
  ASSERT_TRUE(app);
  EXPECT_EQ(icon_width(app), 256);
  DestroyIcon(app);
  EXPECT_FALSE(load_largest_icon(module_, 999));
}

class MainWindowRules : public AppResources {
 protected:
  void SetUp() override {
    AppResources::SetUp();
    // The window belongs to the test program's instance, while its icons come from the loaded
    // module. The last argument leaves it hidden, which later tests rely on as their starting
    // state.
    auto created = MainWindow::create(GetModuleHandleW(nullptr), module_, false);
    ASSERT_TRUE(created) << created.error();
    window_ = std::move(*created);
  }
  void TearDown() override {
    // The window goes before the module its resources came from is unloaded.
    window_.reset();
    AppResources::TearDown();
  }
  HWND hwnd() const { return window_->handle(); }
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowRules, OpensCentredAt900By620WithTheTitle) {
  const UINT dpi = window_->dpi();
  RECT client{};
  GetClientRect(hwnd(), &client);
  // The size is of the client area in 96-dpi units: at 144 dpi, 900 by 620 becomes 1350 by 930
  // pixels.
  EXPECT_EQ(client.right - client.left, MulDiv(900, dpi, 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(620, dpi, 96));

  RECT frame{};
  GetWindowRect(hwnd(), &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& area = monitor.rcWork;
  // Halving an odd remainder loses half a pixel: a 917-pixel frame in a 1920-pixel area starts at
  // 501 and is centred on 959.5, not 960. Hence the tolerance.
  EXPECT_NEAR((frame.left + frame.right) / 2.0, (area.left + area.right) / 2.0, 1.0);
  EXPECT_NEAR((frame.top + frame.bottom) / 2.0, (area.top + area.bottom) / 2.0, 1.0);

  wchar_t title[64] = {};
  GetWindowTextW(hwnd(), title, 64);
  EXPECT_STREQ(title, L"Tavrisol");
  const LONG style = GetWindowLongW(hwnd(), GWL_STYLE);
  for (const LONG flag : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX}) {
    // WS_CAPTION is made of two bits, so the masked value is compared with the whole flag; a
    // non-zero test would pass with only one of them set.
    EXPECT_EQ(style & flag, flag);
  }
  const auto small = reinterpret_cast<HICON>(SendMessageW(hwnd(), WM_GETICON, ICON_SMALL, 0));
  EXPECT_EQ(icon_width(small), 16);
}

TEST_F(MainWindowRules, CannotBeMadeSmallerThan700By500) {
  // The minimum is meant for the client area, but ptMinTrackSize limits the outer frame, so the
  // two are compared after the frame has been added.
  const SIZE minimum = MainWindow::outer_size(700, 500, window_->dpi());
  MINMAXINFO limits{};
  SendMessageW(hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, minimum.cx);
  EXPECT_EQ(limits.ptMinTrackSize.y, minimum.cy);

  // A resize made by code, not by dragging, is held to the same minimum.
  SetWindowPos(hwnd(), nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client{};
  GetClientRect(hwnd(), &client);
  EXPECT_EQ(client.right, MulDiv(700, window_->dpi(), 96));
  EXPECT_EQ(client.bottom, MulDiv(500, window_->dpi(), 96));
  // Larger sizes have no limit.
  SetWindowPos(hwnd(), nullptr, 0, 0, 1250, 1000, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT frame{};
  GetWindowRect(hwnd(), &frame);
  // 1250 is in outer pixels and is not scaled, so this holds only while the scaled minimum is
  // narrower than that.
  EXPECT_EQ(frame.right - frame.left, 1250);
}

TEST_F(MainWindowRules, AskingToCloseHidesTheWindow) {
  ShowWindow(hwnd(), SW_SHOW);
  ASSERT_TRUE(IsWindowVisible(hwnd()));
  SendMessageW(hwnd(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd()));
  EXPECT_FALSE(IsWindowVisible(hwnd()));
  // The system menu's route to closing. The window is already hidden here, so what is checked is
  // that it still exists.
  SendMessageW(hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(IsWindow(hwnd()));
}

// What the window tells its content about being out of sight.
class RecordingContent final : public WebViewHost {
 public:
  // Every notification in order of arrival, so tests can check the sequence and not just the final
  // state.
  std::vector<std::string> told;
  Expected<void, std::string> attach(HWND) override { return {}; }
  void resize(const RECT&) override {}
  void set_shown(bool shown) override { told.push_back(shown ? "shown" : "not shown"); }
  void set_hidden(bool hidden) override { told.push_back(hidden ? "hidden" : "not hidden"); }
};

TEST_F(MainWindowRules, OnlyAHiddenWindowCountsForTheWebViewsRelease) {
  RecordingContent content;
  // Created hidden (started at login): hidden from the start.
  window_->set_content(&content);
  // Attaching content reports the current state at once, without waiting for the next change.
  EXPECT_EQ(content.told, (std::vector<std::string>{"not shown", "hidden"}));

  content.told.clear();
  ShowWindow(hwnd(), SW_SHOW);
  ASSERT_FALSE(content.told.empty());
  // Showing must lift the hidden state before it reports the content as shown; what comes between
  // is left open.
  EXPECT_EQ(content.told[0], "not hidden");
  EXPECT_EQ(content.told.back(), "shown");

  // Minimised: out of sight, but not hidden.
  content.told.clear();
  ShowWindow(hwnd(), SW_MINIMIZE);
  // The count matches whole strings, so a "not hidden" entry would not be counted.
  EXPECT_EQ(std::count(content.told.begin(), content.told.end(), "hidden"), 0);
  EXPECT_EQ(content.told.back(), "not shown");
  ShowWindow(hwnd(), SW_RESTORE);

  content.told.clear();
  SendMessageW(hwnd(), WM_CLOSE, 0, 0);
  ASSERT_FALSE(content.told.empty());
  EXPECT_EQ(content.told[0], "hidden");
  // `content` dies with the test body, before TearDown destroys the window, so the window must let
  // go of its pointer first.
  window_->set_content(nullptr);
}

class Tray : public MainWindowRules {
 protected:
  void SetUp() override {
    MainWindowRules::SetUp();
    auto created =
        TrayIcon::create(GetModuleHandleW(nullptr), module_, hwnd(), [this] { ++quits_; });
    ASSERT_TRUE(created) << created.error();
    tray_ = std::move(*created);
  }
  void TearDown() override {
    tray_.reset();
    MainWindowRules::TearDown();
  }
  void icon_event(UINT mouse_message) {
    // wParam carries the icon's id and lParam the mouse message. SendMessageW returns only after
    // the handler has run.
    SendMessageW(tray_->window(), TrayIcon::kCallbackMessage, TrayIcon::kIconId, mouse_message);
  }
  // Whether the shell still knows the icon: only an existing icon can be modified.
  bool icon_exists(HWND owner) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = TrayIcon::kIconId;
    data.uFlags = NIF_TIP;
    wcscpy(data.szTip, L"Tavrisol");
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }
  std::unique_ptr<TrayIcon> tray_;
  int quits_ = 0;
};

TEST_F(Tray, IsCreatedWithTheImageAndDeletedWithItsValue) {
  // Kept aside because the handle is still needed to ask about the icon once the tray object is
  // gone.
  const HWND owner = tray_->window();
  EXPECT_TRUE(icon_exists(owner));
  EXPECT_EQ(icon_width(tray_->image()), 64);
  tray_.reset();
  EXPECT_FALSE(icon_exists(owner));
}

TEST_F(Tray, TaskbarCreatedAddsTheIconAgain) {
  // Explorer restarted: the new notification area has no icon until we add it again.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray_->window();
  data.uID = TrayIcon::kIconId;
  // Removes the icon without the tray object knowing, as a restarted taskbar would.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(icon_exists(tray_->window()));
  const UINT created = TrayIcon::taskbar_created_message();
  // Message 0 is WM_NULL; sending that would exercise nothing.
  ASSERT_NE(created, 0u);
  SendMessageW(tray_->window(), created, 0, 0);
  EXPECT_TRUE(icon_exists(tray_->window()));
  EXPECT_TRUE(tray_->shown());
  // Once more while the icon is there: it stays, one icon.
  SendMessageW(tray_->window(), created, 0, 0);
  EXPECT_TRUE(icon_exists(tray_->window()));
}

TEST_F(Tray, AnIconTheTaskbarRefusesAtStartComesWithTheTaskbar) {
  // No notification area yet (at login): every call fails until the taskbar is created.
  bool taskbar = false;
  int adds = 0;
  auto late = TrayIcon::create(
      GetModuleHandleW(nullptr), module_, hwnd(), [] {},
      [&](DWORD action, NOTIFYICONDATAW* data) -> BOOL {
        if (action == NIM_ADD) ++adds;
        return taskbar ? Shell_NotifyIconW(action, data) : FALSE;
      });
  ASSERT_TRUE(late) << late.error();
  const HWND owner = (*late)->window();
  EXPECT_FALSE((*late)->shown());
  EXPECT_FALSE(icon_exists(owner));
  taskbar = true;
  // Broadcast as Explorer does: the tray's window is a top-level one and hears it.
  PostMessageW(owner, TrayIcon::taskbar_created_message(), 0, 0);
  MSG message;
  // Up to 100 rounds of at most 20 ms, about two seconds if nothing arrives; a new message ends a
  // wait early.
  for (int i = 0; i < 100 && !(*late)->shown(); ++i) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (!(*late)->shown()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  EXPECT_TRUE((*late)->shown());
  // One add refused at creation and one accepted after the taskbar message.
  EXPECT_EQ(adds, 2);
  EXPECT_TRUE(icon_exists(owner));
  late->reset();
  EXPECT_FALSE(icon_exists(owner));
}

// A drop reported from another thread (the runtime) shows a balloon with the reason only
// while the main window is off screen.
TEST_F(Tray, ADropOffScreenShowsABalloonWithTheReason) {
  std::vector<std::pair<std::wstring, std::wstring>> balloons;
  auto tray = TrayIcon::create(
      GetModuleHandleW(nullptr), module_, hwnd(), [] {},
      [&](DWORD action, NOTIFYICONDATAW* data) -> BOOL {
        // Balloon requests are recorded and answered as successful without reaching the shell; all
        // other calls go through, so the icon itself is real. The texts are copied because `data`
        // is only valid during the call.
        if (action == NIM_MODIFY && (data->uFlags & NIF_INFO)) {
          balloons.emplace_back(data->szInfoTitle, data->szInfo);
          return TRUE;
        }
        return Shell_NotifyIconW(action, data);
      });
  ASSERT_TRUE(tray) << tray.error();
  const struct {
    const char* name;
    int show;
    bool balloon;
  } cases[] = {
      {"shown", SW_SHOW, false}, {"hidden", SW_HIDE, true}, {"minimised", SW_MINIMIZE, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring first gives each case the same start, whatever state the previous one left.
    ShowWindow(hwnd(), SW_RESTORE);
    ShowWindow(hwnd(), c.show);
    balloons.clear();
    // The handle is read on this thread before the other one starts, so the runtime thread never
    // touches the tray object.
    std::thread runtime([window = (*tray)->window()] {
      TrayIcon::post_drop(window, "XRay exited with code: Some(1)");
    });
    runtime.join();
    // The post is in the queue once it returned: one drain handles it.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (!c.balloon) {
      EXPECT_TRUE(balloons.empty());
      continue;
    }
    // Exactly one: a drop must not be announced twice.
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].first, L"Tavrisol");
    EXPECT_EQ(balloons[0].second, L"VPN отключился: XRay exited with code: Some(1)");
  }
  tray->reset();
}

TEST_F(Tray, MenuHoldsTheTwoItemsInOrder) {
  HMENU menu = tray_->menu();
  ASSERT_EQ(GetMenuItemCount(menu), 2);
  const std::pair<UINT, const wchar_t*> items[] = {{TrayIcon::kShowCommand, L"Открыть Tavrisol"},
                                                   {TrayIcon::kQuitCommand, L"Выход"}};
  for (int position = 0; position < 2; ++position) {
    wchar_t label[64] = {};
    GetMenuStringW(menu, position, label, 64, MF_BYPOSITION);
    EXPECT_STREQ(label, items[position].second);
    EXPECT_EQ(GetMenuItemID(menu, position), items[position].first);
    const UINT state = GetMenuState(menu, position, MF_BYPOSITION);
    // An ordinary enabled text item has none of these bits set.
    EXPECT_EQ(state & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP), 0u);
  }
}

TEST_F(Tray, LeftClickTogglesTheWindowAndOtherEventsDoNothing) {
  ASSERT_FALSE(IsWindowVisible(hwnd()));
  icon_event(WM_LBUTTONUP);
  EXPECT_TRUE(IsWindowVisible(hwnd()));
  icon_event(WM_LBUTTONUP);
  EXPECT_FALSE(IsWindowVisible(hwnd()));

  // Only the release of the left button toggles. If the press counted too, one click would toggle
  // twice and leave the window as it was.
  for (const UINT ignored :
       {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_MOUSEMOVE, WM_MBUTTONUP, WM_MBUTTONDOWN}) {
    icon_event(ignored);
    EXPECT_FALSE(IsWindowVisible(hwnd())) << ignored;
  }
  EXPECT_EQ(quits_, 0);
}

TEST_F(Tray, AMinimisedWindowCountsAsVisible) {
  ShowWindow(hwnd(), SW_SHOW);
  ShowWindow(hwnd(), SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(hwnd()));
  icon_event(WM_LBUTTONUP);
  // Windows still reports a minimised window as visible, so the click hides it instead of
  // restoring it.
  EXPECT_FALSE(IsWindowVisible(hwnd()));
  icon_event(WM_LBUTTONUP);
  EXPECT_TRUE(IsWindowVisible(hwnd()));
  // The next click has to bring it back at normal size, not as a minimised window.
  EXPECT_FALSE(IsIconic(hwnd()));
}

TEST_F(Tray, MenuItemsShowTheWindowAndQuit) {
  SendMessageW(tray_->window(), WM_COMMAND, MAKEWPARAM(TrayIcon::kShowCommand, 0), 0);
  EXPECT_TRUE(IsWindowVisible(hwnd()));
  // Again while shown: it stays shown.
  SendMessageW(tray_->window(), WM_COMMAND, MAKEWPARAM(TrayIcon::kShowCommand, 0), 0);
  EXPECT_TRUE(IsWindowVisible(hwnd()));
  EXPECT_EQ(quits_, 0);
  SendMessageW(tray_->window(), WM_COMMAND, MAKEWPARAM(TrayIcon::kQuitCommand, 0), 0);
  // Quitting only calls the callback, once; what follows is up to whoever created the tray.
  EXPECT_EQ(quits_, 1);
}

// Global because a timer callback has no parameter for passing in the test's own data.
std::atomic<bool> g_menu_seen{false};

// Runs on the test's thread, called from the menu's own message loop while the right-click call is
// still blocked. It has to be that thread, since EndMenu ends the calling thread's menu. Ticks
// before the menu is visible do nothing, and the timer tries again.
void CALLBACK close_open_menu(HWND, UINT, UINT_PTR timer, DWORD) {
  // #32768 is the system's window class for menus.
  const HWND menu = FindWindowW(L"#32768", nullptr);
  if (menu && IsWindowVisible(menu)) {
    g_menu_seen = true;
    KillTimer(nullptr, timer);
    EndMenu();
  }
}

TEST_F(Tray, RightClickOpensTheMenu) {
  g_menu_seen = false;
  // With no window given, the system picks the timer's id; the returned value is what KillTimer
  // needs.
  const UINT_PTR timer = SetTimer(nullptr, 0, 100, close_open_menu);
  // A backstop: should the menu stay open, cancel it from outside after a while.
  std::atomic<bool> done{false};
  std::thread backstop([&] {
    // Waits up to 100 × 50 ms, five seconds, and stops early once the menu has closed.
    for (int i = 0; i < 100 && !done; ++i) Sleep(50);
    if (!done) {
      // EndMenu would not reach another thread's menu, so an Escape key press is posted to it.
      if (HWND menu = FindWindowW(L"#32768", nullptr)) PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
    }
  });
  icon_event(WM_RBUTTONUP);  // returns when the menu has closed
  done = true;
  backstop.join();
  // Needed when the callback never saw a menu; otherwise the timer is already gone and the call
  // has no effect.
  KillTimer(nullptr, timer);
  // Stays false if only the backstop closed the menu, so that case fails here instead of hanging.
  EXPECT_TRUE(g_menu_seen);
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(IsWindowVisible(hwnd()));
}

}  // namespace
}  // namespace tavrisol::shell::win32

#endif  // TAVRISOL_HAVE_SHELL_WIN32
