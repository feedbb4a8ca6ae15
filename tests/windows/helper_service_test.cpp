// The Windows helper service under Wine: its verbs over the real pipe with the service's
// logic run as a console program, the pipe's security read back, the first instance kept
// for itself, idle connections dropped, the repair at start of what a killed run left, the
// app's client refusing a pipe that the service does not serve, the helper's folder and
// system-folder rules, and the service installed, started, answering, upgraded and removed
// through the service manager.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "helper/adapter_service.hpp"
#include "helper/windows/helper_pipe.hpp"
#include "helper/windows/windows_system.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/windows/helper_pipe_client.hpp"
#include "platform/windows/wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol::helper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::HelperPipeClient;
using platform::narrow;

// The server by name (one /etc/hosts has): the helper looks it up before anything else.
const std::string kConfig = R"({"inbounds":[{"port":10808,"protocol":"socks"}],
  "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"localhost","port":443,
  "users":[{"id":"x","encryption":"none"}]}]}}]})";

fs::path helper_program() { return wintest::host_path(TAVRISOL_HELPER_EXE); }

std::string own_sid() {
  auto sid = own_user_sid();
  if (!sid) throw std::runtime_error(sid.error());
  return *sid;
}

// Puts the helper and its programs in `folder`: tun2socks is the stub tool.
void place_helper(const fs::path& folder) {
  fs::create_directories(folder);
  const auto copy = fs::copy_options::overwrite_existing;
  fs::copy_file(helper_program(), folder / "tavrisol-helper.exe", copy);
  fs::copy_file(wintest::beside_tests(L"tavrisol-stub-tool.exe"), folder / "tun2socks.exe", copy);
  wintest::write_file(folder / "wintun.dll", "not a driver");
}

// A program run to its end; its exit code (-1 when it did not run), its errors printed.
int run_to_end(const fs::path& program, const std::vector<std::string>& args) {
  auto ran = platform::run_hidden_command(narrow(program.wstring()), args);
  if (!ran) return -1;
  if (!ran->stderr_bytes.empty()) std::cerr << ran->stderr_bytes;
  return ran->status.code.value_or(-1);
}

// Wine's own ntdll exports its version; Windows's does not.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool pipe_exists(const std::wstring& pipe) {
  return WaitNamedPipeW(pipe.c_str(), 100) || GetLastError() == ERROR_SEM_TIMEOUT;
}

// The helper as a console program on a pipe of its own, from a folder of its own.
class ConsoleHelper {
 public:
  // `prepare` runs once the helper's folder and state folder are there, before it starts.
  explicit ConsoleHelper(
      const std::vector<std::string>& users, const platform::EnvironmentAdditions& env = {},
      const std::function<void(const fs::path& folder, const fs::path& state)>& prepare = {}) {
    static std::atomic<int> count{0};
    pipe_ = L"\\\\.\\pipe\\tavrisol-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(count++);
    place_helper(folder_.path());
    std::string list;
    for (const auto& user : users) list += user + "\r\n";
    wintest::write_file(state_.path() / "allowed-users.txt", list);
    if (prepare) prepare(folder_.path(), state_.path());
    auto child =
        platform::start_hidden_process(folder_.path() / "tavrisol-helper.exe",
                                       {"--console", "--any-folder", "--pipe", narrow(pipe_),
                                        "--state-dir", narrow(state_.path().wstring())},
                                       env, folder_.path());
    if (!child) throw std::runtime_error(child.error().text());
    child_ = std::move(*child);
    if (!wintest::wait_until([&] { return pipe_exists(pipe_); }))
      throw std::runtime_error("the helper's pipe did not appear");
  }

  HelperPipeClient client() const {
    const auto pid = static_cast<std::uint32_t>(child_.id());
    return HelperPipeClient(
        {pipe_, [pid]() -> Expected<std::uint32_t, std::string> { return pid; }});
  }
  const std::wstring& pipe() const { return pipe_; }
  const fs::path& folder() const { return folder_.path(); }
  const fs::path& state() const { return state_.path(); }
  platform::ChildProcess& child() { return child_; }

 private:
  wintest::TempDir folder_, state_;
  std::wstring pipe_;
  platform::ChildProcess child_;
};

