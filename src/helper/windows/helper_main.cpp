// tavrisol-helper.exe: the LocalSystem service that sets up full-system mode for the app's
// users on Windows.
//   tavrisol-helper.exe                  run by the service manager
//   tavrisol-helper.exe --console [--pipe NAME] [--state-dir DIR] [--any-folder]
//                                        the same service in the foreground
//   tavrisol-helper.exe --install --user SID [--user SID]...
//   tavrisol-helper.exe --uninstall
//   tavrisol-helper.exe --setup --user SID   (the per-user installer's one elevated step)
//                                        copies itself, tun2socks.exe and wintun.dll (from
//                                        its resources folder) to Program Files\Tavrisol and
//                                        installs the service from there
//   tavrisol-helper.exe --teardown       the service uninstalled and that folder removed
//   tavrisol-helper.exe --user-sid       prints the SID of the user who runs it
// One JSON request per line on the pipe, one answer per line. The users who may use it are
// those recorded at install, in "allowed-users.txt" of its state folder (its own folder
// inside Program Files unless --state-dir says otherwise).
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sddl.h>
#include <shlobj.h>

#include "core/command_answer.hpp"
#include "core/request_limits.hpp"
#include "core/utc_time.hpp"
#include "helper/adapter_service.hpp"
#include "helper_pipe.hpp"
#include "platform/files.hpp"
#include "platform/process_identity.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"
#include "tools/cmd_request.hpp"
#include "windows_system.hpp"

namespace tavrisol::helper {
namespace {

namespace fs = std::filesystem;
using platform::UniqueWinHandle;

// Finished workers are removed before this limit is compared, so it counts connections still being
// served: with 16 open, the next one is disconnected at once.
constexpr std::size_t kMaxClients = 16;
// Bounds each reply. Requests of one connection are answered in turn on its thread, so a client
// that stops reading holds that thread for a second at most per write.
constexpr DWORD kWriteLimitMs = 1000;
constexpr DWORD kFirstDataLimitMs = 5000;
constexpr char kUsersFile[] = "allowed-users.txt";
constexpr wchar_t kLogFile[] = L"helper.log";

// Only the --console mode fills this in. service_main passes a default Options, so the service
// uses the standard pipe, keeps its state beside its program and applies the folder rule.
struct Options {
  bool console = false;
  bool any_folder = false;  // tests only: the Program Files rule is not applied
  std::wstring pipe = kPipeName;
  fs::path state_dir;
};

// The service's log file (a service has no console); standard error otherwise.
FILE* g_log = nullptr;

// Each line is flushed, so the log is complete up to the last message even if the process ends
// abruptly.
void log_line(const std::string& text) {
  if (!g_log) {
    std::cerr << "tavrisol-helper: " << text << std::endl;
    return;
  }
  const std::string line =
      utc_timestamp(std::chrono::system_clock::now()) + " tavrisol-helper: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), g_log);
  std::fflush(g_log);
}

fs::path own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut short, so the buffer doubles and
    // the call is repeated: 260 characters, then 520, then 1040. A smaller result is the length
    // without the terminator, which resize() then sets.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return fs::path(path).parent_path();
}

// The conversion is run only for its success. The SID it allocates belongs to the caller and has
// to go back through LocalFree.
bool valid_sid(const std::string& text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(platform::widen(text).c_str(), &sid)) return false;
  LocalFree(sid);
  return true;
}

// Reads what install() writes, one SID per line ending in CR LF; getline leaves the CR, which is
// trimmed. Lines that are no SID are skipped, and a file that cannot be read gives an empty set
// instead of an error. The set also folds duplicates.
std::set<std::string> read_users(const fs::path& state_dir) {
  std::set<std::string> users;
  auto text = platform::read_private_file(state_dir / kUsersFile, 1u << 16);
  if (!text) return users;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && valid_sid(line)) users.insert(line);
  }
  return users;
}

