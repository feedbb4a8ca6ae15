/*
 * Turns each tunnel call into one JSON line sent to the helper's Unix socket and one JSON line
 * read back. The four public calls differ only in verb and arguments; a shared request method
 * opens a new connection, sends, reads and parses. A single deadline covers the whole exchange, so
 * a slow connect leaves less time for the answer. The parsed state is built field by field, and
 * nothing is kept between calls but the socket path.
 */
#include "helper_tunnel_linux.hpp"
#include "../platform_services.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../os_error.hpp"
#include "unique_fd.hpp"

namespace tavrisol::platform {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The most an answer line may hold (a state with its counted tags is far smaller).
constexpr std::size_t kAnswerLimit = 1 << 20;

// One connection to the helper's socket, closed with the object; every wait ends by the
// deadline given at the start.
class HelperConnection {
 public:
  // Keeps a reference to the path, not a copy, so the path must outlive the connection.
  HelperConnection(const std::filesystem::path& socket, Clock::time_point deadline)
      : socket_(socket), deadline_(deadline) {}

  Expected<void, std::string> open() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than the field, so the zeroed address keeps a terminating zero:
    // with Linux's 108 bytes, 107 is the longest that fits.
    if (socket_.native().size() >= sizeof address.sun_path)
      return unexpected("the helper's socket path is too long: " + socket_.string());
    std::memcpy(address.sun_path, socket_.c_str(), socket_.native().size());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return unexpected("cannot make a socket: " + last_os_error().text());
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return {};
    if (errno == EACCES || errno == EPERM)
      return unexpected("the helper at " + socket_.string() + " does not let this user in: " +
                        last_os_error().text() + "; only root and members of its group may use it");
    if (errno != EINPROGRESS && errno != EAGAIN)
      return unexpected("no helper answers at " + socket_.string() + ": " + last_os_error().text());
    if (!wait(POLLOUT)) return unexpected(late());
    // Poll also reports a socket ready when its connect has failed, so the outcome is taken from
    // the socket's pending error.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0)
      return unexpected("no helper answers at " + socket_.string() + ": " + os_error(error).text());
    return {};
  }

  // A send may take only part of the line, so the loop goes on from what was accepted.
  // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that could end the
  // process.
  Expected<void, std::string> send_line(const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait(POLLOUT)) return unexpected(late());
      } else {
        return unexpected("the helper at " + socket_.string() +
                          " closed the connection: " + last_os_error().text());
      }
    }
    return {};
  }

  Expected<std::string, std::string> read_line() {
    std::string got;
    char buffer[4096];
    while (got.find('\n') == std::string::npos) {
      // Checked before each read, so the text can pass the limit by at most one buffer: 1048576 +
      // 4096 bytes.
      if (got.size() > kAnswerLimit)
        return unexpected("the helper at " + socket_.string() + " gave an answer too long");
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait(POLLIN)) return unexpected(late());
      } else {
        return unexpected("the helper at " + socket_.string() + " closed the connection");
      }
    }
    // Whatever follows the first line feed is dropped; the connection serves a single answer.
    return got.substr(0, got.find('\n'));
  }

 private:
  // The time left is worked out anew on each turn, so interrupted waits do not extend the
  // deadline. Less than a whole millisecond left counts as late. True can also mean a hang-up or
  // socket error, which the next send or recv then reports.
  bool wait(short events) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd one{fd_.get(), events, 0};
      const int ready = ::poll(&one, 1, static_cast<int>(left));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  std::string late() const {
    return "the helper at " + socket_.string() + " did not answer in time";
  }

  const std::filesystem::path& socket_;
  Clock::time_point deadline_;
  UniqueFd fd_;
};

// A missing or unknown status text counts as disconnected.
HelperTunnelState::Status status_of(const json& value) {
  const auto status = value.value("status", std::string());
  if (status == "connected") return HelperTunnelState::Status::connected;
  if (status == "error") return HelperTunnelState::Status::error;
  return HelperTunnelState::Status::disconnected;
}

