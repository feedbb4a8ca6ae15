// The start at login under Wine's registry: the HKCU Run value "Tavrisol" holds the running
// program's quoted path and the start-hidden argument; removing it twice succeeds.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/platform_services.hpp"
#include "wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string running_program() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return platform::narrow(path);
}

TEST(Autostart, RunValueHoldsTheQuotedProgramAndTheHiddenArgument) {
  ASSERT_TRUE(platform::make_autostart()->set(false));
  EXPECT_EQ(*platform::make_autostart()->registered(), false);
  EXPECT_FALSE(wintest::read_user_registry_value(kRunKey, L"Tavrisol"));

  ASSERT_TRUE(platform::make_autostart()->set(true));
  EXPECT_EQ(*platform::make_autostart()->registered(), true);
  const auto value = wintest::read_user_registry_value(kRunKey, L"Tavrisol");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, static_cast<unsigned long>(REG_SZ));
  EXPECT_EQ(value->text(), "\"" + running_program() + "\" --hidden");

  ASSERT_TRUE(platform::make_autostart()->set(false));
  EXPECT_FALSE(wintest::read_user_registry_value(kRunKey, L"Tavrisol"));
  EXPECT_EQ(*platform::make_autostart()->registered(), false);
  EXPECT_TRUE(platform::make_autostart()->set(false)) << "removing what is not there succeeds";
}

}  // namespace
}  // namespace tavrisol
