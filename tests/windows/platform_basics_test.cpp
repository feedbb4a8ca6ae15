// The platform error text and the program's folders on Windows.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "win_test_support.hpp"

namespace tavrisol::platform {
namespace {

TEST(OsError, IsTheSystemMessageFollowedByTheCode) {
  // Wine's texts differ from Windows': only the shape is checked.
  for (const int code : {2, 5, 87, 10060, 10061, 0x2AF9}) {
    const OsError error = os_error(code);
    EXPECT_EQ(error.code, code);
    ASSERT_FALSE(error.message.empty()) << code;
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(error.message.back()))) << code;
    EXPECT_EQ(error.message.find('\n'), std::string::npos) << code;
    EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(code) + ")");
  }
}

TEST(OsError, UnknownCodesStillGiveText) {
  const OsError error = os_error(0x2000FFFF);
  EXPECT_FALSE(error.message.empty());
  EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(0x2000FFFF) + ")");
}

TEST(OsError, LastErrorIsTheThreadsLastError) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(last_os_error().code, 5);
}

TEST(Paths, UserDataIsTheRoamingAppDataFolderOfTheIdentifier) {
  wchar_t* roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  const std::filesystem::path expected = std::filesystem::path(roaming) / L"app.tavrisol.vpn";
  CoTaskMemFree(roaming);
  const auto dir = user_data_dir("app.tavrisol.vpn");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, expected);
  EXPECT_EQ(dir->parent_path().filename(), L"Roaming");
}

TEST(Paths, ProgramFolderHoldsTheRunningProgram) {
  const auto dir = program_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::exists(*dir / "tavrisol_windows_tests.exe"));
}

}  // namespace
}  // namespace tavrisol::platform