// Waits for an overlapped operation on `handle` or for `stop`; false when stopped, timed
// out or failed (the operation is cancelled then).
bool finish_io(HANDLE handle, OVERLAPPED& io, BOOL started, HANDLE stop, DWORD limit,
               DWORD& bytes) {
  // ERROR_IO_PENDING is the normal answer of an operation still under way. GetLastError has to be
  // asked before any other call, as it still holds the result of the caller's ReadFile or
  // WriteFile.
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  const HANDLE waits[] = {io.hEvent, stop};
  // The operation's event comes first, so when it has completed and `stop` is set as well, the
  // completed operation wins. A null `stop` shortens the wait to that one event.
  const DWORD woke = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, limit);
  if (woke != WAIT_OBJECT_0) {
    CancelIoEx(handle, &io);
    // Cancelling is only a request. This waits until the kernel is done with `io` and the data
    // buffer, both of which live on the callers' stacks and would be written to after they are
    // gone.
    GetOverlappedResult(handle, &io, &bytes, TRUE);
    return false;
  }
  return GetOverlappedResult(handle, &io, &bytes, FALSE) != FALSE;
}

// Serves connections from several threads over one AdapterService. The mutex lets one request at a
// time reach the service; the accept loop takes the same mutex through mutex() when the adapter
// ends and when the service stops. The object must outlive every thread running serve().
class Server {
 public:
  Server(AdapterService& service, HANDLE stop) : service_(service), stop_(stop) {}

  // One connection, on its own thread: identified once, then served line by line. The
  // pipe lets a server impersonate its client only after it has read from it, so the
  // caller is identified at the first data, before any request is handled.
  void serve(HANDLE raw_pipe) {
    // Takes ownership of the handle: it is closed when this function returns, whichever way the
    // loop ends.
    UniqueWinHandle pipe(raw_pipe);
    // One manual-reset event serves both reads and writes. That works because this thread never
    // has more than one operation pending on the pipe.
    UniqueWinHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::optional<PipeCaller> caller;
    std::string pending;
    for (;;) {
      char buffer[65536];
      OVERLAPPED io{};
      io.hEvent = event.get();
      DWORD bytes = 0;
      const BOOL started = ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &io);
      // A client that connects says something soon, or gives its place up.
      const DWORD limit = caller ? INFINITE : kFirstDataLimitMs;
      // A stop request, the 5 s limit before the first data, a broken pipe and an empty read all
      // end the connection the same way, without a reply.
      if (!finish_io(pipe.get(), io, started, stop_, limit, bytes) || bytes == 0) break;
      if (!caller) {
        const auto sid = pipe_client_sid(pipe.get());
        if (!sid) {
          log_line(sid.error());
          break;
        }
        caller = PipeCaller{*sid};
      }
      // A read may hold part of a request or several of them. For example "A\nB\nC" handles A and
      // B now and leaves C here until its newline arrives.
      pending.append(buffer, bytes);
      bool keep = true;
      for (std::size_t end; keep && (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        const auto request = cmd::parse_request_line(line);
        // A line that does not parse gets no answer, and the connection goes on with the next
        // line.
        if (!request) continue;
        CommandAnswer answer;
        {
          // Held only while the request is handled. The reply is written after the lock is
          // released, so a slow reader does not hold up other clients.
          std::lock_guard lock(mutex_);
          answer = service_.handle(*caller, *request);
        }
        keep = send_line(pipe.get(), event.get(), reply_envelope(request->id, answer));
      }
      // When the loop above has used up the complete lines, what remains is a request without its
      // newline. The limit keeps a client from growing this buffer without end; the refusal
      // carries a null id, since the request was never parsed.
      if (pending.size() > kMaxRequestBytes) {
        send_line(
            pipe.get(), event.get(),
            reply_envelope(nullptr, CommandAnswer::failure(std::string("malformed request: ") +
                                                           kRequestOverLimitsText)));
        keep = false;
      }
      if (!keep) break;
    }
    // Disconnecting discards data the client has not read yet, so the last reply is flushed first.
    FlushFileBuffers(pipe.get());
    DisconnectNamedPipe(pipe.get());
  }

  std::mutex& mutex() { return mutex_; }

 private:
  // Returns false when the line was not written in full within the limit or the service is
  // stopping; serve() then ends the connection. `out` and `io` stay valid for the whole operation
  // because finish_io does not return while it is pending.
  bool send_line(HANDLE pipe, HANDLE event, const std::string& line) {
    const std::string out = line + "\n";
    OVERLAPPED io{};
    io.hEvent = event;
    DWORD bytes = 0;
    const BOOL started = WriteFile(pipe, out.data(), static_cast<DWORD>(out.size()), nullptr, &io);
    // A client that does not read loses its connection.
    return finish_io(pipe, io, started, stop_, kWriteLimitMs, bytes) && bytes == out.size();
  }

