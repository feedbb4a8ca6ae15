// Where the Linux build looks for its resources and keeps the user's data.
#if defined(__linux__)
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <set>
#include <string>

#include "helpers/test_support.hpp"
#include "platform/paths.hpp"

namespace tavrisol::platform {
namespace {

namespace fs = std::filesystem;

// Checks which folder the program takes its resources from and where the user's data go. The first
// test hands choose_resource_dir a callback that looks candidates up in a set, so its folders need
// not exist on disk. The other two ask about the running process itself, the last one with
// XDG_DATA_HOME and HOME overridden for its own scope.
TEST(ResourceDir, ProgramFolderThenInstalledLibFolderThenProgramFolder) {
  struct Case {
    const char* program;
    std::set<std::string> existing;  // folders that exist
    const char* chosen;
  } cases[] = {
      {"/opt/tv", {"/opt/tv/resources"}, "/opt/tv"},
      {"/usr/bin", {"/usr/lib/tavrisol/resources"}, "/usr/lib/tavrisol"},
      {"/usr/local/bin", {"/usr/local/lib/tavrisol/resources"}, "/usr/local/lib/tavrisol"},
      // Resources beside the program win over an installed copy.
      {"/usr/bin", {"/usr/bin/resources", "/usr/lib/tavrisol/resources"}, "/usr/bin"},
      // A lib folder without resources is not taken.
      {"/usr/bin", {"/usr/lib/tavrisol"}, "/usr/bin"},
      {"/usr/bin", {}, "/usr/bin"},
  };
  for (const auto& c : cases) {
    // Candidates are normalized before the lookup, so one spelled
    // /usr/bin/../lib/tavrisol/resources would still match the entry /usr/lib/tavrisol/resources.
    const fs::path chosen = choose_resource_dir(c.program, [&](const fs::path& path) {
      return c.existing.count(path.lexically_normal().string()) > 0;
    });
    EXPECT_EQ(chosen.lexically_normal(), fs::path(c.chosen)) << c.program;
  }
}

TEST(ResourceDir, RunningProgramWithoutResourcesUsesItsFolder) {
  EXPECT_EQ(resource_dir(), program_dir());
}

TEST(UserDataDir, FallsBackToThePasswordDatabaseHome) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path expected = fs::path(entry->pw_dir) / ".local/share/app.tavrisol.vpn";
  struct Case {
    // Unset, relative and empty values must all be passed over, leaving the password database's
    // home as the base.
    std::optional<std::string> data_home, home;
  } cases[] = {{std::nullopt, std::nullopt}, {"relative/data", "relative/home"}, {"", ""}};
  for (const auto& c : cases) {
    test::ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    test::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(user_data_dir("app.tavrisol.vpn"), expected) << c.home.value_or("(unset)");
  }
  // With XDG_DATA_HOME unset, an absolute HOME wins over the password database.
  test::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv home("HOME", "/somewhere/else");
  EXPECT_EQ(user_data_dir("app.tavrisol.vpn"),
            fs::path("/somewhere/else/.local/share/app.tavrisol.vpn"));
}

}  // namespace
}  // namespace tavrisol::platform
#endif