TEST(HelperPipe, VerbsForTheRecordedUsersOnly) {
  wintest::TempDir logs;
  const fs::path log = logs.path() / "tools.jsonl";
  ConsoleHelper helper({own_sid()}, {{"TAVRISOL_STUB_LOG", narrow(log.wstring())},
                                     {"TAVRISOL_STUB_EXIT_TUN2SOCKS", "3"}});
  auto client = helper.client();
  const auto hello = client.hello();
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ((*hello)["helper"], "tavrisol-helper");
  EXPECT_EQ((*hello)["user"], own_sid());
  EXPECT_EQ((*hello)["verbs"].size(), 5u);
  const auto state = client.state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["status"], "disconnected");
  EXPECT_EQ(client.call("hello", {{"program", "C:\\x.exe"}}).error(),
            "hello: unknown argument \"program\"");

  // tun2socks runs from the helper's own folder with the fixed upstream, and its end
  // undoes the connect.
  const auto connected = client.connect(kConfig, false);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "tun2socks exited with code: Some(3)");
  const auto records = wintest::wait_for_tool_records(log, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(
      platform::same_program(fs::path(platform::widen(records[0]["program"].get<std::string>())),
                             {helper.folder() / "tun2socks.exe"}))
      << records[0].dump();
  EXPECT_EQ(records[0]["args"],
            json({"-device", "tun://Tavrisol", "-proxy", "socks5://127.0.0.1:10808"}));
  const auto after = client.state();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["status"], "error");
  EXPECT_EQ((*after)["kill_switch_blocking"], false);
  EXPECT_FALSE(fs::exists(helper.state() / "journal.json"));

  // Another user's helper answers nothing but the refusal, on every verb.
  ConsoleHelper others({"S-1-5-21-1-2-3-1001"});
  auto refused = others.client();
  EXPECT_EQ(refused.hello().error(), kNotRecordedText);
  EXPECT_EQ(refused.disconnect().error(), kNotRecordedText);
}

struct Ace {
  bool allow;
  std::string sid;
  DWORD mask;
  bool operator==(const Ace&) const = default;
};

TEST(HelperPipe, SecurityAsCreated) {
  ConsoleHelper helper({own_sid()});
  HANDLE pipe =
      CreateFileW(helper.pipe().c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  std::vector<Ace> aces;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    ASSERT_TRUE(header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                header->AceType == ACCESS_DENIED_ACE_TYPE);
    // Allowed and denied entries have the same shape.
    auto* entry = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&entry->SidStart, &text));
    aces.push_back({header->AceType == ACCESS_ALLOWED_ACE_TYPE, narrow(text), entry->Mask});
    LocalFree(text);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  LocalFree(descriptor);
  CloseHandle(pipe);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  const std::vector<Ace> expected = {{false, "S-1-5-2", FILE_ALL_ACCESS},
                                     {true, "S-1-5-18", FILE_ALL_ACCESS},
                                     {true, "S-1-5-32-544", FILE_ALL_ACCESS},
                                     {true, "S-1-5-4", kInteractiveAccess}};
  EXPECT_EQ(aces, expected);
  // Interactive users: no new instances of the pipe, no change of its security.
  EXPECT_EQ(kInteractiveAccess & (FILE_CREATE_PIPE_INSTANCE | WRITE_DAC | WRITE_OWNER), 0u);
  EXPECT_EQ(kInteractiveAccess & (FILE_READ_DATA | FILE_WRITE_DATA),
            DWORD(FILE_READ_DATA | FILE_WRITE_DATA));

  auto client = helper.client();
  const auto hello = client.hello();
  EXPECT_TRUE(hello) << hello.error();
}

TEST(HelperPipe, FirstInstanceKept) {
  // The pipe's first instance is the helper's: neither another process nor a second helper
  // gets the name. Wine creates another first instance all the same.
  if (under_wine()) GTEST_SKIP() << "Wine does not keep FILE_FLAG_FIRST_PIPE_INSTANCE";
  ConsoleHelper helper({own_sid()});
  auto squatter = create_pipe_instance(helper.pipe(), true);
  EXPECT_FALSE(squatter);
  if (squatter) CloseHandle(*squatter);
  EXPECT_EQ(run_to_end(helper.folder() / "tavrisol-helper.exe",
                       {"--console", "--any-folder", "--pipe", narrow(helper.pipe()), "--state-dir",
                        narrow(helper.state().wstring())}),
            1);
}