  AdapterService& service_;
  HANDLE stop_;
  std::mutex mutex_;
};

// Undoes what an earlier run recorded in its journal and did not clean up. Having no journal means
// there is nothing to do.
void repair_at_start(AdapterService& service, WindowsSystem& system) {
  std::error_code missing;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as a
  // journal and goes through the repair below.
  if (!fs::exists(fs::symlink_status(system.journal_path(), missing))) return;
  const auto text = platform::read_private_file(system.journal_path(), 1u << 20);
  const auto journal = text ? parse_adapter_journal(*text) : std::nullopt;
  if (!journal) {
    log_line("the journal was unreadable and is removed; our routes and filters go with it");
    // With nothing to read, the worst case is assumed and both routes and filters are marked as
    // ours. No process is ended on this path, because its pid is unknown.
    AdapterJournal everything;
    everything.routes = true;
    everything.firewall = true;
    service.repair(everything);
    return;
  }
  if (journal->adapter) {
    const auto& adapter = *journal->adapter;
    // Windows reuses pids, so the start time and program path go along to tell the recorded
    // process from a later one with the same number.
    auto ended = platform::end_process_if_same(adapter.pid, adapter.start_time,
                                               {system.adapter_path()}, std::chrono::seconds(2));
    if (ended && *ended == platform::EndOutcome::ended)
      log_line("ended the tun2socks a previous run left (pid " + std::to_string(adapter.pid) + ")");
  }
  service.repair(*journal);
  log_line("repaired after an unclean exit: " + service.state().dump());
}

// Runs the helper until `stop` is set or the pipe fails: checks the folder, repairs, then accepts
// clients, giving each its own thread. `stop` must be a manual-reset event, since this loop and
// every client thread wait on it. The result is the process's or service's exit code.
int serve(const Options& options, HANDLE stop) {
  const fs::path program_dir = own_folder();
  if (!options.any_folder) {
    if (auto problem = program_folder_problem(program_dir); !problem.empty()) {
      log_line(problem);
      return 1;
    }
  }
  const fs::path state_dir = options.state_dir.empty() ? program_dir : options.state_dir;
  std::error_code ignored;
  fs::create_directories(state_dir, ignored);

  // Auto-reset, so one signal that the adapter's process ended wakes the accept loop once.
  UniqueWinHandle ended(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  WindowsSystem system({program_dir, state_dir, ended.get()});
  // The users are read once, here. A changed list takes effect only with the next start.
  AdapterService service(system, read_users(state_dir));
  // Runs before the pipe exists, so no client can send a request meanwhile and the server's mutex
  // is not needed.
  repair_at_start(service, system);

  // `true` makes this fail when the name is already taken. Later instances pass false, because by
  // then the name is ours.
  auto first = create_pipe_instance(options.pipe, true);
  if (!first) {
    log_line(first.error() + " (another process may own it)");
    return 1;
  }
  UniqueWinHandle listening(*first);
  UniqueWinHandle connected_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Server server(service, stop);
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  log_line("listening on " + platform::narrow(options.pipe));

  for (;;) {
    OVERLAPPED io{};
    io.hEvent = connected_event.get();
    // The event is reused for every connection, so a signal left from the previous one must be
    // cleared before the next wait.
    ResetEvent(connected_event.get());
    bool client = false;
    if (ConnectNamedPipe(listening.get(), &io)) {
      // ERROR_PIPE_CONNECTED, handled next, is a success too: the client connected between the
      // creation of the instance and this call. The event is not signalled then, so the wait below
      // is skipped.
      client = true;
    } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
      client = true;
    } else if (GetLastError() == ERROR_NO_DATA) {
      // A client came and went before this instance waited for one: it waits again.
      DisconnectNamedPipe(listening.get());
      continue;
    } else if (GetLastError() != ERROR_IO_PENDING) {
      log_line("the pipe failed: " + platform::last_os_error().text());
      break;
    }
    bool stopping = false;
    while (!client && !stopping) {
      // `stop` comes first and so wins when several are set. The adapter's event leaves the
      // pending connection as it is, and the loop waits again on the same `io`.
      const HANDLE waits[] = {stop, connected_event.get(), ended.get()};
      const DWORD woke = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0 + 1) {
        DWORD bytes = 0;
        client = GetOverlappedResult(listening.get(), &io, &bytes, FALSE) != FALSE;
        // The connection failed while pending. `client` stays false, and this instance is closed
        // and replaced below without starting a worker.
        if (!client) break;
      } else if (woke == WAIT_OBJECT_0 + 2) {
        // The adapter belongs to state that client threads change through the service, so looking
        // at it needs their lock.
        std::lock_guard lock(server.mutex());
        // No text means the adapter was already let go or is running, so a late signal changes
        // nothing.
        if (auto why = system.adapter_exit_text()) {
          log_line(*why);
          service.adapter_ended(*why);
        }
      } else {
        stopping = true;
      }
    }
    if (stopping) {
      // `io` is local to this pass of the loop, so the pending connect has to be finished before
      // the loop is left.
      CancelIoEx(listening.get(), &io);
      DWORD bytes = 0;
      GetOverlappedResult(listening.get(), &io, &bytes, TRUE);
      break;
    }
    // Joins threads that have finished serving. The flag is set as a thread's last step, so join()
    // here does not wait for a client.
    workers.remove_if([](Worker& worker) {
      if (!worker.done->load()) return false;
      worker.thread.join();
      return true;
    });
    // The next instance is created before the connected one is handed over. The pipe's name thus
    // keeps an instance of ours throughout, and new clients find one to connect to.
    auto next = create_pipe_instance(options.pipe, false);
    if (!next) {
      log_line(next.error());
      break;
    }
    // From here the raw handle has no owner. Each path below must close it or pass it to
    // Server::serve, which does.
    HANDLE accepted = listening.release();
    listening.reset(*next);
    if (!client) {
      CloseHandle(accepted);
      continue;
    }
    if (workers.size() >= kMaxClients) {
      DisconnectNamedPipe(accepted);
      CloseHandle(accepted);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread uses `server` by reference, which holds because all workers are joined before
    // this function returns. The flag is shared, so it lives as long as either the list entry or
    // the thread needs it.
    workers.push_back({std::thread([&server, accepted, done] {
                         server.serve(accepted);
                         done->store(true);
                       }),
                       done});
  }
  // The loop may also have ended because the pipe failed, with `stop` not yet set. Without this,
  // idle client threads would go on waiting for data and the joins would never return.
  SetEvent(stop);
  for (auto& worker : workers) worker.thread.join();
  log_line("stopping");
  std::lock_guard lock(server.mutex());
  // Comes after the joins, so no client request can set anything up again once the service is
  // stopped.
  service.stop();
  return 0;
}

