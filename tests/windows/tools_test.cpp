// tavrisol-cmd.exe, the core's JSON-lines driver, under Wine: requests on standard input,
// one answer per line on standard output.
#include <windows.h>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <map>
#include <sstream>

#include "wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol {
namespace {

// Runs `program` with `input` on its standard input and gives its standard output.
std::string run_with_input(const std::filesystem::path& program, const std::string& input) {
  // Handles made with this are inheritable, which the child needs to use them as its standard
  // streams.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return "<no pipe>";
  // The child must not inherit our write end: holding it open itself, it would never see the end
  // of its input.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return "<no pipe>";
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = null_device;
  // CreateProcessW may write into the command line, so it gets a mutable buffer; the quotes keep a
  // path with spaces in one piece.
  std::wstring line = L"\"" + program.wstring() + L"\"";
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  // The child has its own copies by now. While ours of out_write stayed open, the read loop below
  // would never see the pipe break.
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(null_device);
  if (!started) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    return "<not started>";
  }
  CloseHandle(info.hThread);
  DWORD written = 0;
  WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  // Closing the last write end is what tells the child that no more requests follow.
  CloseHandle(in_write);
  std::string output;
  char buffer[4096];
  // ReadFile fails once the child's end is closed and the pipe is drained, which ends the loop. A
  // chunk may cut a line anywhere, so lines are split by the caller.
  DWORD count = 0;
  while (ReadFile(out_read, buffer, sizeof buffer, &count, nullptr)) output.append(buffer, count);
  CloseHandle(out_read);
  WaitForSingleObject(info.hProcess, 30000);
  CloseHandle(info.hProcess);
  return output;
}

TEST(TavrisolCmd, AnswersEachRequestLineUnderWine) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. Nothing calls accept: the listen backlog is enough
  // for a TCP connect to succeed.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  const std::string requests =
      "{\"id\":1,\"cmd\":\"vpn_get_status\"}\r\n"
      "{\"id\":2,\"cmd\":\"proxy_disable\"}\r\n"
      "{\"id\":3,\"cmd\":\"vpn_ping\",\"args\":{\"host\":\"127.0.0.1\",\"port\":" +
      std::to_string(port) +
      "}}\r\n"
      "{\"id\":4,\"cmd\":\"vpn_ping\",\"args\":{\"host\":\"127.0.0.1\",\"port\":65536}}\r\n";
  const std::string output = run_with_input(wintest::host_path(TAVRISOL_CMD_EXE), requests);

  // Keyed by id, so the order of the answers does not matter, and a repeated id would leave fewer
  // than four entries.
  std::map<int, nlohmann::json> answers;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // text-mode output
    if (line.empty()) continue;
    // The "<no pipe>" and "<not started>" texts are not JSON, so parse throws on them and the test
    // fails here.
    auto answer = nlohmann::json::parse(line);
    answers[answer["id"].get<int>()] = answer;
  }
  ASSERT_EQ(answers.size(), 4u) << output;
  EXPECT_EQ(answers[1]["value"], "disconnected");
  EXPECT_EQ(answers[2]["ok"], true);
  EXPECT_EQ(answers[2]["value"], nullptr);
  EXPECT_EQ(answers[3]["ok"], true) << answers[3].dump();
  EXPECT_TRUE(answers[3]["value"].is_number_unsigned());
  // Port 65536 is one more than 16 bits can hold (65535).
  EXPECT_EQ(answers[4]["ok"], false);
}

}  // namespace
}  // namespace tavrisol
