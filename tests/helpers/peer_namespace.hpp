// A network namespace beside the test's own, held by a child process that only waits in it:
// the LAN or the server side of a namespace test. The child ends with the object.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrisol::test {

class PeerNamespace {
 public:
  // Throws std::runtime_error("cannot create the <what> namespace") when it cannot be made.
  explicit PeerNamespace(const std::string& what);
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  pid_t pid() const { return pid_; }
  // "/proc/<pid>/ns/net", for nsenter --net= and setns.
  const std::string& path() const { return path_; }
  // Moves the calling thread into the namespace; false when it cannot.
  bool enter_on_this_thread() const;

 private:
  pid_t pid_ = -1;
  std::string path_;
};

}  // namespace tavrisol::test
