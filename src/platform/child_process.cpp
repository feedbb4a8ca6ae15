// The parts of ChildProcess that are the same on every OS: ownership moves with the value,
// and releasing it ends a child still running.
#include "process.hpp"

namespace tavrisol::platform {

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : native_(std::exchange(other.native_, kNone)),
      id_(std::exchange(other.id_, 0)),
      ended_(std::exchange(other.ended_, std::nullopt)),
      watch_(std::move(other.watch_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    native_ = std::exchange(other.native_, kNone);
    id_ = std::exchange(other.id_, 0);
    ended_ = std::exchange(other.ended_, std::nullopt);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

void ChildProcess::release() noexcept {
  if (native_ == kNone) return;
  stop_watch();
  (void)terminate_and_wait();
  close_native();
  native_ = kNone;
}

}  // namespace tavrisol::platform
