// Helper program of the Windows tests. Usage: tavrisol-win-child <mode> [values...]
//   args ...                  print {"argv": [...], "parsed": [...], "line": "..."}: the
//                             arguments as the C runtime split them, as CommandLineToArgvW
//                             splits them, and the raw command line
//   exit <code>               exit with that code (read as unsigned 32-bit)
//   stay [seconds]            sleep (60 s at most unless given), then exit 0
//   print <out> <err>         write <out> to stdout and <err> to stderr
//   flood <bytes>             write that many bytes to stdout and to stderr, interleaved
//   idle <seconds>            join the desktop (so that Wine's session programs run), then
//                             sleep
//   stdin                     read standard input to its end and print the byte count
//   record <file> <seconds> <name>...
//                             write {"argv", "cwd", "env": {name: value or null}} to
//                             <file>, then sleep
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "helper_text.hpp"

namespace {

using tavrisol::wintest::utf8;

std::string json_string(const std::wstring& text) {
  std::string out = "\"";
  for (const unsigned char c : utf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_list(int count, wchar_t** items, int first) {
  std::string out = "[";
  for (int i = first; i < count; ++i) {
    if (i > first) out += ",";
    out += json_string(items[i]);
  }
  return out + "]";
}

std::wstring current_dir() {
  wchar_t buffer[32768];
  const DWORD length = GetCurrentDirectoryW(32768, buffer);
  return std::wstring(buffer, length);
}

void sleep_seconds(unsigned long seconds) { Sleep(seconds * 1000); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  if (argc < 2) return 64;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    int parsed_count = 0;
    wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &parsed_count);
    std::string out = "{\"argv\":" + json_list(argc, argv, 2) +
                      ",\"parsed\":" + json_list(parsed_count, parsed, 2) +
                      ",\"line\":" + json_string(GetCommandLineW()) + "}";
    LocalFree(parsed);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (mode == L"exit" && argc > 2) {
    ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)));
  }
  if (mode == L"stay") {
    sleep_seconds(argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 60);
    return 0;
  }
  if (mode == L"print" && argc > 3) {
    const std::string out = utf8(argv[2]);
    const std::string err = utf8(argv[3]);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return 0;
  }
  if (mode == L"flood" && argc > 2) {
    long long remaining = std::wcstoll(argv[2], nullptr, 10);
    const std::string chunk(4096, 'x');
    while (remaining > 0) {
      const size_t n = remaining < 4096 ? static_cast<size_t>(remaining) : 4096;
      std::fwrite(chunk.data(), 1, n, stdout);
      std::fflush(stdout);
      std::fwrite(chunk.data(), 1, n, stderr);
      std::fflush(stderr);
      remaining -= static_cast<long long>(n);
    }
    return 0;
  }
  if (mode == L"idle" && argc > 2) {
    GetDesktopWindow();
    sleep_seconds(std::wcstoul(argv[2], nullptr, 10));
    return 0;
  }
  if (mode == L"stdin") {
    char buffer[4096];
    size_t total = 0;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) total += n;
    std::printf("%zu", total);
    return 0;
  }
  if (mode == L"record" && argc > 3) {
    std::string out = "{\"argv\":" + json_list(argc, argv, 1) +
                      ",\"cwd\":" + json_string(current_dir()) + ",\"env\":{";
    for (int i = 4; i < argc; ++i) {
      if (i > 4) out += ",";
      out += json_string(argv[i]) + ":";
      wchar_t value[32768];
      const DWORD length = GetEnvironmentVariableW(argv[i], value, 32768);
      out += length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND
                 ? std::string("null")
                 : json_string(std::wstring(value, length));
    }
    out += "}}";
    // Written under a temporary name and renamed, so a reader never sees half a file.
    const std::wstring final_name = argv[2];
    const std::wstring temporary = final_name + L".part";
    FILE* file = _wfopen(temporary.c_str(), L"wb");
    if (!file) return 3;
    std::fwrite(out.data(), 1, out.size(), file);
    std::fclose(file);
    if (!MoveFileExW(temporary.c_str(), final_name.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
    sleep_seconds(std::wcstoul(argv[3], nullptr, 10));
    return 0;
  }
  return 64;
}
