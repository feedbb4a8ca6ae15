// Loopback listeners for the latency tests: an accepting one, and a silent one (backlog 0,
// its queue filled) whose further connects hang until the caller's limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrisol::test {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline sockaddr_in loopback_address(const std::string& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("bad address " + ip);
  }
  return address;
}

// A TCP listener on `ip`:`port` (0: a free port). Returns the fd, or -errno when the bind
// is refused (a privileged port without the right to it, or a port in use).
inline int try_listen(const std::string& ip, std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopback_address(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

class Listener {
 public:
  explicit Listener(const std::string& ip = "127.0.0.1", std::uint16_t port = 0, int backlog = 16) {
    const int fd = try_listen(ip, port, backlog);
    if (fd < 0) throw std::runtime_error("listen failed: errno " + std::to_string(-fd));
    fd_ = Fd(fd);
    port_ = local_port(fd);
  }
  explicit Listener(Fd fd) : fd_(std::move(fd)), port_(local_port(fd_.get())) {}
  std::uint16_t port() const { return port_; }

 protected:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// A port on which nothing listens: bound once to find it, then closed.
inline std::uint16_t closed_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback_address("127.0.0.1", 0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  return local_port(fd.get());
}

// Never accepts; its accept queue is filled at construction, so a further connect hangs.
class SilentListener : public Listener {
 public:
  explicit SilentListener(const std::string& ip = "127.0.0.1", std::uint16_t port = 0)
      : Listener(ip, port, 0) {
    fill(ip);
  }
  explicit SilentListener(Fd fd, const std::string& ip) : Listener(std::move(fd)) { fill(ip); }

 private:
  void fill(const std::string& ip) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in address = loopback_address(ip, port_);
      const int result =
          ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      if (result != 0 && errno != EINPROGRESS) throw std::runtime_error("filler connect failed");
      pollfd waiting{client.get(), POLLOUT, 0};
      const bool done = result == 0 || ::poll(&waiting, 1, 200) == 1;
      fillers_.push_back(std::move(client));
      if (!done) return;  // this one hangs: the queue is full
    }
    throw std::runtime_error("could not fill the listener's queue");
  }
  std::vector<Fd> fillers_;
};

}  // namespace tavrisol::test
