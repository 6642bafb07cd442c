#include "server/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A batch's pushes queue their frames at once, in order, while the wake-ups of the waiting writers
// are gathered and made together when the outermost group ends: in one call to its runner, or
// one by one without one. A group on another thread or none at all leaves wake-ups immediate.
TEST(Outbox, WakeGroupGathersWakeUpsUntilItEnds) {
  for (const bool with_runner : {true, false}) {
    SCOPED_TRACE(with_runner ? "runner" : "no runner");
    Outbox first, second;
    int woken = 0;
    std::vector<std::size_t> runs;
    ASSERT_TRUE(first.wait([&] { ++woken; }));
    ASSERT_TRUE(second.wait([&] { ++woken; }));
    {
      WakeGroup::Runner runner;
      if (with_runner) {
        runner = [&](WakeGroup::Wakes wakes) {
          runs.push_back(wakes.size());
          for (auto& wake : wakes) wake();
        };
      }
      WakeGroup group(std::move(runner));
      first.push("a");
      {
        WakeGroup inner([&](WakeGroup::Wakes) { ADD_FAILURE() << "an inner group made the wake-ups"; });
        second.push("b");
      }
      std::thread elsewhere([&] {
        Outbox other;
        int other_woken = 0;
        ASSERT_TRUE(other.wait([&] { ++other_woken; }));
        other.push("c");
        EXPECT_EQ(other_woken, 1);
      });
      elsewhere.join();
      first.push("a2");
      EXPECT_EQ(woken, 0);
      EXPECT_EQ(**first.try_pop(), "a");  // queued already
    }
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(runs, with_runner ? std::vector<std::size_t>{2} : std::vector<std::size_t>{});
    EXPECT_EQ(**first.try_pop(), "a2");
    EXPECT_EQ(**second.try_pop(), "b");
    ASSERT_TRUE(first.wait([&] { ++woken; }));
    first.push("later");
    EXPECT_EQ(woken, 3);
  }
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

TEST(Outbox, AFrameLargerThanTheBoundIsTakenByAnEmptyQueue) {
  Outbox box(10);
  int overflows = 0;
  box.on_overflow([&] { ++overflows; });
  // Alone, the frame being written is never refused by the bound.
  EXPECT_TRUE(box.push(std::string(25, 'x')));
  ASSERT_TRUE(box.try_pop());
  EXPECT_TRUE(box.push(std::string(25, 'x')));
  // Behind it, the backlog counts: a second frame passes the bound.
  EXPECT_FALSE(box.push("1"));
  EXPECT_EQ(overflows, 1);
}

TEST(OutgoingBudget, EndsTheLargestBacklogsFirst) {
  OutgoingBudget budget(100);
  std::vector<std::shared_ptr<Outbox>> boxes;
  std::vector<int> overflows(3, 0);
  for (int i = 0; i < 3; ++i) {
    boxes.push_back(std::make_shared<Outbox>(1000));
    budget.enroll(boxes.back());
    boxes.back()->on_overflow([&overflows, i] { ++overflows[i]; });
  }
  EXPECT_TRUE(boxes[0]->push(std::string(50, 'a')));
  EXPECT_TRUE(boxes[1]->push(std::string(30, 'b')));
  EXPECT_TRUE(boxes[2]->push(std::string(10, 'c')));
  EXPECT_EQ(budget.queued(), 90u);
  // Sent bytes leave the total.
  ASSERT_TRUE(boxes[2]->try_pop());
  EXPECT_EQ(budget.queued(), 80u);
  // 80 + 30 passes 100: the largest backlog (the first queue's 50) goes, the rest stays.
  EXPECT_TRUE(boxes[2]->push(std::string(30, 'c')));
  EXPECT_EQ(overflows, (std::vector<int>{1, 0, 0}));
  EXPECT_TRUE(boxes[0]->overflowed());
  EXPECT_FALSE(boxes[0]->push("a"));
  EXPECT_EQ(budget.queued(), 60u);
  // The pusher's own queue may be the largest: it is ended, and its push reports it.
  EXPECT_FALSE(boxes[1]->push(std::string(70, 'b')));
  EXPECT_EQ(overflows, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(budget.queued(), 30u);
  // A closed connection gives its bytes back, and an ended one is forgotten.
  boxes[2]->close();
  EXPECT_EQ(budget.queued(), 0u);
  boxes.clear();
  auto fresh = std::make_shared<Outbox>();
  budget.enroll(fresh);
  EXPECT_TRUE(fresh->push(std::string(100, 'f')));
  EXPECT_FALSE(fresh->closed());
}

TEST(OutgoingBudget, DefaultLimitFollowsTheEnvironment) {
  ::setenv("TARNWELL_MAX_QUEUED_BYTES", "12345", 1);
  EXPECT_EQ(OutgoingBudget::default_limit(), 12345u);
  std::size_t fallback = 0;
  for (const char* bad : {"", "0", "-5", "12k", "99999999999999999999999"}) {
    ::setenv("TARNWELL_MAX_QUEUED_BYTES", bad, 1);
    const auto limit = OutgoingBudget::default_limit();
    if (fallback == 0) fallback = limit;
    EXPECT_EQ(limit, fallback) << bad;
  }
  ::unsetenv("TARNWELL_MAX_QUEUED_BYTES");
  EXPECT_EQ(OutgoingBudget::default_limit(), fallback);
  EXPECT_GT(fallback, std::size_t{64} << 20);
}

}  // namespace
}  // namespace server
