/*
 * Sends one JSON request per line over a named pipe and reads one line of JSON back as its answer.
 * call() opens the connection if there is none, numbers the request, passes the line to exchange()
 * and checks the reply. open() keeps a pipe handle only once the server's process id equals the
 * expected one. The handles and the bytes read ahead belong to one connection and go together in
 * close(), which call() runs after a failed exchange or a malformed reply. Nothing here locks, so
 * a client serves one thread at a time.
 */
#include "helper_pipe_client.hpp"

#include "../os_error.hpp"

namespace tavrisol::platform {

namespace {

// 4u << 20 is 4194304 bytes. The size is tested between reads, so pending_ may exceed it by up to
// one read.
constexpr std::size_t kMaxAnswerBytes = 4u << 20;
constexpr DWORD kBusyWaitMs = 2000;

struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  ~ServiceHandle() {
    if (handle) CloseServiceHandle(handle);
  }
};

// Waits for an overlapped operation at most `limit`; cancels it on time-out.
bool finish(HANDLE handle, OVERLAPPED& io, BOOL started, DWORD limit, DWORD& bytes) {
  // FALSE with ERROR_IO_PENDING means the operation is under way; with another error there is
  // nothing to wait for.
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(io.hEvent, limit) != WAIT_OBJECT_0) {
    CancelIoEx(handle, &io);
    // Waits for the cancelled operation to end, because until then the system may still use the
    // OVERLAPPED and the buffer on the caller's stack.
    GetOverlappedResult(handle, &io, &bytes, TRUE);
    // Set last, since the calls above may change the error; exchange() recognises a time-out by
    // this code.
    SetLastError(WAIT_TIMEOUT);
    return false;
  }
  return GetOverlappedResult(handle, &io, &bytes, FALSE) != FALSE;
}

}  // namespace

Expected<std::uint32_t, std::string> helper_service_process_id() {
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.handle)
    return unexpected("cannot open the service manager: " + last_os_error().text());
  ServiceHandle service{OpenServiceW(manager.handle, kHelperServiceName, SERVICE_QUERY_STATUS)};
  if (!service.handle) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
      return unexpected(std::string(kHelperNotInstalledText));
    return unexpected("cannot open the helper service: " + last_os_error().text());
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service.handle, SC_STATUS_PROCESS_INFO,
                            reinterpret_cast<BYTE*>(&status), sizeof status, &size))
    return unexpected("cannot read the helper service's state: " + last_os_error().text());
  // A service that is starting or stopping may have a process id too, so the state must be
  // SERVICE_RUNNING as well.
  if (status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0)
    return unexpected(std::string(kHelperNotRunningText));
  return static_cast<std::uint32_t>(status.dwProcessId);
}

// May be called repeatedly, as the handles are reset once closed. Bytes left in pending_ would
// otherwise be read as the start of an answer on the next connection.
void HelperPipeClient::close() {
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  if (event_) CloseHandle(event_);
  pipe_ = INVALID_HANDLE_VALUE;
  event_ = nullptr;
  pending_.clear();
}

