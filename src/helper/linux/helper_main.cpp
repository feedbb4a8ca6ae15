// tavrisol-helper: the root service that sets up full-system mode for the app's users.
//   tavrisol-helper --socket PATH --group NAME --engine-user NAME --state-dir DIR
// Runs in the foreground. One JSON request per line on the Unix socket, one answer per line.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/command_answer.hpp"
#include "core/request_limits.hpp"
#include "helper/engine_lookup.hpp"
#include "helper/helper_service.hpp"
#include "linux_system.hpp"
#include "platform/files.hpp"
#include "platform/process_identity.hpp"
#include "tools/cmd_request.hpp"

namespace tavrisol::helper {
namespace {

namespace fs = std::filesystem;

// Connections served at once. One over the limit is accepted and closed without an answer; leaving
// it queued would keep the listener readable and make poll return over and over.
constexpr std::size_t kMaxClients = 16;

struct Options {
  std::string socket, group, engine_user, state_dir;
};

// Returns the exit status for bad arguments, 2, so that callers can return its result directly;
// failures past the arguments end with 1.
int usage(const char* why) {
  std::cerr << "tavrisol-helper: " << why
            << "\nusage: tavrisol-helper --socket PATH --group NAME --engine-user NAME "
               "--state-dir DIR\n";
  return 2;
}

// The engine chosen by TAVRISOL_HELPER_ENGINE in the helper's own environment (set by
// whoever starts it as root, never by a caller); empty: looked for where the package and
// Linux users have it (find_helper_engine).
fs::path engine_program() {
  if (const char* chosen = std::getenv("TAVRISOL_HELPER_ENGINE"); chosen && *chosen) return chosen;
  return {};
}

// The package's resources folder, from where this program is installed.
fs::path resources_dir() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : package_resources_dir(self);
}

// Who is connected, as the kernel saw them when they connected.
std::optional<Caller> caller_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  Caller caller{credentials.uid, credentials.gid, {}};
  std::vector<gid_t> groups(64);
  socklen_t bytes = groups.size() * sizeof(gid_t);
  // The first try has room for 64 groups. On ERANGE the kernel has put the needed size into
  // `bytes`: for 100 groups that is 400, so the vector grows to 400 / 4 + 1 = 101 entries and the
  // call is repeated. The resize below then cuts it to what was really written.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) != 0 && errno == ERANGE) {
    groups.resize(bytes / sizeof(gid_t) + 1);
    bytes = groups.size() * sizeof(gid_t);
    // A second failure leaves the caller with no supplementary groups, so it counts only by its
    // uid and main gid.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) != 0) bytes = 0;
  }
  groups.resize(bytes / sizeof(gid_t));
  caller.groups.assign(groups.begin(), groups.end());
  return caller;
}

// One connection's state. The caller is read once, at accept, and judges every later request on
// it; `pending` holds the bytes after the last newline seen, so a request may arrive in several
// pieces.
struct Client {
  Caller caller;
  std::string pending;
};

// Sends the whole line, going on after a partial send. It blocks the one serving thread, which is
// why accepted sockets get a send timeout.
void send_line(int fd, const std::string& line) {
  std::string out = line + "\n";
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // a client that does not read loses its answers (SO_SNDTIMEO bounds it)
    sent += static_cast<std::size_t>(n);
  }
}

