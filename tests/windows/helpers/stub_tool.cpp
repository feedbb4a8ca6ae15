// Stands in for an outside program in the Windows tests; copied under the names route.exe,
// netsh.exe, powershell.exe, xray.exe and tun2socks.exe. Each start appends one JSON line
// to the file named by TAVRISOL_STUB_LOG:
//   {"tool": "<name without .exe>", "args": [...], "line": "<raw command line>",
//    "program": "<the file that ran>", "cwd": "...",
//    "pid": <process id>, "asset_dir": <XRAY_LOCATION_ASSET or null>,
//    "started": <the process's creation time, in 100 ns units>}
// A program that stays up writes its line whenever the system first runs it, possibly after
// programs started later: the creation time gives the order in which they were started.
// then prints TAVRISOL_STUB_OUTPUT_<NAME> (when set; a powershell script that lists the
// adapter or the routes prints TAVRISOL_STUB_OUTPUT_<NAME>_ADAPTER or _ROUTES) and exits with
// TAVRISOL_STUB_EXIT_<NAME> (default 0). xray and tun2socks stay up instead (at most 60 s)
// unless an exit code is set for them.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper_text.hpp"

namespace {

using tavrisol::wintest::utf8;

bool environment(const std::wstring& name, std::wstring& value) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  value.assign(buffer, length);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  wchar_t module[32768];
  const DWORD module_length = GetModuleFileNameW(nullptr, module, 32768);
  std::wstring tool = std::filesystem::path(std::wstring(module, module_length)).stem().wstring();
  for (auto& c : tool) c = static_cast<wchar_t>(std::towlower(c));
  std::wstring upper = tool;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));

  std::wstring log;
  if (environment(L"TAVRISOL_STUB_LOG", log)) {
    nlohmann::json record;
    record["tool"] = utf8(tool);
    record["args"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) record["args"].push_back(utf8(argv[i]));
    record["line"] = utf8(GetCommandLineW());
    record["program"] = utf8(std::wstring(module, module_length));
    wchar_t cwd[32768];
    record["cwd"] = utf8(std::wstring(cwd, GetCurrentDirectoryW(32768, cwd)));
    record["pid"] = GetCurrentProcessId();
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
      record["started"] =
          (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    std::wstring asset;
    record["asset_dir"] = environment(L"XRAY_LOCATION_ASSET", asset) ? nlohmann::json(utf8(asset))
                                                                     : nlohmann::json(nullptr);
    const std::string line = record.dump() + "\n";
    // Appends are serialised between stubs that run at the same time.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\tavrisol-stub-log");
    if (mutex) WaitForSingleObject(mutex, 10000);
    if (FILE* file = _wfopen(log.c_str(), L"ab")) {
      std::fwrite(line.data(), 1, line.size(), file);
      std::fclose(file);
    }
    if (mutex) {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  }

  std::wstring script, suffix;
  for (int i = 1; i < argc; ++i) script += std::wstring(argv[i]) + L" ";
  if (script.find(L"Get-NetAdapter -Name") != std::wstring::npos) suffix = L"_ADAPTER";
  if (script.find(L"Get-NetRoute -AddressFamily") != std::wstring::npos) suffix = L"_ROUTES";
  std::wstring output;
  if (environment(L"TAVRISOL_STUB_OUTPUT_" + upper + suffix, output)) {
    const std::string bytes = utf8(output);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }
  std::wstring exit_code;
  if (environment(L"TAVRISOL_STUB_EXIT_" + upper, exit_code)) {
    return static_cast<int>(std::wcstoul(exit_code.c_str(), nullptr, 10));
  }
  if (tool == L"xray" || tool == L"tun2socks") Sleep(60 * 1000);
  return 0;
}
