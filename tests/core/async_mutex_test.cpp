// The manager lock: waiters served in arrival order, ownership handed over by posting,
// and commands that take no lock answering while it is held.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "helpers/test_support.hpp"

namespace tavrisol {
namespace {

using namespace std::chrono_literals;

// Coroutines spawned to run on their own take their inputs as parameters: a lambda's
// captures would die with the lambda before the coroutine ends.
asio::awaitable<void> record_when_locked(AsyncMutex* mutex, std::mutex* order_lock,
                                         std::vector<int>* order, int i) {
  auto guard = co_await lock_async(*mutex);
  std::lock_guard record(*order_lock);
  order->push_back(i);
}

// Returns once `count` tasks wait for the mutex (at most 20 s), polling on a runtime timer so
// the waiters' own coroutines can run meanwhile.
asio::awaitable<void> until_waiting(AsyncMutex& mutex, std::size_t count) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (int i = 0; i < 20000 && mutex.waiting() < count; ++i) {
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

// Notes whether the waiter resumed inside unlock() on the unlocking thread itself.
asio::awaitable<void> note_resume(AsyncMutex* mutex, std::atomic<bool>* unlocking,
                                  std::atomic<std::thread::id>* unlocker,
                                  std::atomic<bool>* resumed_inside_unlock) {
  co_await mutex->async_lock(asio::use_awaitable);
  *resumed_inside_unlock = unlocking->load() && unlocker->load() == std::this_thread::get_id();
  mutex->unlock();
}

asio::awaitable<void> hold_lock(ManagerLock* state, std::promise<void>* locked, bool blocking) {
  auto guard = co_await state->lock();
  locked->set_value();
  if (blocking) {
    std::this_thread::sleep_for(700ms);  // like a console tool run
  } else {
    asio::steady_timer wait(co_await asio::this_coro::executor, 700ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

TEST(AsyncMutex, WaitersAcquireInArrivalOrder) {
  Runtime runtime(2);
  AsyncMutex mutex;
  std::mutex order_lock;
  std::vector<int> order;
  const int waiters = 20;

  test::run_sync(runtime, [&]() -> asio::awaitable<void> {
    auto first = co_await lock_async(mutex);
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<void>> done;
    for (int i = 0; i < waiters; ++i) {
      // Queue each waiter before starting the next, so the arrival order is known.
      done.push_back(asio::co_spawn(executor, record_when_locked(&mutex, &order_lock, &order, i),
                                    asio::use_future));
      co_await until_waiting(mutex, static_cast<std::size_t>(i) + 1);
    }
  }());
  // The first guard is released at the end of the coroutine above; wait for the chain.
  test::wait_until([&] {
    std::lock_guard check(order_lock);
    return order.size() == static_cast<size_t>(waiters);
  });
  std::lock_guard check(order_lock);
  ASSERT_EQ(order.size(), static_cast<size_t>(waiters));
  for (int i = 0; i < waiters; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, UnlockNeverResumesTheNextOwnerInline) {
  Runtime runtime(2);
  AsyncMutex mutex;
  std::atomic<bool> unlocking{false};
  std::atomic<bool> resumed_inside_unlock{false};
  std::atomic<std::thread::id> unlocker;
  test::run_sync(runtime, [&]() -> asio::awaitable<void> {
    co_await mutex.async_lock(asio::use_awaitable);
    auto executor = co_await asio::this_coro::executor;
    auto waiter =
        asio::co_spawn(executor, note_resume(&mutex, &unlocking, &unlocker, &resumed_inside_unlock),
                       asio::use_future);
    co_await until_waiting(mutex, 1);
    unlocker = std::this_thread::get_id();
    unlocking = true;
    mutex.unlock();
    unlocking = false;
    waiter.wait_for(5s);
  }());
  EXPECT_FALSE(resumed_inside_unlock.load());
}

// A locking command holds the manager lock, first across a runtime timer, then across a
// call that blocks its worker thread; a proxy command answers meanwhile.
class LockFreeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = test::make_core(test::system_platform(dir_.path() / "app", dir_.path() / "data"));
  }

  // Milliseconds from dispatch to answer of proxy_disable while the lock is held.
  double proxy_answer_ms_while_locked(bool blocking) {
    std::promise<void> locked;
    auto holder =
        asio::co_spawn(core_->runtime().executor(),
                       hold_lock(core_->state().get(), &locked, blocking), asio::use_future);
    locked.get_future().wait();

    std::promise<double> answered;
    const auto start = std::chrono::steady_clock::now();
    CommandSurface& surface = core_->commands();
    // The answer itself does not matter here (the switch may be unavailable).
    surface.dispatch("proxy_disable", nlohmann::json::object(), [&](CommandAnswer) {
      answered.set_value(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    });
    auto answer_future = answered.get_future();
    EXPECT_EQ(answer_future.wait_for(5s), std::future_status::ready);
    const double ms = answer_future.get();
    EXPECT_TRUE(core_->state()->mutex().is_locked());
    holder.wait();
    return ms;
  }

  test::TempDir dir_;
  test::ScopedEnv gsettings_{"GSETTINGS_BACKEND", "memory"};
  std::unique_ptr<CoreService> core_;
};

TEST_F(LockFreeCommands, AnswerWhileTheLockIsHeldAcrossATimer) {
  const double ms = proxy_answer_ms_while_locked(false);
  RecordProperty("proxy_answer_ms", std::to_string(ms));
  std::printf("proxy_disable answered in %.2f ms while the lock was held across a timer\n", ms);
  EXPECT_LT(ms, 300.0);
}

TEST_F(LockFreeCommands, AnswerWhileTheLockIsHeldAcrossABlockingCall) {
  const double ms = proxy_answer_ms_while_locked(true);
  std::printf("proxy_disable answered in %.2f ms while the lock was held across a blocking call\n",
              ms);
  EXPECT_LT(ms, 300.0);
}

TEST_F(LockFreeCommands, StatusWaitsForTheLockHolder) {
  std::promise<void> locked;
  auto holder = asio::co_spawn(core_->runtime().executor(),
                               hold_lock(core_->state().get(), &locked, false), asio::use_future);
  locked.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  auto answer = test::run_sync(
      core_->runtime(), run_command("vpn_get_status", nlohmann::json::object(), core_->target()));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(answer.ok);
  EXPECT_GE(waited, 600ms);
  holder.wait();
}

// A call queued behind another on the manager lock is answered after it, even when handing
// the first answer over takes a while (the shell posts it to the main loop).
TEST_F(LockFreeCommands, QueuedCallIsAnsweredAfterTheCallAheadOfIt) {
  std::promise<void> locked;
  auto holder = asio::co_spawn(core_->runtime().executor(),
                               hold_lock(core_->state().get(), &locked, false), asio::use_future);
  locked.get_future().wait();

  std::mutex order_lock;
  std::vector<std::string> order;
  std::promise<void> both;
  auto record = [&](std::string name) {
    std::lock_guard hold(order_lock);
    order.push_back(std::move(name));
    if (order.size() == 2) both.set_value();
  };
  CommandSurface& surface = core_->commands();
  surface.dispatch("vpn_disconnect", nlohmann::json::object(), [&](CommandAnswer) {
    std::this_thread::sleep_for(300ms);
    record("vpn_disconnect");
  });
  // The disconnect is queued first.
  ASSERT_TRUE(test::wait_until([&] { return core_->state()->mutex().waiting() == 1; }));
  surface.dispatch("vpn_get_status", nlohmann::json::object(),
                   [&](CommandAnswer) { record("vpn_get_status"); });

  ASSERT_EQ(both.get_future().wait_for(10s), std::future_status::ready);
  holder.wait();
  std::lock_guard hold(order_lock);
  EXPECT_EQ(order, (std::vector<std::string>{"vpn_disconnect", "vpn_get_status"}));
}

}  // namespace
}  // namespace tavrisol