// The service manager's side.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
// Set by service_main or wmain before the handler that signals it can be called: control() for the
// service, console_control() in the foreground.
HANDLE g_stop = nullptr;
int g_exit = 0;

// Tells the service manager the current state. A non-zero code is reported as service-specific:
// when serve() returns 1, the Win32 code is ERROR_SERVICE_SPECIFIC_ERROR and the specific code is
// 1.
void report(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so neither arrives before g_stop has been
  // created.
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  status.dwServiceSpecificExitCode = exit_code;
  // In the pending states this asks the manager to allow 10 s for the next report.
  status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
  SetServiceStatus(g_status_handle, &status);
}

// Runs on the dispatcher's thread and has to return quickly, so it only signals. The stopping
// itself is done by serve() on the service's own thread, and service_main reports the end.
DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// The service's main thread. SERVICE_STOPPED must be the last step: the dispatcher in wmain may
// return after it and the process end.
void WINAPI service_main(DWORD, wchar_t**) {
  g_status_handle =
      RegisterServiceCtrlHandlerExW(const_cast<wchar_t*>(kServiceName), control, nullptr);
  if (!g_status_handle) return;
  report(SERVICE_START_PENDING);
  // Manual-reset, as serve() needs, and created before SERVICE_RUNNING is reported, because stop
  // requests can arrive from then on.
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A service has no console: what it says goes to helper.log beside it, started anew past
  // 1 MiB.
  const fs::path log = own_folder() / kLogFile;
  std::error_code error;
  // For a missing file file_size returns the largest value and sets `error`, so the second test,
  // evaluated after it, keeps that from counting as a big log.
  if (fs::file_size(log, error) > (1u << 20) && !error) fs::remove(log, error);
  g_log = _wfopen(log.c_str(), L"ab");
  report(SERVICE_RUNNING);
  g_exit = serve(Options{}, g_stop);
  // The pointer is cleared as the file is closed, so a later log_line writes to standard error
  // instead of a closed file.
  if (g_log) std::fclose(std::exchange(g_log, nullptr));
  report(SERVICE_STOPPED, static_cast<DWORD>(g_exit));
}

