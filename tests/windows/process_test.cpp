// Running outside programs on Windows: the command line each argument travels on, the
// captured output of console tools, the program search, and children that end when their
// value is released.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "command_line.hpp"
#include "platform/process.hpp"
#include "wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol::platform {
namespace {

using wintest::beside_tests;
using wintest::ScopedEnv;
using wintest::TempDir;

// The statistics reading's script: it must reach powershell as one argument.
const std::string kStatsScript =
    "$a = Get-NetAdapterStatistics -Name 'Tavrisol' -ErrorAction SilentlyContinue; if ($a) { "
    "\"$($a.ReceivedBytes)|$($a.SentBytes)\" } else { \"0|0\" }";

// The full path in UTF-8, since run_hidden_command takes its program as a narrow string. With a
// bare name the search would go to the system folder, where this helper does not lie.
std::string child_program() { return narrow(beside_tests(L"tavrisol-win-child.exe").native()); }

TEST(CommandLine, QuotesEachArgumentByTheStandardRules) {
  struct Case {
    std::string argument;
    std::wstring written;
  };
  const Case cases[] = {
      {"plain", L"plain"},
      {"", L"\"\""},
      {"two words", L"\"two words\""},
      {"tab\there", L"\"tab\there\""},
      {"say\"hi\"", L"\"say\\\"hi\\\"\""},
      {"C:\\dir\\", L"C:\\dir\\"},              // no quotes needed: kept as it is
      {"C:\\my dir\\", L"\"C:\\my dir\\\\\""},  // trailing backslash doubled
      {"a\\\"b", L"\"a\\\\\\\"b\""},            // backslash before a quote doubled
      {"\\\\server\\share", L"\\\\server\\share"},
      {"-Command", L"-Command"},
  };
  for (const auto& c : cases) {
    std::wstring line;
    append_command_line_argument(line, widen(c.argument));
    EXPECT_EQ(line, c.written) << c.argument;
  }
}

TEST(CommandLine, WritesTheStatisticsScriptAsOneQuotedArgument) {
  // Pins the script's text: an edit that changes its length has to be made here knowingly.
  ASSERT_EQ(kStatsScript.size(), 142u);
  auto line = build_command_line(L"powershell", {"-Command", kStatsScript});
  ASSERT_TRUE(line);
  std::string escaped;
  // Escaping the quotes alone is enough for this script, as it holds no backslash. Its four quotes
  // turn 142 characters into 146, before the outer pair.
  for (const char c : kStatsScript) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  // The program's name is quoted even without a blank in it, while -Command, which needs no
  // quotes, stays bare.
  EXPECT_EQ(narrow(*line), "\"powershell\" -Command \"" + escaped + "\"");
}

TEST(CommandLine, RefusesWhatNoCommandLineCanCarry) {
  // The length 10 is given so that the string keeps what follows the NUL; built from the literal
  // alone it would stop at "nul". Windows takes the command line as NUL-terminated text, so the
  // rest of such an argument would be lost.
  EXPECT_FALSE(build_command_line(L"tool", {std::string("nul\0inside", 10)}));
  // A quote inside the program's name cannot be escaped: in the first word of a command line
  // quotes just open and close, and backslashes are plain characters.
  EXPECT_FALSE(build_command_line(L"to\"ol", {}));
  EXPECT_TRUE(build_command_line(L"C:\\Program Files\\tool.exe", {}));
}

// A round trip: the child's args mode reports what it received from its third word on, leaving out
// the program and the mode, so both lists compare directly with the arguments given here.
TEST(RunHiddenCommand, ArgumentsArriveUnchanged) {
  const std::vector<std::string> arguments = {"",
                                              " ",
                                              "two words",
                                              "\"",
                                              "say \"hi\"",
                                              "\\",
                                              "trailing\\",
                                              "trailing\\\\",
                                              "C:\\Program Files\\",
                                              "\\\\server\\share\\",
                                              "a\\\"b",
                                              "tab\there",
                                              "line\nbreak",
                                              "Привет, мир",
                                              "x=\"1 2\"",
                                              kStatsScript,
                                              "-Command",
                                              "end"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto result = run_hidden_command(child_program(), all);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->status.code, 0);
  const auto report = nlohmann::json::parse(result->stdout_bytes);
  // Split by the C runtime (what a program's main sees) and by CommandLineToArgvW.
  EXPECT_EQ(report["argv"].get<std::vector<std::string>>(), arguments);
  // Tools may split their line in either way, so quoting that suits just one of the two splitters
  // has to fail here.
  EXPECT_EQ(report["parsed"].get<std::vector<std::string>>(), arguments);
}

TEST(RunHiddenCommand, EachArgumentAloneArrivesUnchanged) {
  // Each argument is now the last on its line, where a lost empty argument or a wrong closing
  // quote has nothing after it to reveal or mend it. The list mixes literals with the script,
  // hence c_str(): its elements must share one type.
  for (const std::string argument : {"", "a b", "\"", "end\\", "x\\\"y", kStatsScript.c_str()}) {
    auto result = run_hidden_command(child_program(), {"args", argument});
    ASSERT_TRUE(result) << result.error().text();
    const auto report = nlohmann::json::parse(result->stdout_bytes);
    EXPECT_EQ(report["argv"], nlohmann::json::array({argument})) << argument;
  }
}

TEST(RunHiddenCommand, CapturesBothStreamsSeparately) {
  auto result = run_hidden_command(child_program(), {"print", "to stdout\n", "to stderr\n"});
  ASSERT_TRUE(result) << result.error().text();
  // The child puts its streams in binary mode, so the line break arrives as the single byte it was
  // sent as, without a carriage return.
  EXPECT_EQ(result->stdout_bytes, "to stdout\n");
  EXPECT_EQ(result->stderr_bytes, "to stderr\n");
  EXPECT_EQ(result->status.code, 0);
}

TEST(RunHiddenCommand, GivesTheExitCodeAsASigned32BitNumber) {
  // 256 and 70000 show that the code is not cut to 8 or 16 bits, which would give 0 and 4464.
  // 3221225477 is 0xC0000005, past the signed range, and comes back as -1073741819.
  const std::pair<std::string, std::int32_t> cases[] = {
      {"0", 0},     {"3", 3},         {"255", 255},
      {"256", 256}, {"70000", 70000}, {"3221225477", static_cast<std::int32_t>(0xC0000005u)}};
  for (const auto& [written, expected] : cases) {
    auto result = run_hidden_command(child_program(), {"exit", written});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status.code, expected) << written;
  }
}

