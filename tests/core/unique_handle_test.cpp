// UniqueHandle: each handle closed exactly once, whatever moves, resets and releases come.
#include <gtest/gtest.h>

#include <vector>

#include "platform/unique_handle.hpp"

namespace tavrisol::platform {
namespace {

std::vector<int> closed;

// Values below zero hold nothing, as file descriptors.
struct CountingTraits {
  using value_type = int;
  static int invalid() { return -1; }
  static bool is_valid(int value) { return value >= 0; }
  static void close(int value) { closed.push_back(value); }
};
using Handle = UniqueHandle<CountingTraits>;

TEST(UniqueHandle, ClosesEachHandleOnce) {
  closed.clear();
  {
    Handle empty;
    EXPECT_FALSE(empty);
    Handle a(3);
    EXPECT_TRUE(a);
    Handle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 3);
    Handle c(4);
    c = std::move(b);  // 4 closed, 3 moves on
    EXPECT_EQ(closed, std::vector<int>{4});
    c.reset(5);                 // 3 closed
    EXPECT_EQ(c.release(), 5);  // given up: never closed here
    EXPECT_FALSE(c);
    Handle d(6);
    *d.out() = 7;        // out() closes 6 first
    Handle invalid(-5);  // a value that holds nothing is never closed
  }
  EXPECT_EQ(closed, (std::vector<int>{4, 3, 6, 7}));
}

}  // namespace
}  // namespace tavrisol::platform
