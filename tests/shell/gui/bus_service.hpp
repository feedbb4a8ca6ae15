// A service that stands in for a desktop's one (a panel's tray watcher, a notification
// server) on the private session bus: its own connection owning `name`, one object with
// one interface, served from a thread of its own.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace tavrisol::test {

class BusService {
 public:
  // Answers one method call on the service's thread: the reply's value (a tuple, may be
  // floating) or null for an empty one.
  using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

  // Returns once the name was asked for (see owns_name).
  BusService(std::string name, std::string path, std::string interface_xml, Handler handler);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  bool owns_name() const { return owned_; }

 private:
  void run(std::function<void()> started);

  std::string name_, path_, xml_;
  Handler handler_;
  bool owned_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace tavrisol::test