// Closes a service manager handle at the end of its scope. It must not be copied, or both copies
// would close the same handle.
struct ScHandle {
  SC_HANDLE handle = nullptr;
  ~ScHandle() {
    if (handle) CloseServiceHandle(handle);
  }
};

// Until the service has stopped and its process has ended (10 s at most each), so that its
// program file is free.
bool wait_stopped(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  UniqueWinHandle process;
  // The process is opened first, while the status still names its pid; a stopped service reports
  // 0. Holding the handle also keeps the pid from passing to another process during the wait.
  if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                           sizeof status, &size) &&
      status.dwProcessId)
    process.reset(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
  bool stopped = false;
  // 200 checks 50 ms apart make the 10 s.
  for (int i = 0; i < 200 && !stopped; ++i) {
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &size))
      return false;
    stopped = status.dwCurrentState == SERVICE_STOPPED;
    if (!stopped) Sleep(50);
  }
  if (process) WaitForSingleObject(process.get(), 10000);
  return stopped;
}

// Registers the program in its own folder as the service, or updates the existing registration,
// and starts it. The folder and every SID are checked before anything is written. Returns 2 for a
// bad SID, 1 for other failures and 0 once the service has been started.
int install(const std::vector<std::string>& users) {
  const fs::path dir = own_folder();
  if (auto problem = program_folder_problem(dir); !problem.empty()) {
    log_line(problem);
    return 1;
  }
  std::string text;
  for (const auto& user : users) {
    if (!valid_sid(user)) {
      log_line("not a SID: " + user);
      return 2;
    }
    text += user + "\r\n";
  }
  // Written before the service is started, because serve() reads the list only at its start.
  if (auto written = platform::write_private_file(dir / kUsersFile, text); !written) {
    log_line("cannot record the users: " + written.error().text());
    return 1;
  }
  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
  if (!manager.handle) {
    log_line("cannot open the service manager: " + platform::last_os_error().text());
    return 1;
  }
  // The path has spaces, as in "C:\Program Files\Tavrisol", and without the quotes Windows could
  // take "C:\Program" for the program.
  const std::wstring command = L"\"" + (dir / L"tavrisol-helper.exe").native() + L"\"";
  ScHandle service{CreateServiceW(manager.handle, kServiceName, L"Tavrisol helper",
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr)};
  // Installing again is allowed: the existing service gets this program's path and settings, then
  // is stopped so that the start below brings up the new ones.
  if (!service.handle && GetLastError() == ERROR_SERVICE_EXISTS) {
    service.handle = OpenServiceW(manager.handle, kServiceName, SERVICE_ALL_ACCESS);
    if (service.handle &&
        !ChangeServiceConfigW(service.handle, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                              L"LocalSystem", L"", L"Tavrisol helper")) {
      log_line("cannot update the service: " + platform::last_os_error().text());
      return 1;
    }
    // A running one reads the users again when it starts.
    SERVICE_STATUS status{};
    // ControlService fails when the service is not running, and then there is nothing to wait for.
    if (service.handle && ControlService(service.handle, SERVICE_CONTROL_STOP, &status))
      wait_stopped(service.handle);
  }
  if (!service.handle) {
    log_line("cannot register the service: " + platform::last_os_error().text());
    return 1;
  }
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(
      L"Sets up Tavrisol's full-system mode for the users it was installed for")};
  ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &description);
  if (!StartServiceW(service.handle, 0, nullptr) &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    log_line("registered, but it did not start: " + platform::last_os_error().text());
    return 1;
  }
  return 0;
}

