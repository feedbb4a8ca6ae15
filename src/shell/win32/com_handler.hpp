// COM handler objects made from functions: WebView2 reports completions and events through
// one-method interfaces (Invoke), which MinGW has no WRL Callback for.
#pragma once

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

#include "com_ptr.hpp"

namespace tavrisol::shell::win32 {

template <class Interface, class... Args>
class ComHandler final : public Interface {
 public:
  ComHandler(const IID& iid, std::function<HRESULT(Args...)> invoke)
      : iid_(iid), invoke_(std::move(invoke)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return invoke_(args...); }

 private:
  const IID& iid_;
  std::function<HRESULT(Args...)> invoke_;
  std::atomic<ULONG> references_{1};
};

namespace detail {
template <class Interface, class Owner, class... Args>
ComPtr<Interface> make_handler(HRESULT (STDMETHODCALLTYPE Owner::*)(Args...), const IID& iid,
                               std::type_identity_t<std::function<HRESULT(Args...)>> invoke) {
  return ComPtr<Interface>::adopt(new ComHandler<Interface, Args...>(iid, std::move(invoke)));
}
}  // namespace detail

// A handler of `Interface` (whose IID is `iid`) that calls `invoke` with Invoke's arguments.
template <class Interface, class Function>
ComPtr<Interface> make_handler(const IID& iid, Function invoke) {
  return detail::make_handler<Interface>(&Interface::Invoke, iid, std::move(invoke));
}

}  // namespace tavrisol::shell::win32