TEST(HelperPipe, IdleConnectionsAreDropped) {
  ConsoleHelper helper({own_sid()});
  HANDLE pipe = CreateFileW(helper.pipe().c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  // Nothing sent: the helper closes its end after its first-data limit (5 s).
  OVERLAPPED io{};
  io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char byte = 0;
  DWORD bytes = 0;
  const BOOL started = ReadFile(pipe, &byte, 1, nullptr, &io);
  const bool pending = !started && GetLastError() == ERROR_IO_PENDING;
  EXPECT_TRUE(pending || !started) << "the helper sent something";
  EXPECT_EQ(pending ? WaitForSingleObject(io.hEvent, 15000) : WAIT_OBJECT_0, WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(pipe, &io, &bytes, FALSE));
  CancelIoEx(pipe, &io);
  GetOverlappedResult(pipe, &io, &bytes, TRUE);
  CloseHandle(io.hEvent);
  CloseHandle(pipe);
  EXPECT_TRUE(helper.client().hello());
}

TEST(HelperRepair, WhatAKilledRunLeftIsUndoneAtStart) {
  wintest::install_system_tool_stubs();
  wintest::TempDir logs;
  const fs::path log = logs.path() / "tools.jsonl";
  wintest::ScopedEnv logged(L"TAVRISOL_STUB_LOG", log.wstring());
  // The tun2socks of a run that was killed, still up, and its journal.
  std::optional<platform::ChildProcess> left;
  std::int64_t left_pid = 0;
  ConsoleHelper helper({own_sid()}, {}, [&](const fs::path& folder, const fs::path& state) {
    auto child = platform::start_hidden_process(folder / "tun2socks.exe", {}, {}, folder);
    ASSERT_TRUE(child) << child.error().text();
    const auto identity = platform::process_identity(child->id());
    ASSERT_TRUE(identity);
    left_pid = child->id();
    AdapterJournal journal;
    journal.adapter = Journal::Engine{
        child->id(), identity->start_time, narrow((folder / "tun2socks.exe").wstring()), {}};
    journal.routes = true;
    journal.routed_servers = {"198.18.0.1"};
    journal.owner = own_sid();
    wintest::write_file(state / "journal.json", adapter_journal_json(journal).dump());
    left = std::move(*child);
  });
  EXPECT_TRUE(wintest::wait_until([&] { return !wintest::process_running(left_pid); }));
  const auto state = helper.client().state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["status"], "disconnected");
  EXPECT_FALSE(fs::exists(helper.state() / "journal.json"));
  // Its routes are deleted, with route from the system folder.
  const auto records = wintest::wait_for_tool_records(log, 4);
  std::vector<json> lines;
  for (const auto& record : records) {
    if (record["tool"] == "route") lines.push_back(record["args"]);
  }
  EXPECT_EQ(lines, (std::vector<json>{{"delete", "198.18.0.1"},
                                      {"delete", "0.0.0.0", "mask", "128.0.0.0"},
                                      {"delete", "128.0.0.0", "mask", "128.0.0.0"}}));
}

TEST(HelperPipeClientCheck, RefusesAPipeTheServiceDoesNotServe) {
  const std::wstring name =
      L"\\\\.\\pipe\\tavrisol-test-squat-" + std::to_wstring(GetCurrentProcessId());
  auto squatter = create_pipe_instance(name, true);
  ASSERT_TRUE(squatter) << squatter.error();
  const DWORD own = GetCurrentProcessId();
  auto expecting = [&](DWORD pid) {
    return HelperPipeClient(
        {name, [pid]() -> Expected<std::uint32_t, std::string> { return pid; }, 500});
  };
  auto waiting = [&] {
    DWORD available = 0;
    return PeekNamedPipe(*squatter, nullptr, 0, nullptr, &available, nullptr) ? available : 0;
  };
  auto refused = expecting(own + 4).hello();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind(platform::kHelperImpostorText, 0), 0u) << refused.error();
  EXPECT_EQ(waiting(), 0u);
  CloseHandle(*squatter);
  squatter = create_pipe_instance(name, true);
  ASSERT_TRUE(squatter) << squatter.error();

  // The same client sends its request when the server is the one it expects.
  EXPECT_EQ(expecting(own).hello().error(), "the helper did not answer in time");
  EXPECT_GT(waiting(), 0u);
  CloseHandle(*squatter);

  // Without the service, the client says so and opens nothing.
  EXPECT_EQ(HelperPipeClient({name}).hello().error(), platform::kHelperNotInstalledText);
}

