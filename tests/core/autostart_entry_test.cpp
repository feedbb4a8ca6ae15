// The start-at-login registration's text forms.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart_entry.hpp"

namespace tavrisol::platform {
namespace {

// The match is on a whole argument and is case-sensitive: a value suffix, a single dash or
// capitals make it a different argument.
TEST(AutostartText, StartHiddenIsOneExactArgumentAnywhereOnTheLine) {
  struct Case {
    std::vector<std::string_view> arguments;
    bool hidden;
  };
  const Case cases[] = {
      {{}, false},
      {{"--hidden"}, true},
      {{"--verbose", "--hidden", "x"}, true},
      {{"--hidden=1"}, false},
      {{"-hidden"}, false},
      {{"--HIDDEN"}, false},
      {{"hidden"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_start_hidden(c.arguments), c.hidden)
        << (c.arguments.empty() ? "(none)" : std::string(c.arguments.front()));
  }
}

// The path has a space and non-ASCII letters. The quotes keep it in one piece, and --hidden stays
// outside them to arrive as an argument of its own.
TEST(AutostartText, RunValueQuotesThePathAndAddsTheArgument) {
  EXPECT_EQ(autostart_run_command("C:\\Users\\Анна Ли\\AppData\\Local\\Tavrisol\\tavrisol.exe"),
            "\"C:\\Users\\Анна Ли\\AppData\\Local\\Tavrisol\\tavrisol.exe\" --hidden");
}

// Two layers of escaping add up: a\b becomes a\\b inside the quotes, then a\\\\b in the entry's
// value. A percent sign is doubled because a single one starts a field code.
TEST(AutostartText, DesktopExecQuotesReservedCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/bin/tavrisol", R"("/usr/bin/tavrisol")"},
      {"/home/a b/tavrisol", R"("/home/a b/tavrisol")"},
      // Inside the quotes: ", `, $ and \ take a backslash; the value then doubles each one.
      {R"(/opt/x"y/t)", R"("/opt/x\\"y/t")"},
      {"/opt/$HOME/`t`", R"("/opt/\\$HOME/\\`t\\`")"},
      {R"(/opt/a\b)", R"("/opt/a\\\\b")"},
      {"/opt/%f;t", R"("/opt/%%f;t")"},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(desktop_exec_quoted(path), quoted) << path;
}

TEST(AutostartText, DesktopEntryStartsTheProgramHidden) {
  const std::string entry = autostart_desktop_entry("/usr/bin/tavrisol");
  // With start position 0, rfind can match only at the very beginning, so the header must come
  // first. The newline leading each search below ties the key to the start of a line.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/tavrisol\" --hidden\n"), std::string::npos);
  EXPECT_NE(entry.find("\nName=Tavrisol\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrisol::platform