TEST(RunHiddenCommand, DrainsBothPipesWithoutStalling) {
  // Far more than a pipe holds, written to both streams in turn.
  constexpr long kBytes = 1 << 20;
  // The child writes 256 chunks of 4096 bytes to each stream, flushing after each one, so it
  // blocks as soon as either pipe is full. A caller that read one stream to its end before the
  // other would wait forever.
  auto result = run_hidden_command(child_program(), {"flood", std::to_string(kBytes)});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->stdout_bytes.size(), static_cast<size_t>(kBytes));
  EXPECT_EQ(result->stderr_bytes.size(), static_cast<size_t>(kBytes));
  EXPECT_EQ(result->status.code, 0);
}

TEST(RunHiddenCommand, GivesTheToolAnEmptyStandardInput) {
  auto result = run_hidden_command(child_program(), {"stdin"});
  ASSERT_TRUE(result) << result.error().text();
  // The child reads until end of file before it prints, so a zero count means that the end came at
  // once. With an input left open and silent it would hang instead.
  EXPECT_EQ(result->stdout_bytes, "0");
}

TEST(RunHiddenCommand, MissingProgramGivesThePlatformError) {
  auto result = run_hidden_command("tavrisol-no-such-tool", {"x"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(result.error().message.empty());
  // The message differs between systems, so it is compared with itself; the code in the text is
  // fixed, as ERROR_FILE_NOT_FOUND is 2.
  EXPECT_EQ(result.error().text(), result.error().message + " (os error 2)");
}

// Bare names run from the system folder by full path only: stubs of the same names beside
// the test program, on PATH and in the current folder never run.
TEST(RunHiddenCommand, RunsBareNamesFromTheSystemFolderOnly) {
  wintest::install_system_tool_stubs();
  TempDir temp;
  // The stubs inherit these variables when they start, so log and output must be set before the
  // first run. The output variable ends in the stub's own file name in upper case.
  ScopedEnv log(L"TAVRISOL_STUB_LOG", (temp.path() / "log.jsonl").wstring());
  ScopedEnv output(L"TAVRISOL_STUB_OUTPUT_NETSH", L"netsh stub here");
  const auto old_path = wintest::get_env(L"PATH").value_or(L"");
  // Put in front of the old PATH, so that a search along PATH would meet these stubs first.
  ScopedEnv path(L"PATH", beside_tests(L"stub-path").wstring() + L";" + old_path);
  // Without the decoys in place the test would pass while proving nothing.
  ASSERT_TRUE(std::filesystem::exists(beside_tests(L"netsh.exe")));
  ASSERT_TRUE(std::filesystem::exists(beside_tests(L"stub-path") / "route.exe"));
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(beside_tests(L"stub-path"));
  auto netsh = run_hidden_command("netsh", {"interface", "ip", "show", "config"});
  auto route = run_hidden_command("route", {"print"});
  // The current folder belongs to the whole process. It is put back before the first ASSERT, which
  // leaves the test at once and would otherwise strand later tests in the stubs' folder.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(netsh) << netsh.error().text();
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(netsh->stdout_bytes, "netsh stub here");

  // Each run ends before the next begins, and a stub logs before it exits, so the records stand in
  // the order of the calls: netsh, then route.
  const auto lines = wintest::wait_for_tool_records(temp.path() / "log.jsonl", 2);
  ASSERT_EQ(lines.size(), 2u);
  const auto folder = wintest::system_folder();
  EXPECT_EQ(lines[0]["tool"], "netsh");
  EXPECT_EQ(lines[0]["args"], nlohmann::json::array({"interface", "ip", "show", "config"}));
  // The stub asks the system which file it was loaded from, so this shows the copy that really
  // ran, whatever the command line says.
  EXPECT_EQ(lines[0]["program"], platform::narrow((folder / "netsh.exe").wstring()));
  EXPECT_EQ(lines[1]["tool"], "route");
  EXPECT_EQ(lines[1]["program"], platform::narrow((folder / "route.exe").wstring()));

  auto full = platform::system_tool_path("powershell");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(*full, folder / "powershell.exe");
}

TEST(RunHiddenCommand, NeverRunsAProgramFromTheCurrentFolder) {
  TempDir temp;
  // A name that no system tool has: if the run succeeded, the planted copy in the current folder
  // would be the one that ran.
  std::filesystem::copy_file(beside_tests(L"tavrisol-stub-tool.exe"),
                             temp.path() / "tavrisol-planted-tool.exe");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  auto result = run_hidden_command("tavrisol-planted-tool", {});
  std::filesystem::current_path(previous);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ERROR_FILE_NOT_FOUND);
}

TEST(RunHiddenCommand, ChildrenStartedMeanwhileDoNotHoldItsPipes) {
  // Children started on another thread while a tool runs must not inherit the tool's
  // output pipes: its output would then end only when they do (here after a minute).
  std::vector<ChildProcess> background;
  std::thread starter([&] {
    for (int i = 0; i < 4; ++i) {
      auto child =
          start_hidden_process(beside_tests(L"tavrisol-win-child.exe"), {"stay", "60"}, {}, {});
      if (child) background.push_back(std::move(*child));
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto result = run_hidden_command(child_program(), {"print", "out", "err"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stdout_bytes, "out");
  }
  // The limit lies between the two outcomes: three short prints finish well within it, while one
  // pipe held by a background child would stay open for about 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(40));
  // Until this join the starter thread alone touches the vector, which therefore needs no lock;
  // its size may be read afterwards.
  starter.join();
  // All four must have started, or the timing above would have tested nothing.
  EXPECT_EQ(background.size(), 4u);
}

// Start a long-running child, or fail the test.
ChildProcess start_child(const std::vector<std::string>& args, const EnvironmentAdditions& env = {},
                         const std::optional<std::filesystem::path>& dir = std::nullopt) {
  auto child = start_hidden_process(beside_tests(L"tavrisol-win-child.exe"), args, env, dir);
  // GoogleTest's ASSERT macros need a function that returns void. The failure is recorded here and
  // an empty value returned, so callers check valid() before they rely on the child.
  if (!child) {
    ADD_FAILURE() << child.error().text();
    return {};
  }
  // Moved out, because the value owns the process and releasing it ends the child.
  return std::move(*child);
}

TEST(StartHiddenProcess, RunsUntilTerminatedAndReportsTheEnd) {
  auto child = start_child({"stay", "60"});
  ASSERT_TRUE(child.valid());
  EXPECT_TRUE(wintest::process_running(child.id()));
  // The result has two layers: the outer one says whether the query worked, the inner one stays
  // empty while the child runs.
  auto early = child.try_wait();
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_FALSE(early->has_value());

  ASSERT_TRUE(child.terminate_and_wait());
  EXPECT_FALSE(wintest::process_running(child.id()));
  auto after = child.try_wait();
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->has_value());
  // Left alone, the stay mode exits with 0, so 1 shows that the termination ended it.
  EXPECT_EQ((*after)->code, 1);
  // A second terminate of an ended child is a no-op.
  EXPECT_TRUE(child.terminate_and_wait());
}

TEST(StartHiddenProcess, SeesAChildThatEndsByItself) {
  auto child = start_child({"exit", "7"});
  ASSERT_TRUE(child.valid());
  std::optional<ExitStatus> status;
  ASSERT_TRUE(wintest::wait_until([&] {
    auto polled = child.try_wait();
    // A failed query counts as not ended yet and the polling goes on.
    if (polled && *polled) status = *polled;
    return status.has_value();
  }));
  EXPECT_EQ(status->code, 7);
  EXPECT_TRUE(child.terminate_and_wait());
}

// The registered wait tells of an end by itself and never of one brought about by us.
TEST(StartHiddenProcess, WatchTellsOnlyOfAnEndByItself) {
  // Atomic because the callback may run on another thread while this one polls.
  std::atomic<int> told{0};
  auto ends = start_child({"exit", "3"});
  ASSERT_TRUE(ends.watch([&] { ++told; }));
  ASSERT_TRUE(wintest::wait_until([&] { return told.load() == 1; }));
  auto status = ends.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 3);

  // One counter serves both ways of ending a child from here: the explicit terminate, and the
  // release at the end of the block below.
  std::atomic<int> ours{0};
  auto terminated = start_child({"stay", "60"});
  ASSERT_TRUE(terminated.watch([&] { ++ours; }));
  ASSERT_TRUE(terminated.terminate_and_wait());
  {
    auto released = start_child({"stay", "60"});
    ASSERT_TRUE(released.watch([&] { ++ours; }));
  }
  EXPECT_EQ(ours.load(), 0);
  // Still 1: the first child's end was told once and not repeated.
  EXPECT_EQ(told.load(), 1);
}

TEST(StartHiddenProcess, ReleasingTheValueEndsTheProcess) {
  long long first_id = 0;
  {
    auto child = start_child({"stay", "60"});
    // The id is copied while the child exists, as the check after the block has no value left to
    // ask.
    first_id = child.id();
    ASSERT_TRUE(wintest::process_running(first_id));
  }
  // Checked at once, without polling: the release must not return before the process is gone.
  EXPECT_FALSE(wintest::process_running(first_id));

  // A slot that is overwritten ends the child it held; clearing it ends the new one.
  ChildProcess slot = start_child({"stay", "60"});
  const auto replaced = slot.id();
  // The right side is evaluated first, so the new child is already running when the assignment
  // ends the old one.
  slot = start_child({"stay", "60"});
  const auto current = slot.id();
  EXPECT_FALSE(wintest::process_running(replaced));
  EXPECT_TRUE(wintest::process_running(current));
  slot = ChildProcess();
  EXPECT_FALSE(wintest::process_running(current));
}

TEST(StartHiddenProcess, AddsEnvironmentAndSetsTheWorkingFolder) {
  TempDir temp;
  const auto record = temp.path() / "record.json";
  const auto folder = temp.path() / "work dir Ω";
  std::filesystem::create_directory(folder);
  ScopedEnv inherited(L"TAVRISOL_INHERITED", L"from the parent");
  ScopedEnv replaced(L"TAVRISOL_REPLACED", L"old value");
  // The record mode takes the file, the seconds to stay afterwards, and then the names of the
  // variables to report.
  auto child = start_child(
      {"record", narrow(record.native()), "30", "TAVRISOL_ADDED", "TAVRISOL_INHERITED",
       "TAVRISOL_REPLACED", "PATH"},
      {{"TAVRISOL_ADDED", "C:\\Users\\Тест\\AppData"}, {"tavrisol_replaced", "new value"}}, folder);
  // The child writes under a temporary name and renames the finished file, so once it appears
  // under this name it is complete.
  const auto report = wintest::wait_for_json_file(record);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["env"]["TAVRISOL_ADDED"], "C:\\Users\\Тест\\AppData");
  EXPECT_EQ(report["env"]["TAVRISOL_INHERITED"], "from the parent");
  // Names compare without regard to case: the addition replaces the inherited variable.
  EXPECT_EQ(report["env"]["TAVRISOL_REPLACED"], "new value");
  // PATH is not among the additions, so finding it shows that they are merged into the inherited
  // environment and do not replace it.
  EXPECT_FALSE(report["env"]["PATH"].is_null());
  // Compares the folders themselves and not their spelling, as one folder can be written in
  // several ways.
  EXPECT_TRUE(std::filesystem::equivalent(widen(report["cwd"].get<std::string>()), folder));
}

TEST(StartHiddenProcess, WithoutAdditionsInheritsEnvironmentAndFolder) {
  TempDir temp;
  const auto record = temp.path() / "record.json";
  ScopedEnv inherited(L"TAVRISOL_INHERITED", L"plain inheritance");
  auto child = start_child({"record", narrow(record.native()), "30", "TAVRISOL_INHERITED"});
  // Guards the case of no additions, which must mean the parent's environment and not an empty
  // one.
  const auto report = wintest::wait_for_json_file(record);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["env"]["TAVRISOL_INHERITED"], "plain inheritance");
  EXPECT_TRUE(std::filesystem::equivalent(widen(report["cwd"].get<std::string>()),
                                          std::filesystem::current_path()));
}