TEST(HelperFolders, ProgramFilesOnlyAndToolsFromTheSystemFolder) {
  const fs::path program_files = *program_files_folder();
  std::wstring upper = (program_files / L"Tavrisol").wstring();
  for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
  const struct {
    fs::path folder;
    bool allowed;
  } cases[] = {
      {program_files / L"Tavrisol", true},
      {fs::path(upper), true},
      {program_files / L"Tavrisol" / L"bin", true},
      {program_files, false},
      {program_files / L".." / L"Users" / L"Public", false},
      {fs::path(program_files.wstring() + L" Evil") / L"Tavrisol", false},
      {wintest::beside_tests(L"x").parent_path(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program_folder_problem(c.folder).empty(), c.allowed) << narrow(c.folder.wstring());
  }
  // Started from the build's folder it refuses to serve.
  EXPECT_EQ(run_to_end(helper_program(), {"--console", "--pipe", "\\\\.\\pipe\\tavrisol-test-x"}),
            1);

  // route and netsh only from the system folder, though the helper's own folder, the
  // working folder and PATH hold others.
  wintest::install_system_tool_stubs();
  wintest::TempDir logs;
  const fs::path log = logs.path() / "tools.jsonl";
  wintest::ScopedEnv logged(L"TAVRISOL_STUB_LOG", log.wstring());
  wintest::ScopedEnv path(L"PATH", wintest::beside_tests(L"stub-path").wstring() + L";" +
                                       wintest::get_env(L"PATH").value_or(L""));
  WindowsSystem system({wintest::beside_tests(L"x").parent_path(), logs.path(), nullptr});
  ASSERT_TRUE(system.run({"route", "print"}));
  ASSERT_TRUE(system.run({"netsh", "interface", "show", "interface"}));
  const auto records = wintest::wait_for_tool_records(log, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["program"], narrow((wintest::system_folder() / "route.exe").wstring()));
  EXPECT_EQ(records[1]["program"], narrow((wintest::system_folder() / "netsh.exe").wstring()));
  EXPECT_EQ(system.run({wintest::beside_tests(L"netsh.exe").string(), "x"}).error(),
            "not a system tool");
}

TEST(HelperService, InstalledStartedAnsweringAndStoppedByTheServiceManager) {
  // As the per-user installer lays the programs out, and runs its one elevated step.
  wintest::TempDir per_user;
  place_helper(per_user.path() / "resources");
  fs::rename(per_user.path() / "resources" / "tavrisol-helper.exe",
             per_user.path() / "tavrisol-helper.exe");
  const fs::path folder = *program_files_folder() / L"Tavrisol";
  ASSERT_EQ(run_to_end(per_user.path() / "tavrisol-helper.exe", {"--setup", "--user", own_sid()}),
            0);
  for (const char* name : {"tavrisol-helper.exe", "tun2socks.exe", "wintun.dll"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  EXPECT_EQ(wintest::read_file(folder / "allowed-users.txt"), own_sid() + "\r\n");

  Expected<std::uint32_t, std::string> pid = unexpected(std::string("not asked"));
  EXPECT_TRUE(wintest::wait_until([&] {
    return bool(pid = platform::helper_service_process_id());
  })) << pid.error();
  ASSERT_TRUE(pid);
  const auto identity = platform::process_identity(*pid);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(platform::same_program(identity->image, {folder / "tavrisol-helper.exe"}));
  HelperPipeClient client;
  const auto hello = client.hello();
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ((*hello)["user"], own_sid());
  client.close();
  // A service has no console: it writes its log beside its program.
  EXPECT_NE(wintest::read_file(folder / "helper.log")
                .find("listening on " + narrow(platform::kHelperPipeName)),
            std::string::npos);

  // Setting up again (an upgrade) replaces the running service's programs.
  ASSERT_EQ(run_to_end(per_user.path() / "tavrisol-helper.exe", {"--setup", "--user", own_sid()}),
            0);
  EXPECT_TRUE(wintest::wait_until([&] { return bool(platform::helper_service_process_id()); }));
  EXPECT_TRUE(client.hello());
  client.close();

  ASSERT_EQ(run_to_end(per_user.path() / "tavrisol-helper.exe", {"--teardown"}), 0);
  EXPECT_TRUE(wintest::wait_until([&] { return !wintest::process_running(*pid); }));
  EXPECT_EQ(platform::helper_service_process_id().error(), platform::kHelperNotInstalledText);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(HelperPipeClient().hello());
}

}  // namespace
}  // namespace tavrisol::helper
