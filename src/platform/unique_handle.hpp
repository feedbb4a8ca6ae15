// One owner of an OS handle: closed exactly once, when the owner is reset, assigned over
// or destroyed. `Traits` says what the handle type is, which values hold nothing, and how
// one is closed:
//   struct Traits {
//     using value_type = ...;
//     static value_type invalid();            // the value a fresh owner holds
//     static bool is_valid(value_type);       // false for every value that holds nothing
//     static void close(value_type);          // called for valid values only
//   };
#pragma once

#include <utility>

namespace tavrisol::platform {

template <class Traits>
class UniqueHandle {
 public:
  using value_type = typename Traits::value_type;

  UniqueHandle() = default;
  explicit UniqueHandle(value_type handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  value_type get() const { return handle_; }
  explicit operator bool() const { return Traits::is_valid(handle_); }

  // Gives the handle up without closing it.
  value_type release() noexcept { return std::exchange(handle_, Traits::invalid()); }

  // Closes the held handle, if any, and takes `handle`.
  void reset(value_type handle = Traits::invalid()) noexcept {
    const value_type old = std::exchange(handle_, handle);
    if (Traits::is_valid(old)) Traits::close(old);
  }

  // For functions that return a handle through a pointer: closes the held one first.
  value_type* out() {
    reset();
    return &handle_;
  }

 private:
  value_type handle_ = Traits::invalid();
};

}  // namespace tavrisol::platform