Expected<void, std::string> HelperPipeClient::open() {
  if (pipe_ != INVALID_HANDLE_VALUE) return {};
  auto expected = options_.expected_server();
  if (!expected) return unexpected(expected.error());
  // Read and write-data only (what the pipe grants users), and identification only: the
  // service may learn who we are, never act as us.
  const DWORD access = GENERIC_READ | FILE_WRITE_DATA;
  // Without SECURITY_SQOS_PRESENT the identification level is ignored and the server gets the
  // default, which allows impersonation.
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  // The service may have no free instance for a moment (between two clients, or just after
  // its start, before its pipe exists): waited for, boundedly.
  HANDLE pipe = INVALID_HANDLE_VALUE;
  const ULONGLONG deadline = GetTickCount64() + kBusyWaitMs;
  for (;;) {
    pipe = CreateFileW(options_.pipe.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    const DWORD error = GetLastError();
    // Tested after the attempt, so the pipe is tried at least once; a refusal for lack of access
    // is not retried.
    if (pipe != INVALID_HANDLE_VALUE || error == ERROR_ACCESS_DENIED ||
        GetTickCount64() >= deadline)
      break;
    // WaitNamedPipeW returns at once when no pipe has that name, so the sleep keeps the loop from
    // spinning.
    if (!WaitNamedPipeW(options_.pipe.c_str(), 100)) Sleep(10);
    SetLastError(error);
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND)
      return unexpected(std::string(kHelperNotRunningText));
    return unexpected("cannot open the helper's pipe: " + last_os_error().text());
  }
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe, &server)) {
    // Taken before CloseHandle, which may change the last error.
    const std::string why = last_os_error().text();
    CloseHandle(pipe);
    return unexpected("cannot tell who serves the helper's pipe: " + why);
  }
  if (server != *expected) {
    CloseHandle(pipe);
    return unexpected(std::string(kHelperImpostorText) + " (process " + std::to_string(server) +
                      ", the service's is " + std::to_string(*expected) + ")");
  }
  pipe_ = pipe;
  // Manual-reset, so it stays signalled after finish() has waited on it; the write and the reads
  // use it in turn, with a reset before each.
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return {};
}

Expected<std::string, std::string> HelperPipeClient::exchange(const std::string& line) {
  OVERLAPPED io{};
  io.hEvent = event_;
  ResetEvent(event_);
  DWORD bytes = 0;
  const BOOL written = WriteFile(pipe_, line.data(), static_cast<DWORD>(line.size()), nullptr, &io);
  if (!finish(pipe_, io, written, options_.answer_limit_ms, bytes) || bytes != line.size())
    return unexpected("cannot write to the helper: " + last_os_error().text());
  // The write had a limit of its own; the time for the answer starts here.
  const ULONGLONG deadline = GetTickCount64() + options_.answer_limit_ms;
  for (;;) {
    // Searched before each read, as a read may bring less or more than a line: "ab\ncd" returns
    // "ab" and leaves "cd" for later.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return answer;
    }
    if (pending_.size() > kMaxAnswerBytes)
      return unexpected(std::string("the helper's answer is too long"));
    // One deadline covers all the reads: with 30000 ms allowed and 12000 used, the next read waits
    // at most 18000.
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return unexpected(std::string("the helper did not answer in time"));
    char buffer[65536];
    OVERLAPPED read_io{};
    read_io.hEvent = event_;
    ResetEvent(event_);
    const BOOL started = ReadFile(pipe_, buffer, sizeof buffer, nullptr, &read_io);
    if (!finish(pipe_, read_io, started, static_cast<DWORD>(deadline - now), bytes) || bytes == 0) {
      if (GetLastError() == WAIT_TIMEOUT)
        return unexpected(std::string("the helper did not answer in time"));
      return unexpected("the helper closed the connection: " + last_os_error().text());
    }
    pending_.append(buffer, bytes);
  }
}

Expected<nlohmann::json, std::string> HelperPipeClient::call(std::string_view verb,
                                                             const nlohmann::json& args) {
  if (auto opened = open(); !opened) return unexpected(opened.error());
  const std::uint64_t id = next_id_++;
  const nlohmann::json request = {{"id", id}, {"cmd", verb}, {"args", args}};
  auto answer = exchange(request.dump() + "\n");
  if (!answer) {
    // After a time-out the answer may still arrive here, where the next request would read it and
    // find the wrong id.
    close();
    return unexpected(answer.error());
  }
  const auto reply = nlohmann::json::parse(*answer, nullptr, false);
  // Bad JSON parses to a discarded value, which is_object() rejects. contains() must come before
  // reply["ok"], since indexing a const object needs the key to exist.
  if (!reply.is_object() || reply.value("id", nlohmann::json()) != id || !reply.contains("ok") ||
      !reply["ok"].is_boolean()) {
    close();
    return unexpected(std::string("the helper's answer is not one"));
  }
  // A refusal is a valid answer, so the connection stays open.
  if (!reply["ok"].get<bool>())
    return unexpected(reply.value("error", std::string("the helper refused")));
  return reply.value("value", nlohmann::json());
}

}  // namespace tavrisol::platform
