// A tiny DNS server for tests: answers A queries from a fixed table over UDP, on a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tavrisol::test {

struct DnsBehaviour {
  enum class Kind { answer, no_such_name, silent };
  Kind kind = Kind::answer;
  std::vector<std::string> ipv4;  // answer: the A records (AAAA queries get none)
  std::chrono::milliseconds delay{0};
};

class DnsResponder {
 public:
  // Listens on `ip`:53 (needs root, or a namespace of one's own).
  DnsResponder(std::string ip, std::map<std::string, DnsBehaviour> names);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  int queries() const { return queries_.load(); }

 private:
  void serve();

  int fd_ = -1;
  std::map<std::string, DnsBehaviour> names_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace tavrisol::test
