#include "server/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace server {
namespace {

TEST(Outbox, FramesComeOutInOrder) {
  Outbox box;
  box.push("a");
  box.push("b");
  EXPECT_EQ(**box.try_pop(), "a");
  EXPECT_EQ(**box.try_pop(), "b");
  EXPECT_FALSE(box.try_pop());
}

TEST(Outbox, WaitRegistersOnlyWhenEmptyAndWakesOnce) {
  Outbox box;
  int wakes = 0;
  ASSERT_TRUE(box.wait([&] { ++wakes; }));
  box.push("x");
  box.push("y");
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(box.wait([&] { ++wakes; }));  // frames are waiting: look again instead
  box.close();
  EXPECT_FALSE(box.try_pop());  // closing drops what was queued
  EXPECT_FALSE(box.push("z"));
}

TEST(Outbox, OverflowEndsTheQueueOnce) {
  Outbox box(10);
  int overflows = 0;
  box.on_overflow([&] { ++overflows; });
  EXPECT_TRUE(box.push("12345"));
  EXPECT_TRUE(box.push("12345"));
  EXPECT_FALSE(box.push("1"));
  EXPECT_FALSE(box.push("1"));
  EXPECT_EQ(overflows, 1);
  EXPECT_TRUE(box.overflowed());
  EXPECT_EQ(box.unsent_bytes(), 0u);
  EXPECT_FALSE(box.try_pop());
}

TEST(Outbox, SentFramesFreeTheirBytes) {
  Outbox box(10);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(box.push("12345678"));
    ASSERT_TRUE(box.try_pop());
  }
  EXPECT_EQ(box.unsent_bytes(), 0u);
}

TEST(Outbox, ConcurrentPushersLoseNothing) {
  Outbox box;
  std::atomic<int> taken = 0;
  std::thread reader([&] {
    while (taken < 4000) {
      if (box.try_pop()) ++taken;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) box.push("f");
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(taken.load(), 4000);
}

}  // namespace
}  // namespace server
