/*
 * Helpers that let the Windows tests touch real system state and tidy up or wait for it. The two
 * fixtures work by scope: the constructor changes the disk or the environment, the destructor
 * undoes it. The waits for child output share one polling loop, which re-reads the whole file on
 * each pass, so a half-written file only costs another pass. System calls are turned into
 * exceptions, empty optionals or plain values.
 */
#include "win_test_support.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/paths.hpp"
#include "wide_text.hpp"

namespace tavrisol::wintest {

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  // create_directory returns false both for a name already taken and for an error, so either leads
  // to a new random name. Only a folder made here is adopted, as the destructor deletes it with
  // its contents.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate =
        std::filesystem::temp_directory_path() / ("tavrisol-wintest-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A child that was just terminated may hold its folder for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Errors go into the ignored code because a destructor must not throw. After 50 tries with 20
    // ms between them, about a second, the folder is left behind.
    std::filesystem::remove_all(path_, ignored);
    if (!std::filesystem::exists(path_, ignored)) return;
    Sleep(20);
  }
}

std::optional<std::wstring> get_env(const std::wstring& name) {
  std::wstring buffer(32768, L'\0');
  // A variable set to an empty text also gives length 0. Clearing the last error first keeps an
  // older ERROR_ENVVAR_NOT_FOUND from making it look unset.
  SetLastError(0);
  const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer.data(), 32768);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  buffer.resize(length);
  return buffer;
}

// name_ must stay declared before previous_: members are initialised in that order, and get_env
// reads name_. A null value removes the variable.
ScopedEnv::ScopedEnv(std::wstring name, std::optional<std::wstring> value)
    : name_(std::move(name)), previous_(get_env(name_)) {
  SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
  // Scopes for the same variable must nest, since each one puts back what it found.
  SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

std::filesystem::path beside_tests(const std::wstring& file_name) {
  auto dir = platform::program_dir();
  if (!dir) throw std::runtime_error("the test program's folder is unknown");
  return *dir / file_name;
}

std::filesystem::path system_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  // On success the length excludes the NUL, so it is at most MAX_PATH; a larger result is the size
  // needed and the buffer holds no path.
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("no system folder");
  return std::filesystem::path(std::wstring(buffer, length));
}

void install_system_tool_stubs() {
  const auto stub = beside_tests(L"tavrisol-stub-tool.exe");
  for (const wchar_t* name : {L"route.exe", L"netsh.exe", L"powershell.exe"}) {
    const auto target = system_folder() / name;
    std::error_code same;
    // An identical file is left alone, so repeated calls do not overwrite it. Comparing sizes
    // first avoids reading both files when they differ.
    if (std::filesystem::exists(target) &&
        std::filesystem::file_size(target, same) == std::filesystem::file_size(stub) &&
        read_file(target) == read_file(stub)) {
      continue;
    }
    std::filesystem::copy_file(stub, target, std::filesystem::copy_options::overwrite_existing);
  }
  // Wine runs its own netsh and powershell for those names in the system folder unless told
  // to take the file there.
  for (const wchar_t* name : {L"netsh.exe", L"powershell.exe"}) {
    const wchar_t native[] = L"native";
    // REG_SZ data is sized in bytes with its NUL: "native" takes 7 wide characters, 14 bytes.
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", name, REG_SZ, native,
                    sizeof native);
  }
}

// Expects an absolute path: /build/a.dll becomes Z:\build\a.dll.
std::filesystem::path host_path(const std::string& unix_path) {
  std::string windows = "Z:" + unix_path;
  for (auto& c : windows) {
    if (c == '/') c = '\\';
  }
  return std::filesystem::path(windows);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, not an error; read_json_lines relies on this
// for a log not yet created.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

nlohmann::json wait_for_json_file(const std::filesystem::path& path,
                                  std::chrono::milliseconds limit) {
  // Starting as discarded makes a timeout before the file appears look the same as one with
  // unfinished JSON.
  nlohmann::json document(nlohmann::json::value_t::discarded);
  wait_until(
      [&] {
        if (!std::filesystem::exists(path)) return false;
        // The false turns off exceptions, so incomplete text gives a discarded value and the
        // polling goes on.
        document = nlohmann::json::parse(read_file(path), nullptr, false);
        return !document.is_discarded();
      },
      limit);
  return document;
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  const std::string content = read_file(path);
  std::size_t begin = 0;
  for (std::size_t end = content.find('\n'); end != std::string::npos;
       begin = end + 1, end = content.find('\n', begin)) {
    // Blank lines are skipped, but a finished line that is not valid JSON throws.
    if (end > begin) lines.push_back(nlohmann::json::parse(content.substr(begin, end - begin)));
  }
  return lines;
}

std::vector<nlohmann::json> wait_for_tool_records(const std::filesystem::path& log,
                                                  std::size_t count, std::size_t skip,
                                                  std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> records;
  wait_until(
      [&] {
        records = read_json_lines(log);
        return records.size() >= skip + count;
      },
      limit);
  // After a timeout there may be fewer lines than skip: with skip 5 and 3 lines, 3 are erased and
  // the result is empty. Lines beyond count are kept.
  records.erase(records.begin(), records.begin() + std::min(skip, records.size()));
  // Programs that ran to their end before the next started already arrived in order; the
  // stable sort keeps that order for equal times.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    // A record without "started" counts as 0 and sorts first.
    return a.value("started", 0ull) < b.value("started", 0ull);
  });
  return records;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so the condition runs at least once even with a zero limit, and
    // once more after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool process_running(long long id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (!process) return false;
  // A process handle is signalled when the process ends, so a zero wait that times out means it
  // still runs.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

std::string RegistryValue::text() const {
  std::wstring value(reinterpret_cast<const wchar_t*>(bytes.data()),
                     bytes.size() / sizeof(wchar_t));
  // The stored text may lack its NUL, so one is removed only if present.
  if (!value.empty() && value.back() == L'\0') value.pop_back();
  return platform::narrow(value);
}

unsigned long RegistryValue::dword() const {
  DWORD value = 0;
  // Data of any other size gives 0, the same as a stored 0.
  if (bytes.size() == sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

std::optional<RegistryValue> read_user_registry_value(const std::wstring& key,
                                                      const std::wstring& name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  RegistryValue value;
  DWORD type = 0;
  DWORD size = 0;
  // The first query only asks for the size, the second fetches the data. If the value grows in
  // between, the second fails and the result is empty.
  LSTATUS status = RegQueryValueExW(handle, name.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    value.bytes.resize(size);
    status = RegQueryValueExW(handle, name.c_str(), nullptr, &type, value.bytes.data(), &size);
    value.bytes.resize(size);
    value.type = type;
  }
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

}  // namespace tavrisol::wintest
