// The Linux start-at-login registration: the XDG autostart entry, for real on disk.
#if defined(__linux__)
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "helpers/test_support.hpp"
#include "platform/autostart.hpp"
#include "platform/platform_services.hpp"

namespace tavrisol::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error, so a missing entry
// shows up as a failed text comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AutostartLinux, EntryPathFollowsXdgConfigHomeThenHome) {
  {
    // Both variables are set, so this shows that an absolute XDG_CONFIG_HOME wins over HOME.
    test::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(autostart_entry_path(), fs::path("/cfg/autostart/app.tavrisol.vpn.desktop"));
  }
  {
    // A relative value is invalid and ignored.
    test::ScopedEnv config("XDG_CONFIG_HOME", "cfg");
    test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(autostart_entry_path(),
              fs::path("/home/u/.config/autostart/app.tavrisol.vpn.desktop"));
  }
  {
    test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(autostart_entry_path(), std::nullopt);
    // With no path to look at, asking still succeeds and answers false, and removing has nothing
    // to do. Only registering needs the folder, so it alone fails.
    EXPECT_EQ(*make_autostart()->registered(), false);
    EXPECT_TRUE(make_autostart()->set(false));
    EXPECT_EQ(make_autostart()->set(true).error().text(),
              "Failed to register the start at login: the user's configuration folder cannot be "
              "determined");
  }
}

TEST(AutostartLinux, RegisterWritesTheEntryAndRemoveTakesItAway) {
  test::TempDir dir;
  const fs::path config = dir.path() / "new config";  // made by the registration
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  const fs::path entry = config / "autostart" / "app.tavrisol.vpn.desktop";

  EXPECT_EQ(*make_autostart()->registered(), false);
  // Each call goes through a newly made object, so the answers have to come from the entry on
  // disk.
  ASSERT_TRUE(make_autostart()->set(true));
  EXPECT_EQ(*make_autostart()->registered(), true);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string text = read_text(entry);
  // The line breaks on both sides pin the whole Exec line: the quoted path of this test binary,
  // then --hidden and nothing more.
  EXPECT_NE(text.find("\nExec=\"" + self + "\" --hidden\n"), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);

  // Registering again replaces the entry; removing twice is no failure.
  ASSERT_TRUE(make_autostart()->set(true));
  EXPECT_EQ(read_text(entry), text);
  ASSERT_TRUE(make_autostart()->set(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(*make_autostart()->registered(), false);
  EXPECT_TRUE(make_autostart()->set(false));
}

// Registers the start at login in a child process under an unprivileged user id (root writes
// anywhere) and gives back its error text, or "ok".
std::string register_as_nobody() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string text = "could not drop rights";
    // The group goes first: once the user id is no longer root, setgid would be refused.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      auto result = make_autostart()->set(true);
      text = result ? "ok" : result.error().text();
    }
    (void)!write(pipe_fds[1], text.data(), text.size());
    // Leaves without returning, otherwise the child would carry on with its own copy of the
    // calling test.
    _exit(0);
  }
  // The read loop ends only when no write end is open, so keeping this one would make it wait
  // forever.
  close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

TEST(AutostartLinux, ReadOnlyConfigFolderFailsWithTheReason) {
  test::TempDir dir;
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  // Mode 0555: the folder can be listed and entered, but creating "autostart" in it is refused.
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  // The unprivileged child must be able to pass through the parent folder. A refusal there would
  // give the same error 13 without ever testing the read-only folder.
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  const std::string expected =
      "Failed to register the start at login: Permission denied (os error 13)";
  if (geteuid() == 0) {
    EXPECT_EQ(register_as_nobody(), expected);
  } else {
    auto result = make_autostart()->set(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), expected);
  }
  EXPECT_FALSE(fs::exists(config / "autostart"));
  fs::permissions(config, fs::perms::owner_all);
}

}  // namespace
}  // namespace tavrisol::platform
#endif
