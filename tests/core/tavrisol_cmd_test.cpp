// tavrisol-cmd as people and scripts use it: JSON lines in, JSON lines out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helpers/test_support.hpp"
#include "platform/process.hpp"

namespace tavrisol {
namespace {

// What one run left behind: the parsed stdout lines in the order printed, the raw stderr text and
// the exit code. The code stays empty when the command could not be run, so a check against 0
// fails then too.
struct CmdRun {
  std::vector<nlohmann::json> answers;
  std::string progress;
  std::optional<int> exit_code;
};

// Feeds the input through a file and a shell redirection. HOME points into the temporary folder
// and XDG_DATA_HOME is emptied, so the user's own data folder is not used, and the memory backend
// keeps GSettings changes off the desktop. The paths stand in single quotes, so they must not
// contain one.
CmdRun run_cmd(const std::string& input) {
  test::TempDir dir;
  test::write_file(dir.path() / "in", input);
  auto run = platform::run_hidden_command(
      "/bin/sh",
      {"-c", "HOME='" + dir.path().string() + "' XDG_DATA_HOME= GSETTINGS_BACKEND=memory '" +
                 std::string(TAVRISOL_CMD) + "' < '" + (dir.path() / "in").string() + "'"});
  CmdRun result;
  if (!run) return result;
  result.exit_code = run->status.code;
  result.progress = run->stderr_bytes;
  std::istringstream lines(run->stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    // parse() throws on anything that is not JSON, so a stray or blank line on stdout fails the
    // test.
    result.answers.push_back(nlohmann::json::parse(line));
  }
  return result;
}

// Finds an answer by its id, so the tests do not depend on the order of the answers. The pointer
// leads into run.answers and is valid only as long as the run is.
const nlohmann::json* answer_for(const CmdRun& run, const nlohmann::json& id) {
  for (const auto& answer : run.answers) {
    if (answer["id"] == id) return &answer;
  }
  return nullptr;
}

TEST(TavrisolCmd, AnswersEachRequestAndExitsAtTheEndOfInput) {
  auto run = run_cmd(R"({"id":1,"cmd":"vpn_get_status"})"
                     "\n"
                     R"({"id":"two","cmd":"vpn_ping","args":{"host":"127.0.0.1","port":"443"}})"
                     "\n"
                     R"({"id":3,"cmd":"vpn_connect","args":{"configJson":{}}})"
                     "\n"
                     "this is not json\n"
                     R"({"id":[4],"cmd":"Vpn_get_status"})"
                     "\n"
                     "\n"
                     R"({"id":5,"cmd":7})"
                     "\n");
  ASSERT_EQ(run.exit_code, 0);
  // Seven lines go in and six answers come out, because the blank line gets none.
  ASSERT_EQ(run.answers.size(), 6u);

  auto* status = answer_for(run, 1);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(*status, nlohmann::json::parse(R"({"id":1,"ok":true,"value":"disconnected"})"));

  auto* ping = answer_for(run, "two");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ((*ping)["ok"], false);
  EXPECT_EQ((*ping)["error"],
            "vpn_ping: argument \"port\" must be an integer from 0 to 65535, got string \"443\"");

  auto* connect = answer_for(run, 3);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ((*connect)["error"],
            "vpn_connect: argument \"configJson\" must be a string, got object");

  // Text that is not JSON has no id to echo, so its answer carries null.
  auto* malformed = answer_for(run, nullptr);
  ASSERT_NE(malformed, nullptr);
  EXPECT_EQ((*malformed)["ok"], false);

  // The id comes back as sent, even an array. Command names are case-sensitive, so the capital V
  // makes this one unknown.
  auto* unknown = answer_for(run, nlohmann::json::array({4}));
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ((*unknown)["error"], "Unknown command: no command named \"Vpn_get_status\" exists");

  // The command has the wrong type but the id was readable, so the error still carries 5.
  auto* bad_cmd = answer_for(run, 5);
  ASSERT_NE(bad_cmd, nullptr);
  EXPECT_EQ((*bad_cmd)["ok"], false);

  // rfind with position 0 tests for a prefix. The report lines go to stderr, which leaves stdout
  // to the JSON answers.
  EXPECT_EQ(run.progress.rfind("[VPN] XRay: \"", 0), 0u) << run.progress;
}

// A line nested far too deep is answered as malformed, and the lines after it still run.
TEST(TavrisolCmd, DeepLineIsRefusedAndTheNextRuns) {
  // The line is about 200 KB, far below 4 MiB, so it is the depth that gets it refused. Its id is
  // the deep part, hence the null id in the answer.
  auto run =
      run_cmd(R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') +
              R"(,"cmd":"vpn_get_status"})" + "\n" + R"({"id":2,"cmd":"vpn_get_status"})" + "\n");
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), 2u);
  auto* refused = answer_for(run, nullptr);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ((*refused)["error"],
            "malformed request: nested deeper than 128 levels or longer than 4 MiB");
  auto* status = answer_for(run, 2);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ((*status)["value"], "disconnected");
}

TEST(TavrisolCmd, EmptyInputExitsAtOnce) {
  auto run = run_cmd("");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.answers.empty());
}

}  // namespace
}  // namespace tavrisol
