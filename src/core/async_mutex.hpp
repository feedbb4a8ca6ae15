// A fair asynchronous mutex: a task waits for it without holding its thread, waiters are
// served in the order in which they asked, and unlock hands ownership to the next waiter by
// posting its continuation to that waiter's executor, never by resuming it inline.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tavrisol {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once the caller owns the mutex.
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) { enqueue(std::move(handler)); }, token);
  }

  // Hands the mutex to the next waiter, or frees it when none waits.
  void unlock() {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard guard(state_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->resume();
  }

  // True while some task owns the mutex (for tests and diagnostics only).
  bool is_locked() const {
    std::lock_guard guard(state_);
    return locked_;
  }

  // How many tasks wait for the mutex (for tests and diagnostics only).
  std::size_t waiting() const {
    std::lock_guard guard(state_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;  // posts the continuation; never runs it inline
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    }
    Handler handler;
  };

  template <class Handler>
  void enqueue(Handler handler) {
    auto waiter = std::make_unique<WaiterOf<Handler>>(std::move(handler));
    {
      std::lock_guard guard(state_);
      if (locked_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      locked_ = true;
    }
    waiter->resume();
  }

  mutable std::mutex state_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// Owns an AsyncMutex from lock to destruction.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& mutex) : mutex_(&mutex) {}
  ~AsyncLockGuard() {
    if (mutex_) mutex_->unlock();
  }
  AsyncLockGuard(AsyncLockGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&&) = delete;

 private:
  AsyncMutex* mutex_;
};

inline asio::awaitable<AsyncLockGuard> lock_async(AsyncMutex& mutex) {
  co_await mutex.async_lock(asio::use_awaitable);
  co_return AsyncLockGuard(mutex);
}

// A value behind its own AsyncMutex: reached only through a guard obtained by `lock`.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncLocked& owner, AsyncLockGuard lock) : owner_(&owner), lock_(std::move(lock)) {}
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    AsyncLocked* owner_;
    AsyncLockGuard lock_;
  };

  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Guard> lock() {
    auto guard = co_await lock_async(mutex_);
    co_return Guard(*this, std::move(guard));
  }

  AsyncMutex& mutex() { return mutex_; }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace tavrisol
