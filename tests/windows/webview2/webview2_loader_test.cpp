// The loader: WebView2Loader.dll is taken from the given folder only, and a missing file or
// function is reported (the program then shows the runtime-missing message).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "webview2_loader.hpp"
#include "win_test_support.hpp"

namespace tavrisol::shell::win32 {
namespace {

namespace fs = std::filesystem;

class WebView2Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test: a loaded DLL stays loaded, so its file cannot be removed.
    root_ = fs::temp_directory_path() /
            ("tavrisol-loader-" + std::to_string(GetCurrentProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // What an earlier run of the same process id left (its loaded DLL kept it) goes first.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    for (const char* name : {"program", "empty", "elsewhere", "no-export"}) {
      fs::create_directories(root_ / name);
    }
    fs::copy_file(wintest::host_path(TAVRISOL_FAKE_LOADER),
                  root_ / "program" / kWebView2LoaderName);
    fs::copy_file(wintest::host_path(TAVRISOL_FAKE_LOADER),
                  root_ / "elsewhere" / kWebView2LoaderName);
    fs::copy_file(wintest::host_path(TAVRISOL_FAKE_LOADER_NO_EXPORT),
                  root_ / "no-export" / kWebView2LoaderName);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(WebView2Loader, TakesTheFunctionFromTheGivenFolder) {
  auto create = load_webview2_loader(root_ / "program");
  ASSERT_TRUE(create) << create.error();
  EXPECT_EQ((*create)(nullptr, nullptr, nullptr, nullptr), 0x2A);
}

TEST_F(WebView2Loader, NeverSearchesTheCurrentFolderOrPath) {
  // A loader in the current folder and on PATH is not taken for a folder that has none.
  wchar_t previous[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW((root_ / "elsewhere").c_str()));
  std::wstring old_path(32767, L'\0');
  old_path.resize(
      GetEnvironmentVariableW(L"PATH", old_path.data(), static_cast<DWORD>(old_path.size())));
  SetEnvironmentVariableW(L"PATH", ((root_ / "elsewhere").wstring() + L";" + old_path).c_str());
  auto create = load_webview2_loader(root_ / "empty");
  SetEnvironmentVariableW(L"PATH", old_path.c_str());
  SetCurrentDirectoryW(previous);
  ASSERT_FALSE(create);
  EXPECT_NE(create.error().find("WebView2Loader.dll"), std::string::npos) << create.error();
}

TEST_F(WebView2Loader, ALoaderWithoutTheFunctionIsRefused) {
  auto create = load_webview2_loader(root_ / "no-export");
  ASSERT_FALSE(create);
  EXPECT_NE(create.error().find("has no CreateCoreWebView2EnvironmentWithOptions"),
            std::string::npos)
      << create.error();
}

}  // namespace
}  // namespace tavrisol::shell::win32
