// Children are created with CreateProcessW and CREATE_NO_WINDOW. Each child inherits only
// the handles meant for it (an explicit handle list, and one lock around creation for the
// systems that ignore the list), so a tool's output pipes reach their end as soon as that
// tool exits, whatever else runs at the same time.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "../process.hpp"
#include "command_line.hpp"
#include "wide_text.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {
namespace {

using Handle = UniqueWinHandle;

std::mutex& creation_lock() {
  static std::mutex lock;
  return lock;
}

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = TRUE;
  return attributes;
}

Expected<Handle, OsError> open_null_device(DWORD access) {
  auto attributes = inheritable();
  Handle device(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                            OPEN_EXISTING, 0, nullptr));
  if (!device) return unexpected(last_os_error());
  return device;
}

// A pipe whose write end the child inherits; the read end stays ours alone.
Expected<std::pair<Handle, Handle>, OsError> make_output_pipe() {
  auto attributes = inheritable();
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &attributes, 0)) return unexpected(last_os_error());
  std::pair<Handle, Handle> ends{Handle(read), Handle(write)};
  if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) return unexpected(last_os_error());
  return ends;
}

// The attribute list that limits what the child inherits to `handles`.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    std::sort(handles_.begin(), handles_.end());
    handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
  }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  Expected<LPPROC_THREAD_ATTRIBUTE_LIST, OsError> build() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return unexpected(last_os_error());
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return unexpected(last_os_error());
    }
    return list_;
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Streams {
  HANDLE input;
  HANDLE output;
  HANDLE error;
};

Expected<PROCESS_INFORMATION, OsError> create_process(const std::wstring& application,
                                                      std::wstring command_line,
                                                      const Streams& streams, wchar_t* environment,
                                                      const wchar_t* working_dir) {
  InheritList inherit({streams.input, streams.output, streams.error});
  auto list = inherit.build();
  if (!list) return unexpected(list.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.input;
  startup.StartupInfo.hStdOutput = streams.output;
  startup.StartupInfo.hStdError = streams.error;
  startup.lpAttributeList = *list;

  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION info{};
  std::lock_guard guard(creation_lock());
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      environment, working_dir, &startup.StartupInfo, &info)) {
    return unexpected(last_os_error());
  }
  return info;
}

bool is_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring system_folder(UINT (*query)(wchar_t*, UINT)) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = query(buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return std::wstring(buffer, length);
}

UINT system_directory(wchar_t* buffer, UINT size) { return GetSystemDirectoryW(buffer, size); }

}  // namespace

// A bare name is a tool of the system: it is run from the system folder (System32) by its
// full path and looked up nowhere else, so a program of the same name in a folder the user
// can write (the program's own, the current one, one on PATH) never runs in its place. A
// name without an extension gets ".exe"; a path with a folder is used as it is.
Expected<std::filesystem::path, OsError> system_tool_path(std::string_view name) {
  std::filesystem::path file(widen(name));
  if (file.has_parent_path() || file.has_root_path()) return file;
  if (!file.has_extension()) file += L".exe";
  const std::wstring folder = system_folder(system_directory);
  if (folder.empty()) return unexpected(last_os_error());
  auto candidate = std::filesystem::path(folder) / file;
  if (!is_file(candidate)) return unexpected(os_error(ERROR_FILE_NOT_FOUND));
  return candidate;
}

namespace {

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring_view entry_name(std::wstring_view entry) {
  // Names may begin with "=" (the per-drive folders such as "=C:"); the name ends at the
  // first "=" after its first character.
  const size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// Our environment with the additions, each replacing a variable of the same name
// (names compare without regard to case), in the sorted order Windows expects.
Expected<std::wstring, OsError> environment_block(const EnvironmentAdditions& additions) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1)
      entries.emplace_back(entry);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : additions) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return unexpected(os_error(ERROR_INVALID_PARAMETER));
    }
    const std::wstring wide_name = widen(name);
    std::erase_if(entries, [&](const std::wstring& entry) {
      return same_name(entry_name(entry), wide_name);
    });
    entries.push_back(wide_name + L"=" + widen(value));
  }
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const auto left = entry_name(a);
        const auto right = entry_name(b);
        return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                    static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring result;
  for (const auto& entry : entries) {
    result += entry;
    result += L'\0';
  }
  if (entries.empty()) result += L'\0';
  result += L'\0';
  return result;
}

void read_to_end(HANDLE pipe, std::string& sink) {
  char buffer[8192];
  DWORD count = 0;
  // Ends when every writer has closed its end (ERROR_BROKEN_PIPE) or the read fails.
  while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr)) {
    sink.append(buffer, count);
  }
}

Expected<ExitStatus, OsError> exit_status_of(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return unexpected(last_os_error());
  return ExitStatus{static_cast<std::int32_t>(code), 0};
}

}  // namespace