// The state answer: {status, kill_switch_blocking, last_error, stats_api: {address, counted_tags}}.
Expected<HelperTunnelState, std::string> state_of(const json& value) {
  if (!value.is_object()) return unexpected(std::string("the helper's answer is not a state"));
  HelperTunnelState state;
  state.status = status_of(value);
  // Here and for the fields below, a missing value or one of another type leaves the default in
  // place instead of failing the whole answer.
  if (const auto blocking = value.find("kill_switch_blocking");
      blocking != value.end() && blocking->is_boolean())
    state.kill_switch_blocking = blocking->get<bool>();
  if (const auto error = value.find("last_error"); error != value.end() && error->is_string())
    state.last_error = error->get<std::string>();
  // The owner is compared with this process's real user id; without an owner the tunnel is not
  // ours.
  if (const auto owner = value.find("owner"); owner != value.end() && owner->is_number_unsigned())
    state.ours = owner->get<std::uint64_t>() == ::getuid();
  if (const auto api = value.find("stats_api"); api != value.end() && api->is_object()) {
    const std::string address = api->value("address", std::string());
    const auto colon = address.rfind(':');
    if (address.rfind("127.0.0.1:", 0) == 0 && colon != std::string::npos) {
      const long port = std::strtol(address.c_str() + colon + 1, nullptr, 10);
      if (port > 0 && port < 65536) state.stats_port = static_cast<std::uint16_t>(port);
    }
    // Tags are taken even when the address gave no port.
    if (const auto tags = api->find("counted_tags"); tags != api->end() && tags->is_array()) {
      for (const auto& tag : *tags)
        if (tag.is_string()) state.counted_tags.push_back(tag.get<std::string>());
    }
  }
  return state;
}

}  // namespace

// A variable that is set but empty counts as unset.
HelperTunnel::HelperTunnel() {
  const char* chosen = std::getenv("TAVRISOL_HELPER_SOCKET");
  socket_ = chosen && *chosen ? chosen : kInstalledHelperSocket;
}

Expected<HelperTunnelState, std::string> HelperTunnel::ask(const char* verb, json args,
                                                           std::chrono::milliseconds limit) const {
  // The limit becomes a fixed point in time here, shared by the connect, the send and the read.
  HelperConnection connection(socket_, Clock::now() + limit);
  if (auto opened = connection.open(); !opened) return unexpected(opened.error());
  json request = {{"id", 1}, {"cmd", verb}};
  if (!args.is_null()) request["args"] = std::move(args);
  // The dump escapes line feeds inside strings, so a configuration of many lines still travels as
  // one line; the added line feed ends the request.
  if (auto sent = connection.send_line(request.dump() + "\n"); !sent)
    return unexpected(sent.error());
  auto line = connection.read_line();
  if (!line) return unexpected(line.error());
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next check.
  const json answer = json::parse(*line, nullptr, false);
  if (!answer.is_object() || !answer.contains("ok"))
    return unexpected("the helper at " + socket_.string() + " gave an answer that is not one");
  // Only a boolean true is success. An answer without a value passes null on, which is then
  // refused as not a state.
  if (answer["ok"] == true) return state_of(answer.value("value", json()));
  const auto error = answer.find("error");
  return unexpected(error != answer.end() && error->is_string() ? error->get<std::string>()
                                                                : std::string("refused"));
}

Expected<HelperTunnelState, std::string> HelperTunnel::connect(const std::string& config_json,
                                                               bool kill_switch,
                                                               std::chrono::milliseconds limit) {
  // The nested braces build a JSON object from key and value pairs.
  return ask("connect", {{"config_json", config_json}, {"kill_switch", kill_switch}}, limit);
}

Expected<HelperTunnelState, std::string> HelperTunnel::disconnect(std::chrono::milliseconds limit) {
  // The null arguments leave "args" out of the request.
  return ask("disconnect", nullptr, limit);
}

Expected<HelperTunnelState, std::string> HelperTunnel::state(std::chrono::milliseconds limit) {
  return ask("state", nullptr, limit);
}

Expected<HelperTunnelState, std::string> HelperTunnel::set_kill_switch(
    bool enabled, std::chrono::milliseconds limit) {
  return ask("kill_switch", {{"enabled", enabled}}, limit);
}

std::unique_ptr<FullSystemTunnel> make_full_system_tunnel() {
  return std::make_unique<HelperTunnel>();
}

}  // namespace tavrisol::platform