int listen_on(const fs::path& path, gid_t group) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  struct stat info {};
  // Only a socket is cleared away, such as one left by a run that did not get to its own unlink.
  // Another kind of file stays, and bind then fails on it.
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 are refused.
  if (path.native().size() >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path.c_str());
  // Created with no access for others from the start; opened to the group after chown.
  const mode_t old_mask = ::umask(0177);
  // Under mask 0177 the socket file is made with at most 0777 & ~0177 = 0600. The mask belongs to
  // the whole process, so it is put back right after bind.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old_mask);
  if (!bound || ::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Undoes what a run that ended without cleaning up has left, guided by the journal. No journal
// file means there is nothing to undo. The engine is ended first, then the service repairs the
// rest.
void repair_at_start(HelperService& service, LinuxSystem& system) {
  std::error_code missing;
  // Looks at the entry itself, so a dangling link also counts as a journal and is dealt with
  // below.
  if (!fs::exists(fs::symlink_status(system.journal_path(), missing))) return;
  const auto text = platform::read_private_file(system.journal_path(), 1u << 20);
  auto journal = text ? parse_journal(*text) : std::nullopt;
  if (!journal) {
    std::cerr << "tavrisol-helper: the journal was unreadable ("
              << (text ? std::string("not a journal") : text.error().text())
              << ") and is removed; our table and routes go with it\n";
    std::error_code ignored;
    fs::remove(system.journal_path(), ignored);
    // With no readable record, assume that the rules are in place. No engine is named, because
    // without a pid and start time no process can be identified to end.
    Journal everything;
    everything.rules = true;
    service.repair(everything);
    return;
  }
  const bool rebooted = from_another_boot(*journal, system.boot_id());
  if (journal->engine && rebooted) {
    // Its pid and start time may be another process's now; the rules went with the boot.
    std::cerr << "tavrisol-helper: the engine a previous run left (pid " << journal->engine->pid
              << ") ended with an earlier boot\n";
    journal->engine.reset();
  }
  if (journal->engine) {
    const auto& engine = *journal->engine;
    // A pid alone may have been reused since, so the start time and program must match too before
    // the process is ended.
    auto ended = platform::end_process_if_same(
        engine.pid, engine.start_time, engine_programs(engine), std::chrono::milliseconds(1000));
    if (ended && *ended == platform::EndOutcome::ended)
      std::cerr << "tavrisol-helper: ended the engine a previous run left (pid " << engine.pid
                << ")\n";
  }
  service.repair(*journal, rebooted);
  std::cerr << "tavrisol-helper: repaired after an unclean exit: " << service.state().dump()
            << "\n";
}

// Checks the account names and the state folder, repairs what an earlier run left, then serves
// clients from a single poll loop until a signal arrives. Returns 0 only after an orderly stop.
int run(const Options& options) {
  if (::geteuid() != 0) {
    std::cerr << "tavrisol-helper: must run as root\n";
    return 1;
  }
  const group* found_group = ::getgrnam(options.group.c_str());
  if (!found_group) return usage(("no group named " + options.group).c_str());
  const gid_t group = found_group->gr_gid;
  // getpwnam's result lives in storage that a later lookup may overwrite; keep other user lookups
  // out until the ids are copied into the system's options below.
  const passwd* engine_user = ::getpwnam(options.engine_user.c_str());
  if (!engine_user) return usage(("no user named " + options.engine_user).c_str());
  if (engine_user->pw_uid == 0) return usage("the engine user must not be root");

  // Root's alone, apart from passing through to the engine's own folder in it.
  const fs::path state_dir = options.state_dir;
  platform::create_private_folder(state_dir, state_dir.parent_path());
  struct stat state_info {};
  // lstat does not follow links, so a symlink in the folder's place is refused even when it points
  // to a folder of root's.
  if (::lstat(state_dir.c_str(), &state_info) != 0 || !S_ISDIR(state_info.st_mode) ||
      state_info.st_uid != 0) {
    std::cerr << "tavrisol-helper: the state folder " << state_dir << " must be root's\n";
    return 1;
  }
  ::chmod(state_dir.c_str(), 0711);

  // Blocked before any engine is watched, because new threads inherit the mask. A thread with
  // SIGTERM unblocked would let it end the process without service.stop(). The signals are read as
  // events through signal_fd instead.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  // Carries the engine's end from the watching thread to the poll loop, so the service is only
  // touched by this thread. Being non-blocking, a full pipe cannot hold up the callback, and the
  // draining read below ends once the pipe is empty.
  int ended_pipe[2];
  if (::pipe2(ended_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  LinuxSystem system({state_dir, engine_user->pw_uid, engine_user->pw_gid, engine_program(),
                      [fd = ended_pipe[1]] { (void)!::write(fd, "x", 1); }, resources_dir(),
                      current_boot_id()});
  HelperService service(system, group);
  // Must come before listening, so that no request is handled while an earlier run's engine or
  // rules are still around.
  repair_at_start(service, system);

  const int listener = listen_on(options.socket, group);
  if (listener < 0) {
    std::cerr << "tavrisol-helper: cannot listen on " << options.socket << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  std::cerr << "tavrisol-helper: listening on " << options.socket << "\n";

  std::map<int, Client> clients;
  for (bool running = true; running;) {
    // Built afresh on each pass, since clients come and go. The first three places are fixed:
    // listener, engine pipe, signals; the code below relies on those indexes.
    std::vector<pollfd> polled{
        {listener, POLLIN, 0}, {ended_pipe[0], POLLIN, 0}, {signal_fd, POLLIN, 0}};
    for (const auto& [fd, client] : clients) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only ends the loop after this pass; requests that are already readable are still answered.
    if (polled[2].revents & POLLIN) running = false;
    if (polled[1].revents & POLLIN) {
      char drained[16];
      while (::read(ended_pipe[0], drained, sizeof drained) > 0) {
      }
      // The byte is only a hint. If the engine has been stopped on purpose meanwhile, there is no
      // exit text and the service is not told.
      if (auto why = system.engine_exit_text()) {
        std::cerr << "tavrisol-helper: " << *why << "\n";
        service.engine_ended(*why);
      }
    }
    if (polled[0].revents & POLLIN) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const auto caller = caller_of(fd);
        if (!caller || clients.size() >= kMaxClients) {
          ::close(fd);
        } else {
          // At most one second for each blocked send, as a client that does not read would
          // otherwise stop the service for everybody.
          timeval limit{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          clients[fd] = Client{*caller, {}};
        }
      }
    }
    // Clients start at index 3. One accepted in this pass is not in `polled` yet and is first read
    // in the next.
    for (std::size_t i = 3; i < polled.size(); ++i) {
      if (!polled[i].revents) continue;
      const int fd = polled[i].fd;
      auto& client = clients[fd];
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // End of stream or an error closes the connection; an unfinished line is dropped with it.
      bool close_it = n <= 0;
      if (n > 0) client.pending.append(buffer, static_cast<std::size_t>(n));
      // One read may bring several requests, answered in order. For "A\nB\nC" the lines A and B
      // are handled and C stays pending. A line that yields no request gets no answer.
      for (std::size_t end; !close_it && (end = client.pending.find('\n')) != std::string::npos;) {
        const std::string line = client.pending.substr(0, end);
        client.pending.erase(0, end + 1);
        const auto request = cmd::parse_request_line(line);
        if (!request) continue;
        send_line(fd, reply_envelope(request->id, service.handle(client.caller, *request)));
      }
      // Checked after the complete lines are taken out, so it bounds the unfinished one and with
      // it the memory a client can hold. The answer's id is null because the request was never
      // parsed.
      if (client.pending.size() > kMaxRequestBytes) {
        send_line(
            fd, reply_envelope(nullptr, CommandAnswer::failure(std::string("malformed request: ") +
                                                               kRequestOverLimitsText)));
        close_it = true;
      }
      if (close_it) {
        ::close(fd);
        clients.erase(fd);
      }
    }
  }
  std::cerr << "tavrisol-helper: stopping\n";
  // Runs while `system` still exists, and before the socket file goes.
  service.stop();
  ::unlink(options.socket.c_str());
  return 0;
}

}  // namespace
}  // namespace tavrisol::helper

// Reads strict flag and value pairs: the argument after a flag is its value whatever it looks
// like, and a repeated flag keeps the last value. An empty value counts as missing.
int main(int argc, char** argv) {
  tavrisol::helper::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return tavrisol::helper::usage(("missing value after " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--socket")
      options.socket = value;
    else if (flag == "--group")
      options.group = value;
    else if (flag == "--engine-user")
      options.engine_user = value;
    else if (flag == "--state-dir")
      options.state_dir = value;
    else
      return tavrisol::helper::usage(("unknown option " + flag).c_str());
  }
  if (options.socket.empty() || options.group.empty() || options.engine_user.empty() ||
      options.state_dir.empty())
    return tavrisol::helper::usage("every option is needed");
  return tavrisol::helper::run(options);
}
