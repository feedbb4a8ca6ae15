/*
 * Holds a network namespace open through a forked child, which unshares its network, reports over
 * a pipe and then sleeps until killed. The constructor returns only after that report, so path_
 * already names the new namespace.
 */
#include "helpers/peer_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tavrisol::test {

PeerNamespace::PeerNamespace(const std::string& what) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = '0';
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  // A failed fork leaves -1, which kill would take as every process it may signal, hence the inner
  // check.
  if (pid_ < 0 || ok != '1') {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    throw std::runtime_error("cannot create the " + what + " namespace");
  }
  path_ = "/proc/" + std::to_string(pid_) + "/ns/net";
}

PeerNamespace::~PeerNamespace() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool PeerNamespace::enter_on_this_thread() const {
  const int ns = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
  if (ns >= 0) ::close(ns);
  return ok;
}

}  // namespace tavrisol::test