// Stops and deletes the service, then undoes what its journal still lists. A service that does not
// exist is no error, so a repeated call still does the cleaning up.
int uninstall() {
  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.handle) {
    log_line("cannot open the service manager: " + platform::last_os_error().text());
    return 1;
  }
  ScHandle service{
      OpenServiceW(manager.handle, kServiceName, SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS)};
  if (service.handle) {
    SERVICE_STATUS status{};
    if (ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) wait_stopped(service.handle);
    // A service already marked for deletion goes when its last handle is closed, so this counts as
    // done.
    if (!DeleteService(service.handle) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      log_line("cannot remove the service: " + platform::last_os_error().text());
      return 1;
    }
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    log_line("cannot open the service: " + platform::last_os_error().text());
    return 1;
  }
  // Whatever the stopped service left (a kill switch's block included) goes with it.
  const fs::path dir = own_folder();
  // The service is gone by now, so this process does the repair itself with the same classes. No
  // adapter is started here, hence no event for its end.
  WindowsSystem system({dir, dir, nullptr});
  AdapterService service_logic(system, {});
  auto text = platform::read_private_file(system.journal_path(), 1u << 20);
  auto left = text ? parse_adapter_journal(*text) : std::nullopt;
  if (left) {
    // Differs from repair_at_start, which hands the journal on with this flag as recorded.
    left->kill_switch = false;
    service_logic.repair(*left);
  }
  std::error_code ignored;
  fs::remove(dir / kUsersFile, ignored);
  return 0;
}

// The helper's folder inside Program Files.
Expected<fs::path, std::string> installed_folder() {
  auto program_files = program_files_folder();
  if (!program_files) return program_files;
  return *program_files / L"Tavrisol";
}

// The order matters: setup() pairs these names with its source paths by index, and entry 0 is the
// helper, which setup() and teardown() run.
constexpr const wchar_t* kInstalledFiles[] = {L"tavrisol-helper.exe", L"tun2socks.exe",
                                              L"wintun.dll"};

// A program run to its end; its exit code.
int run_and_wait(const fs::path& program, const std::wstring& arguments) {
  // CreateProcessW may write to its command line, so it gets a buffer of its own and not a
  // constant string.
  std::wstring line = L"\"" + program.native() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, program.parent_path().c_str(), &startup, &process)) {
    log_line("cannot start " + platform::narrow(program.native()) + ": " +
             platform::last_os_error().text());
    return 1;
  }
  CloseHandle(process.hThread);
  UniqueWinHandle running(process.hProcess);
  WaitForSingleObject(running.get(), INFINITE);
  // Stays 1, a failure, if the exit code cannot be read.
  DWORD code = 1;
  GetExitCodeProcess(running.get(), &code);
  return static_cast<int>(code);
}

// Copies the files from the installer's folder to the one in Program Files and has the copy there
// install the service. The SIDs were checked in wmain before this is called.
int setup(const std::vector<std::string>& users) {
  auto target = installed_folder();
  if (!target) {
    log_line(target.error());
    return 1;
  }
  const fs::path source = own_folder();
  const fs::path sources[] = {source / kInstalledFiles[0],
                              source / L"resources" / kInstalledFiles[1],
                              source / L"resources" / kInstalledFiles[2]};
  std::error_code error;
  fs::create_directories(*target, error);
  // A running service holds its program: it is stopped first, and started again by --install.
  if (fs::exists(*target / kInstalledFiles[0]))
    run_and_wait(*target / kInstalledFiles[0], L"--uninstall");
  for (std::size_t i = 0; i < std::size(sources); ++i) {
    // An ended process's program file may stay held for a moment.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Clears the previous attempt's failure, so after the loop `error` tells only how the last
      // attempt went.
      error.clear();
      // CopyFileW: libstdc++'s copy_file takes two files of one drive for the same one on
      // Windows (no inode numbers there) and refuses to overwrite.
      if (CopyFileW(sources[i].c_str(), (*target / kInstalledFiles[i]).c_str(), FALSE)) break;
      error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      // Waiting cannot help when the source is missing, so only other failures are retried, for up
      // to 100 × 50 ms = 5 s.
      if (!fs::exists(sources[i])) break;
      Sleep(50);
    }
    if (error) {
      log_line("cannot copy " + platform::narrow(sources[i].native()) + ": " + error.message());
      return 1;
    }
  }
  std::wstring arguments = L"--install";
  for (const auto& user : users) arguments += L" --user " + platform::widen(user);
  // The installed copy has to do this step, because install() registers the program in its own
  // folder.
  return run_and_wait(*target / kInstalledFiles[0], arguments);
}

