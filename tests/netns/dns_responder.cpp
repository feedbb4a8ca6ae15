/*
 * Answers DNS queries over UDP from a fixed name table. The constructor binds the socket and then
 * starts one thread, which handles queries one at a time: it parses the question, looks up the
 * name and builds the reply in the query's own layout. The table is only read once that thread
 * runs, so it has no lock; the stop flag and query counter are atomic because other threads use
 * them.
 */
#include "dns_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tavrisol::test {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint8_t kNoError = 0;
constexpr std::uint8_t kNameError = 3;

// The question's name in dotted lower case, and the offset just past the question.
bool read_question(const std::vector<std::uint8_t>& packet, std::string& name, size_t& end,
                   std::uint16_t& type) {
  size_t at = 12;
  while (at < packet.size() && packet[at] != 0) {
    const size_t length = packet[at];
    // A length above 63 is no plain label; this also turns away compression pointers, whose top
    // two bits are set.
    if (length > 63 || at + 1 + length > packet.size()) return false;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < length; ++i) {
      name += static_cast<char>(std::tolower(packet[at + 1 + i]));
    }
    at += 1 + length;
  }
  // Five bytes must remain: the name's closing zero, the type and the class. For "tavrisol.test"
  // the labels take 9 and 5 bytes, so `at` goes 12, 21, 26 and `end` is 31.
  if (at + 5 > packet.size()) return false;
  type = static_cast<std::uint16_t>(packet[at + 1] << 8 | packet[at + 2]);
  end = at + 5;
  return true;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

}  // namespace

DnsResponder::DnsResponder(std::string ip, std::map<std::string, DnsBehaviour> names)
    : names_(std::move(names)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind the test DNS server to " + ip + ":53");
  }
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  // The thread must have ended before the socket it polls is closed.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void DnsResponder::serve() {
  while (!stop_) {
    pollfd waiting{fd_, POLLIN, 0};
    // The timeout lets an idle thread notice `stop_` within about 50 ms.
    if (::poll(&waiting, 1, 50) != 1) continue;
    std::vector<std::uint8_t> packet(1500);
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const ssize_t size = ::recvfrom(fd_, packet.data(), packet.size(), 0,
                                    reinterpret_cast<sockaddr*>(&peer), &peer_size);
    // Also catches the -1 of a failed receive before the cast to an unsigned size.
    if (size < 12) continue;
    packet.resize(static_cast<size_t>(size));
    // Counted before parsing, so malformed and silent queries count too.
    ++queries_;

    std::string name;
    size_t question_end = 0;
    std::uint16_t type = 0;
    if (!read_question(packet, name, question_end, type)) continue;
    // Names arrive lowercased without a final dot, so keys must be written that way to match.
    const auto found = names_.find(name);
    DnsBehaviour behaviour;
    if (found == names_.end()) {
      behaviour.kind = DnsBehaviour::Kind::no_such_name;
    } else {
      behaviour = found->second;
    }
    if (behaviour.kind == DnsBehaviour::Kind::silent) continue;
    // Holds up later queries and the destructor's join as well.
    if (behaviour.delay.count() > 0) std::this_thread::sleep_for(behaviour.delay);

    std::vector<std::uint8_t> reply(packet.begin(), packet.begin() + 2);  // id
    const bool recursion_desired = packet[2] & 0x01;
    const std::uint8_t rcode =
        behaviour.kind == DnsBehaviour::Kind::no_such_name ? kNameError : kNoError;
    reply.push_back(static_cast<std::uint8_t>(0x80 | 0x04 | (recursion_desired ? 1 : 0)));
    reply.push_back(static_cast<std::uint8_t>(0x80 | rcode));
    // A known name asked for another type gets success with no records, not a name error.
    const bool answers = rcode == kNoError && type == kTypeA;
    const auto count = static_cast<std::uint16_t>(answers ? behaviour.ipv4.size() : 0);
    put16(reply, 1);
    put16(reply, count);
    put16(reply, 0);
    put16(reply, 0);
    reply.insert(reply.end(), packet.begin() + 12,
                 packet.begin() + static_cast<long>(question_end));
    for (std::uint16_t i = 0; i < count; ++i) {
      // A compression pointer: 0xC000 plus offset 12, where the copied question starts.
      put16(reply, 0xC00C);  // the question's name
      put16(reply, kTypeA);
      put16(reply, 1);  // IN
      put16(reply, 0);
      put16(reply, 60);  // TTL
      put16(reply, 4);
      in_addr address{};
      ::inet_pton(AF_INET, behaviour.ipv4[i].c_str(), &address);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
      reply.insert(reply.end(), bytes, bytes + 4);
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_size);
  }
}

}  // namespace tavrisol::test