Expected<CommandOutput, OsError> run_hidden_command(std::string_view program,
                                                    const std::vector<std::string>& args) {
  auto application = system_tool_path(program);
  if (!application) return unexpected(application.error());
  auto command_line = build_command_line(widen(program), args);
  if (!command_line) return unexpected(os_error(ERROR_INVALID_PARAMETER));

  auto input = open_null_device(GENERIC_READ);
  if (!input) return unexpected(input.error());
  auto out_pipe = make_output_pipe();
  if (!out_pipe) return unexpected(out_pipe.error());
  auto err_pipe = make_output_pipe();
  if (!err_pipe) return unexpected(err_pipe.error());

  auto info = create_process(application->native(), std::move(*command_line),
                             {input->get(), out_pipe->second.get(), err_pipe->second.get()},
                             nullptr, nullptr);
  if (!info) return unexpected(info.error());
  Handle process(info->hProcess);
  CloseHandle(info->hThread);
  // Only the child holds the write ends now: the reads end when it does.
  out_pipe->second.reset();
  err_pipe->second.reset();
  input->reset();

  CommandOutput output;
  // Both pipes are read at once, so a child that fills one while we wait on the other
  // never stalls.
  std::thread error_reader;
  try {
    error_reader = std::thread(read_to_end, err_pipe->first.get(), std::ref(output.stderr_bytes));
  } catch (const std::system_error&) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return unexpected(os_error(ERROR_NOT_ENOUGH_MEMORY));
  }
  read_to_end(out_pipe->first.get(), output.stdout_bytes);
  error_reader.join();

  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
    return unexpected(last_os_error());
  }
  auto status = exit_status_of(process.get());
  if (!status) return unexpected(status.error());
  output.status = *status;
  return output;
}

Expected<ChildProcess, OsError> start_hidden_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const EnvironmentAdditions& extra_env,
    const std::optional<std::filesystem::path>& working_dir) {
  auto command_line = build_command_line(program.native(), args);
  if (!command_line) return unexpected(os_error(ERROR_INVALID_PARAMETER));

  std::wstring environment;
  if (!extra_env.empty()) {
    auto block = environment_block(extra_env);
    if (!block) return unexpected(block.error());
    environment = std::move(*block);
  }

  // Standard input as ours (a copy the child may inherit), or the null device when we
  // have none; the output streams go to the null device.
  Handle input;
  const HANDLE own_input = GetStdHandle(STD_INPUT_HANDLE);
  const bool inherit_input = own_input && own_input != INVALID_HANDLE_VALUE &&
                             DuplicateHandle(GetCurrentProcess(), own_input, GetCurrentProcess(),
                                             input.out(), 0, TRUE, DUPLICATE_SAME_ACCESS);
  if (!inherit_input) {
    auto null_input = open_null_device(GENERIC_READ);
    if (!null_input) return unexpected(null_input.error());
    input = std::move(*null_input);
  }
  auto output = open_null_device(GENERIC_WRITE);
  if (!output) return unexpected(output.error());

  auto info = create_process(program.native(), std::move(*command_line),
                             {input.get(), output->get(), output->get()},
                             environment.empty() ? nullptr : environment.data(),
                             working_dir ? working_dir->c_str() : nullptr);
  if (!info) return unexpected(info.error());
  CloseHandle(info->hThread);

  ChildProcess child;
  child.native_ = reinterpret_cast<std::intptr_t>(info->hProcess);
  child.id_ = info->dwProcessId;
  return child;
}

void ChildProcess::close_native() noexcept { CloseHandle(reinterpret_cast<HANDLE>(native_)); }

Expected<std::optional<ExitStatus>, OsError> ChildProcess::try_wait() {
  if (ended_) return ended_;
  if (native_ == kNone) return unexpected(os_error(ERROR_INVALID_HANDLE));
  const auto process = reinterpret_cast<HANDLE>(native_);
  switch (WaitForSingleObject(process, 0)) {
    case WAIT_TIMEOUT: return std::optional<ExitStatus>{};
    case WAIT_OBJECT_0: {
      auto status = exit_status_of(process);
      if (!status) return unexpected(status.error());
      ended_ = *status;
      return ended_;
    }
    default: return unexpected(last_os_error());
  }
}

Expected<void, OsError> ChildProcess::terminate_and_wait() {
  if (ended_ || native_ == kNone) return {};
  // What follows is our own doing, not the child's: the watch must not report it.
  stop_watch();
  const auto process = reinterpret_cast<HANDLE>(native_);
  if (!TerminateProcess(process, 1)) {
    const OsError error = last_os_error();
    // A process that has already ended refuses termination; only a live one is a failure
    // (and must not be waited for: it would never end).
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return unexpected(error);
  }
  if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) return unexpected(last_os_error());
  auto status = exit_status_of(process);
  if (!status) return unexpected(status.error());
  ended_ = *status;
  return {};
}

}  // namespace tavrisol::platform

namespace tavrisol::platform {

// A wait registered with the system's thread pool on the process handle: no thread of
// ours sleeps for it, and the callback runs once, when the process has ended.
struct ChildProcess::ExitWatch {
  HANDLE wait = nullptr;
  std::mutex mutex;
  bool stopped = false;
  std::function<void()> ended;

  static void CALLBACK on_signalled(void* context, BOOLEAN /*timed_out*/) {
    auto* self = static_cast<ExitWatch*>(context);
    std::function<void()> call;
    {
      std::lock_guard guard(self->mutex);
      if (!self->stopped) call = std::move(self->ended);
    }
    if (call) call();
  }
};

Expected<void, OsError> ChildProcess::watch(std::function<void()> ended) {
  if (native_ == kNone || watch_) return unexpected(os_error(ERROR_INVALID_PARAMETER));
  auto state = std::make_shared<ExitWatch>();
  state->ended = std::move(ended);
  if (!RegisterWaitForSingleObject(&state->wait, reinterpret_cast<HANDLE>(native_),
                                   &ExitWatch::on_signalled, state.get(), INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    return unexpected(last_os_error());
  }
  watch_ = std::move(state);
  return {};
}

void ChildProcess::stop_watch() noexcept {
  if (!watch_) return;
  {
    std::lock_guard guard(watch_->mutex);
    watch_->stopped = true;
  }
  // Waits for a callback that is running; the state is freed only afterwards.
  (void)UnregisterWaitEx(watch_->wait, INVALID_HANDLE_VALUE);
  watch_.reset();
}

}  // namespace tavrisol::platform