// Has the installed copy remove its service, then deletes the files. When there is no installed
// program it reports success, and when the uninstall fails it leaves the files in place, so the
// call can be repeated.
int teardown() {
  auto target = installed_folder();
  if (!target) {
    log_line(target.error());
    return 1;
  }
  const fs::path program = *target / kInstalledFiles[0];
  std::error_code error;
  if (!fs::exists(program, error)) return 0;
  if (const int code = run_and_wait(program, L"--uninstall"); code != 0) return code;
  // The service's process may take a moment to let go of its program file and folder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const auto* name : kInstalledFiles) fs::remove(*target / name, error);
    fs::remove(*target / L"journal.json", error);
    fs::remove(*target / kLogFile, error);
    // Removes the folder only when it is empty. A file not named above keeps it there, and the
    // call fails after about 5 s of attempts.
    fs::remove(*target, error);
    if (!fs::exists(*target, error)) return 0;
    Sleep(50);
  }
  log_line("cannot remove " + platform::narrow(target->native()) + ": " + error.message());
  return 1;
}

// Windows calls this on a thread of its own. TRUE keeps the default handler from ending the
// process at Ctrl+C, so serve() can still finish and stop the service logic.
BOOL WINAPI console_control(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}

int usage(const std::string& why) {
  std::cerr << "tavrisol-helper: " << why
            << "\nusage: tavrisol-helper.exe --console [--pipe NAME] [--state-dir DIR] "
               "[--any-folder]\n       tavrisol-helper.exe --install|--setup --user SID [--user "
               "SID]...\n       tavrisol-helper.exe --uninstall | --teardown | --user-sid\n";
  return 2;
}

}  // namespace
}  // namespace tavrisol::helper

// Chooses the mode by the first argument. Exit code 2 marks bad arguments, or another case that
// ends in usage().
int wmain(int argc, wchar_t** argv) {
  using namespace tavrisol::helper;
  // Name lookups (a server's address) need Winsock started (Wine's do not).
  WSADATA winsock{};
  WSAStartup(MAKEWORD(2, 2), &winsock);
  if (argc == 1) {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), service_main},
                                    {nullptr, nullptr}};
    // Blocks until the service has stopped, and by then service_main has set g_exit. It fails when
    // the program was started by hand without arguments.
    if (!StartServiceCtrlDispatcherW(table)) return usage("not started by the service manager");
    return g_exit;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tavrisol::platform::narrow(argv[i]));
  if (args[0] == "--user-sid" && args.size() == 1) {
    auto sid = own_user_sid();
    if (!sid) return usage(sid.error());
    std::cout << *sid << std::endl;
    return 0;
  }
  if (args[0] == "--uninstall" && args.size() == 1) return uninstall();
  if (args[0] == "--teardown" && args.size() == 1) return teardown();
  if (args[0] == "--install" || args[0] == "--setup") {
    std::vector<std::string> users;
    // Takes the arguments in pairs: for "--install --user A --user B", i is 1 and then 3. A last
    // --user without a value is refused.
    for (std::size_t i = 1; i < args.size(); i += 2) {
      if (args[i] != "--user" || i + 1 >= args.size()) return usage("--install takes --user SID");
      users.push_back(args[i + 1]);
    }
    if (users.empty()) return usage(args[0] + " needs at least one --user SID");
    for (const auto& user : users) {
      if (!valid_sid(user)) return usage("not a SID: " + user);
    }
    return args[0] == "--install" ? install(users) : setup(users);
  }
  if (args[0] != "--console") return usage("unknown option " + args[0]);
  Options options;
  options.console = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--any-folder") {
      options.any_folder = true;
    } else if (i + 1 < args.size() && args[i] == "--pipe") {
      options.pipe = tavrisol::platform::widen(args[++i]);
    } else if (i + 1 < args.size() && args[i] == "--state-dir") {
      options.state_dir = std::filesystem::path(tavrisol::platform::widen(args[++i]));
    } else {
      return usage("unknown option " + args[i]);
    }
  }
  // rfind with position 0 only tests the start of the text, so the prefix must stand at the very
  // beginning.
  if (options.pipe.rfind(L"\\\\.\\pipe\\", 0) != 0)
    return usage("--pipe must be \\\\.\\pipe\\NAME");
  // Must exist before the handler is registered on the next line, since the handler sets it.
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(console_control, TRUE);
  return serve(options, g_stop);
}
