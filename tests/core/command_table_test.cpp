// The command table is the one list of commands: tavrisol-cmd prints it, the reply
// envelope is built from its answers, and the interface calls no name outside it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "commands.hpp"
#include "helpers/test_support.hpp"
#include "platform/process.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;

TEST(CommandTable, ListCommandsPrintsTheTable) {
  auto run = platform::run_hidden_command(TAVRISOL_CMD, {"--list-commands"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status.code, 0);
  std::string expected;
  for (const auto& command : command_table()) {
    expected += std::string(command.name) + (command.takes_manager_lock ? " locking" : "") + "\n";
  }
  EXPECT_EQ(run->stdout_bytes, expected);
  EXPECT_EQ(run->stdout_bytes,
            "vpn_connect locking\nvpn_disconnect locking\nvpn_get_status locking\n"
            "vpn_get_stats locking\nvpn_ping locking\nproxy_enable\nproxy_disable\nautostart_get\n"
            "autostart_set\nkill_switch_get locking\nkill_switch_set locking\n");
}

// Every command name the interface's sources pass to a command call is in the table, and
// every command of the table is named somewhere in them.
TEST(CommandTable, MatchesTheInterfacesCommandNames) {
  const fs::path ui = fs::path(TAVRISOL_DEFAULT_SOURCE_DIR) / "ui" / "src";
  if (std::string(TAVRISOL_DEFAULT_SOURCE_DIR).empty() || !fs::is_directory(ui)) {
    GTEST_SKIP() << "the interface's sources are not beside this build";
  }
  // A call of anything named like "invoke" whose first argument is a literal name.
  const std::regex called(R"(\w*[Ii]nvoke\w*\s*(?:<[^>()]*>)?\(\s*['"`]([a-z_]+)['"`])");
  const std::regex literal(R"(['"`]((?:vpn|proxy|autostart|kill_switch)_[a-z_]+)['"`])");
  const std::regex list(R"(COMMAND_NAMES\s*=\s*\[([^\]]*)\])");
  std::set<std::string> called_names, literals, listed;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find(".test.") != std::string::npos) continue;
    if (!(name.ends_with(".ts") || name.ends_with(".tsx"))) continue;
    const std::string text = test::read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), called), end; it != end; ++it) {
      called_names.insert((*it)[1]);
    }
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
      literals.insert((*it)[1]);
    }
    // The interface's own list of the commands, where it keeps one.
    if (std::smatch found; std::regex_search(text, found, list)) {
      const std::string items = found[1];
      for (std::sregex_iterator it(items.begin(), items.end(), literal), end; it != end; ++it) {
        listed.insert((*it)[1]);
      }
    }
  }
  ASSERT_FALSE(literals.empty()) << "no command name found under " << ui;
  for (const auto& name : called_names) EXPECT_TRUE(is_command_name(name)) << name;
  std::set<std::string> table;
  for (const auto& command : command_table()) {
    table.insert(std::string(command.name));
    EXPECT_TRUE(literals.count(std::string(command.name))) << command.name;
  }
  if (!listed.empty()) EXPECT_EQ(listed, table);
}

TEST(ReplyEnvelope, OneFormForEveryAnswer) {
  struct Case {
    nlohmann::json id;
    CommandAnswer answer;
    const char* text;
  } cases[] = {
      {1, CommandAnswer::success(), R"({"id":1,"ok":true,"value":null})"},
      {"a", CommandAnswer::success("connected"), R"({"id":"a","ok":true,"value":"connected"})"},
      {nullptr, CommandAnswer::success(17), R"({"id":null,"ok":true,"value":17})"},
      {{{"k", 2}},
       CommandAnswer::failure("Timeout"),
       R"({"id":{"k":2},"ok":false,"error":"Timeout"})"},
      {2, CommandAnswer::failure("say \"no\"\n"), R"({"id":2,"ok":false,"error":"say \"no\"\n"})"},
      // Invalid UTF-8 is replaced, never refused.
      {3, CommandAnswer::failure("bad \xff byte"),
       "{\"id\":3,\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_envelope(c.id, c.answer), c.text);

  nlohmann::ordered_json record;
  record["upload_speed"] = 1;
  record["download_speed"] = 2;
  EXPECT_EQ(reply_envelope(4, CommandAnswer::success(record)),
            R"({"id":4,"ok":true,"value":{"upload_speed":1,"download_speed":2}})");
}

}  // namespace
}  // namespace tavrisol