TEST(StartHiddenProcess, StartsProgramsWhosePathHasBlanksAndNonAsciiLetters) {
  TempDir temp;
  const auto folder = temp.path() / "Tavrisol Тест";
  std::filesystem::create_directory(folder);
  const auto program = folder / "xray.exe";
  std::filesystem::copy_file(beside_tests(L"tavrisol-win-child.exe"), program);
  const auto config = folder / "config file.json";
  const auto record = temp.path() / "record.json";
  auto child = start_hidden_process(program, {"record", narrow(record.native()), "30"}, {}, {});
  ASSERT_TRUE(child) << child.error().text();
  const auto report = wintest::wait_for_json_file(record);
  ASSERT_FALSE(report.is_discarded());
  // Here the reported list begins with the mode itself, so the file's path is at index 1, unlike
  // in the args mode. A path split at its blanks would shift or shorten it.
  EXPECT_EQ(report["argv"][1], narrow(record.native()));
  (void)config;
}

TEST(StartHiddenProcess, MissingProgramGivesThePlatformError) {
  TempDir temp;
  // The folder exists and just the file is absent; with the folder missing too, Windows would
  // report a path error, code 3, instead of 2.
  auto child = start_hidden_process(temp.path() / "xray.exe", {"run"}, {}, {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(child.error().text(), child.error().message + " (os error 2)");
}

}  // namespace
}  // namespace tavrisol::platform
