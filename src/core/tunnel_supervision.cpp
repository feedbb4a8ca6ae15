// How work that no command asked for reaches the manager under the manager lock.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tunnel_manager.hpp"

namespace tavrisol {

namespace {

asio::awaitable<void> run_task_locked(std::weak_ptr<ManagerLock> weak,
                                      std::function<asio::awaitable<void>(TunnelManager&)> task) {
  // The strong reference keeps the ManagerLock alive until the task has ended. If the lock is
  // already gone, the task is dropped without running.
  auto lock = weak.lock();
  if (!lock) co_return;
  auto manager = co_await lock->lock();
  // Holding the lock does not mean there is a manager: the task is skipped when the slot is empty.
  if (*manager) co_await task(**manager);
}

}  // namespace

void TunnelSupervision::run_locked(std::function<asio::awaitable<void>(TunnelManager&)> task) {
  // Spawning under the mutex means that once close() has returned, no further task is started.
  std::lock_guard guard(mutex_);
  if (!open_) return;
  asio::co_spawn(executor_, run_task_locked(lock_, std::move(task)), asio::detached);
}

void TunnelSupervision::on_dropped(std::function<void(const std::string& why)> listener) {
  std::lock_guard guard(mutex_);
  dropped_ = std::move(listener);
}

void TunnelSupervision::dropped(const std::string& why) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard guard(mutex_);
    if (!open_) return;
    listener = dropped_;
  }
  // Called with the mutex released, so the listener may itself call run_locked() or close()
  // without a deadlock.
  if (listener) listener(why);
}

void TunnelSupervision::close() {
  std::lock_guard guard(mutex_);
  open_ = false;
  dropped_ = nullptr;
}

}  // namespace tavrisol
