// The command table is the one list of commands: tavrisol-cmd prints it, the reply
// envelope is built from its answers, and the interface holds a copy of its JSON form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  EXPECT_EQ(
      run->stdout_bytes,
      "vpn_connect locking\nvpn_disconnect locking\nvpn_get_status locking\n"
      "vpn_get_state locking\n"
      "vpn_get_stats locking\nvpn_ping locking\nproxy_enable\nproxy_disable\nautostart_get\n"
      "autostart_set\nkill_switch_get locking\nkill_switch_set locking\n"
      "full_system_service_get\nfull_system_service_install\nlog_read\nengine_info locking\n");
}

// The JSON form names each command's arguments with their types; the interface keeps the
// same table in ui/src/bridge/commands.json, against which its tests check the calls it
// sends. After a change to the table:
//   tavrisol-cmd --list-commands --json > ui/src/bridge/commands.json
TEST(CommandTable, ListCommandsJsonIsTheInterfacesTable) {
  auto run = platform::run_hidden_command(TAVRISOL_CMD, {"--list-commands", "--json"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status.code, 0);
  const auto printed = nlohmann::json::parse(run->stdout_bytes);
  ASSERT_EQ(printed.size(), command_table().size());
  const auto row = [&](const std::string& name) {
    for (const auto& entry : printed) {
      if (entry.value("name", "") == name) return entry;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(row("vpn_ping"),
            nlohmann::json::parse(R"({"name":"vpn_ping","managerLock":true,"arguments":[
      {"name":"host","type":"text","optional":false},
      {"name":"port","type":"port","optional":false}]})"));
  EXPECT_EQ(row("log_read"), nlohmann::json::parse(R"({"name":"log_read","managerLock":false,
      "arguments":[{"name":"since","type":"number","optional":true}]})"));

  const fs::path copy =
      fs::path(TAVRISOL_DEFAULT_SOURCE_DIR) / "ui" / "src" / "bridge" / "commands.json";
  if (std::string(TAVRISOL_DEFAULT_SOURCE_DIR).empty() || !fs::is_regular_file(copy)) {
    GTEST_SKIP() << "the interface's sources are not beside this build";
  }
  EXPECT_EQ(nlohmann::json::parse(test::read_file(copy)), printed)
      << "the interface's copy of the table differs; write it anew with\n  " << TAVRISOL_CMD
      << " --list-commands --json > " << copy.string();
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
