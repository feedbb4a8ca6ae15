// A counted reference to a COM object (MinGW has no WRL): released when it goes, AddRef'd
// when copied.
#pragma once

#include <unknwn.h>

#include <utility>

namespace tavrisol::shell::win32 {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller owns (a new object, an out parameter's result).
  static ComPtr adopt(T* raw) {
    ComPtr out;
    out.raw_ = raw;
    return out;
  }
  // Adds a reference of its own.
  static ComPtr share(T* raw) {
    if (raw) raw->AddRef();
    return adopt(raw);
  }
  ComPtr(const ComPtr& other) : raw_(other.raw_) {
    if (raw_) raw_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~ComPtr() {
    if (raw_) raw_->Release();
  }

  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // The address of an out parameter; what the pointer held before is released.
  T** put() {
    *this = nullptr;
    return &raw_;
  }
  // Asks the object for another of its interfaces; empty when it has none.
  template <class U>
  ComPtr<U> query(const IID& iid) const {
    ComPtr<U> out;
    if (raw_) raw_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* raw_ = nullptr;
};

}  // namespace tavrisol::shell::win32
