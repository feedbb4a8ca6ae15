// A value or an error: the small subset of std::expected that the code base needs
// (g++ 12 has no <expected>).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrisol {

template <class E>
struct Unexpected {
  E error;
};

// Decay lets a string literal be passed: it is stored as const char* and converted to E later.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

// The variant is addressed by index, not by type, so T and E may both be std::string.
template <class T, class E = std::string>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Implicit, so a function can return unexpected(...) directly; G only has to convert to E.
  template <class G>
  Expected(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Requires has_value(); otherwise std::get throws std::bad_variant_access, as it does for
  // error() on a success.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// A variant cannot hold void, so a flag marks failure. E must be default-constructible, and
// error() after success gives that default instead of throwing.
template <class E>
class Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> failure) : error_(std::move(failure.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace tavrisol
