#include "server/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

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

Frame text(std::string value) { return std::make_shared<const std::string>(std::move(value)); }

// A frame made later keeps the place it was queued at: nothing behind it is taken before its text
// comes, only text counts as unsent, and the writer waiting on it is woken when the text comes.
TEST(Outbox, ALaterFrameKeepsItsPlaceUntilItsTextComes) {
  auto box = std::make_shared<Outbox>();
  box->push("a");
  auto later = std::make_shared<LaterFrame>();
  ASSERT_TRUE(later->queue_in(box));
  box->push("c");
  EXPECT_EQ(**box->try_pop(), "a");
  EXPECT_FALSE(box->try_pop());
  EXPECT_EQ(box->unsent_bytes(), 1u);
  int wakes = 0;
  ASSERT_TRUE(box->wait([&] { ++wakes; }));
  EXPECT_TRUE(later->wanted());
  later->give(text("bb"));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(box->unsent_bytes(), 3u);
  EXPECT_EQ(**box->try_pop(), "bb");
  EXPECT_EQ(**box->try_pop(), "c");
  // Once given, it is queued like any frame.
  ASSERT_TRUE(later->queue_in(box));
  EXPECT_EQ(**box->try_pop(), "bb");
  EXPECT_EQ(box->unsent_bytes(), 0u);
}

// A member is sent only the newest of the snapshots of one key that wait unsent in its queue: the
// newer takes the older one's place. Steps: "f:x" queues frame x, "s:K=x" snapshot x of key K,
// "l:K=n" a later snapshot n of key K, "g:n=x" gives n its text x, "p" takes one frame out.
TEST(Outbox, ANewerSnapshotTakesThePlaceOfTheOneWaiting) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> taken;  // every frame taken out, the last ones after the steps
    std::vector<std::string> unwanted;  // later frames whose places all went to newer ones
  };
  const std::vector<Case> cases = {
      {"in the waiting one's place", {"f:a", "s:T=t1", "f:b", "s:T=t2"}, {"a", "t2", "b"}, {}},
      {"one already taken out stays sent", {"s:T=t1", "p", "f:b", "s:T=t2"}, {"t1", "b", "t2"}, {}},
      {"each key keeps its own", {"s:A=a1", "s:T=t1", "s:A=a2", "s:T=t2"}, {"a2", "t2"}, {}},
      {"a later one waits in the given one's place", {"s:T=t1", "f:b", "l:T=n", "p", "g:n=t2"}, {"t2", "b"}, {}},
      {"a later one that lost its place needs no text", {"l:T=n", "f:b", "s:T=t2"}, {"t2", "b"}, {"n"}},
      {"a later one replaced by a later one", {"l:T=m", "l:T=n", "f:b", "g:m=t1", "g:n=t2"}, {"t2", "b"}, {"m"}},
      {"plain frames are never replaced", {"f:a", "f:a", "s:T=t1"}, {"a", "a", "t1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingBudget budget(1 << 20);
    auto box = std::make_shared<Outbox>();
    budget.enroll(box);
    std::map<std::string, std::shared_ptr<LaterFrame>> later;
    std::vector<std::string> taken;
    for (const auto& step : c.steps) {
      const std::string arg = step.size() > 2 ? step.substr(2) : std::string();
      const auto eq = arg.find('=');
      if (step == "p") {
        if (auto frame = box->try_pop()) taken.push_back(**frame);
      } else if (step[0] == 'f') {
        box->push(arg);
      } else if (step[0] == 's') {
        auto given = std::make_shared<LaterFrame>();
        given->give(text(arg.substr(eq + 1)));
        ASSERT_TRUE(given->queue_in(box, arg.substr(0, eq)));
      } else if (step[0] == 'l') {
        later[arg.substr(eq + 1)] = std::make_shared<LaterFrame>();
        ASSERT_TRUE(later[arg.substr(eq + 1)]->queue_in(box, arg.substr(0, eq)));
      } else if (step[0] == 'g') {
        // Before its text comes: wanted unless a newer snapshot took its place.
        const std::string name = arg.substr(0, eq);
        const bool unwanted = std::find(c.unwanted.begin(), c.unwanted.end(), name) != c.unwanted.end();
        EXPECT_EQ(later[name]->wanted(), !unwanted) << name;
        later[name]->give(text(arg.substr(eq + 1)));
      }
    }
    for (const auto& name : c.unwanted) EXPECT_FALSE(later[name]->wanted()) << name;
    std::size_t unsent = 0;
    for (const auto& frame : c.taken) unsent += frame.size();
    for (const auto& frame : taken) unsent -= frame.size();
    EXPECT_EQ(box->unsent_bytes(), unsent);
    EXPECT_EQ(budget.queued(), unsent);
    while (auto frame = box->try_pop()) taken.push_back(**frame);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(box->unsent_bytes(), 0u);
    EXPECT_EQ(budget.queued(), 0u);
  }
}

// Whether anybody still waits for a later frame's text, across queues: one that another queue
// still holds is wanted, and an ended queue waits for nothing. A text that comes too large for the
// queue's bound behind what it holds ends the queue as a push would.
TEST(Outbox, ALaterFrameIsWantedWhileAQueueHoldsItAndItsTextCountsAgainstTheBound) {
  auto first = std::make_shared<Outbox>(10);
  auto second = std::make_shared<Outbox>(10);
  auto later = std::make_shared<LaterFrame>();
  ASSERT_TRUE(later->queue_in(first, "T"));
  ASSERT_TRUE(later->queue_in(second, "T"));
  auto newer = std::make_shared<LaterFrame>();
  ASSERT_TRUE(newer->queue_in(first, "T"));
  EXPECT_TRUE(later->wanted());  // the second queue holds it still
  second->close();
  EXPECT_FALSE(later->wanted());
  int overflows = 0;
  first->on_overflow([&] { ++overflows; });
  ASSERT_TRUE(first->push("12345"));
  newer->give(text("12345678"));  // at the front, ahead of the pushed frame: it still counts
  EXPECT_EQ(overflows, 1);
  EXPECT_TRUE(first->overflowed());
  EXPECT_FALSE(newer->wanted());
  // Alone in a queue, a text larger than the bound is taken, as a pushed frame is.
  auto alone = std::make_shared<Outbox>(10);
  auto large = std::make_shared<LaterFrame>();
  ASSERT_TRUE(large->queue_in(alone));
  large->give(text(std::string(25, 'x')));
  EXPECT_EQ(**alone->try_pop(), std::string(25, 'x'));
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

// A sender waits while a member it sends to is past the hold mark, and goes on only once that
// member is back at the resume mark: the wake-up comes when the member's writer takes it there.
TEST(SendGate, HoldsTheSenderUntilItsAudienceDrainsToTheResumeMark) {
  auto own = std::make_shared<Outbox>();
  auto reader = std::make_shared<Outbox>();
  own->set_audience({own, reader});
  SendGate gate(own);
  const std::size_t hold = Outbox::kHoldBytes;
  const std::size_t frame = hold / 8;
  for (std::size_t queued = 0; queued <= hold; queued += frame) reader->push(std::string(frame, 'x'));
  const auto now = SteadyClock::now();
  auto verdict = gate.check(now, false);
  ASSERT_TRUE(verdict.wait());
  ASSERT_EQ(verdict.behind.size(), 1u);
  EXPECT_EQ(verdict.behind[0], reader);
  EXPECT_FALSE(verdict.undelivered);
  EXPECT_EQ(verdict.recheck, reader->stalls_at());
  EXPECT_GT(verdict.recheck, now);
  EXPECT_TRUE(own->held());
  int woken = 0;
  ASSERT_TRUE(reader->wait_drained([&] { ++woken; }));
  // Under the hold mark but over the resume mark the member is still behind.
  while (reader->unsent_bytes() > hold / 2) reader->try_pop();
  EXPECT_TRUE(reader->behind());
  EXPECT_TRUE(gate.check(now, true).wait());
  EXPECT_EQ(woken, 0);
  while (reader->unsent_bytes() > reader->resume_bytes()) reader->try_pop();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(reader->behind());
  EXPECT_FALSE(gate.check(now, true).wait());
  EXPECT_FALSE(own->held());
  EXPECT_FALSE(reader->wait_drained([&] { ++woken; }));  // drained already: nothing to wait for
  EXPECT_FALSE(reader->closed());
}

// A member whose peer has taken nothing for the stall deadline holds nobody back: it is left to its
// own backlog, not ended, and the senders waiting for it are woken. What its peer takes keeps it.
TEST(SendGate, LeavesAStalledMemberToItsBacklogInsteadOfEndingIt) {
  auto own = std::make_shared<Outbox>();
  auto other = std::make_shared<Outbox>();
  // The reading member's deadline is far beyond any pause of this thread, so only the stalled
  // one can have passed its own when they are judged.
  auto reading = std::make_shared<Outbox>(Outbox::kMaxUnsentBytes, 10s);
  auto stalled = std::make_shared<Outbox>(Outbox::kMaxUnsentBytes, 50ms);
  own->set_audience({reading, stalled});
  other->set_audience({stalled});
  int drained = 0;
  for (const auto& queue : {reading, stalled}) {
    queue->push(std::string(Outbox::kHoldBytes + 1, 'x'));
    queue->push("behind");
    ASSERT_TRUE(queue->wait_drained([&] { ++drained; }));
  }
  SendGate gate(own);
  std::this_thread::sleep_for(60ms);
  reading->peer_took(100);
  stalled->peer_took(0);  // no rise: no progress
  const auto now = SteadyClock::now();
  EXPECT_FALSE(reading->stalled(now));
  EXPECT_TRUE(stalled->stalled(now));
  auto verdict = gate.check(now, false);
  ASSERT_EQ(verdict.behind.size(), 1u);
  EXPECT_EQ(verdict.behind[0], reading);
  EXPECT_FALSE(stalled->closed());
  EXPECT_FALSE(stalled->overflowed());
  EXPECT_EQ(stalled->unsent_bytes(), Outbox::kHoldBytes + 7);
  EXPECT_EQ(drained, 1);  // the waiting senders of the left member look again
  // Left to its backlog, it holds no other sender back either, even once it reads again...
  stalled->peer_took(200);
  EXPECT_FALSE(SendGate(other).check(now, false).wait());
  // ...until it has been back at its resume mark and falls behind again.
  while (stalled->try_pop()) {
  }
  stalled->push(std::string(Outbox::kHoldBytes + 1, 'x'));
  EXPECT_TRUE(SendGate(other).check(SteadyClock::now(), false).wait());
  // Once the reading member stalls too, nothing holds the sender, and nobody was ended.
  EXPECT_FALSE(gate.check(SteadyClock::now() + 11s, true).wait());
  EXPECT_FALSE(reading->closed());
}

// Progress is what the peer takes: a member behind whose peer has taken nothing at all since it
// passed its hold mark is judged within about a second, one that took anything only after the
// whole stall deadline without more.
TEST(Outbox, AMemberThatTookNothingSinceItsMarkIsJudgedWithinASecond) {
  struct Case {
    const char* what;
    std::uint64_t taken_after_mark;  // what the peer had taken in all by then (0: nothing)
    bool stalled_after_1500ms;
    bool stalled_after_6s;
  };
  const Case cases[] = {
      {"took nothing", 0, true, true},
      {"took something", 4096, false, true},
  };
  for (const auto& c : cases) {
    Outbox box;  // the default deadline of 5 seconds
    box.peer_took(1000);  // taken before it fell behind
    box.push(std::string(Outbox::kHoldBytes + 1, 'x'));
    const auto marked = SteadyClock::now();
    ASSERT_TRUE(box.behind()) << c.what;
    if (c.taken_after_mark) box.peer_took(1000 + c.taken_after_mark);
    EXPECT_FALSE(box.stalled(marked + 500ms)) << c.what;
    EXPECT_EQ(box.stalled(marked + 1500ms), c.stalled_after_1500ms) << c.what;
    EXPECT_EQ(box.stalled(marked + 6s), c.stalled_after_6s) << c.what;
  }
}

// Holds never form a cycle. Two synchronous clients each behind on the other's messages: the first
// to decide waits, the second sees it held and goes on; a member whose reader is held is never
// stalled (its client may be blocked in its own send), and its stall clock starts again when
// the hold ends. A member that becomes held wakes the senders that wait for it.
TEST(SendGate, HoldsNeverFormACycle) {
  auto first = std::make_shared<Outbox>(Outbox::kMaxUnsentBytes, 50ms);
  auto second = std::make_shared<Outbox>(Outbox::kMaxUnsentBytes, 50ms);
  auto third = std::make_shared<Outbox>(Outbox::kMaxUnsentBytes, 50ms);
  first->set_audience({first, second});
  second->set_audience({first, second, third});
  for (const auto& queue : {first, second, third}) {
    queue->push(std::string(Outbox::kHoldBytes + 1, 'x'));
    queue->peer_took(1);
  }
  SendGate first_gate(first);
  SendGate second_gate(second);
  const auto now = SteadyClock::now();
  auto verdict = first_gate.check(now, false);
  ASSERT_EQ(verdict.behind, Outbox::Audience{second});  // never its own queue
  EXPECT_TRUE(first->held());
  int woken = 0;
  ASSERT_TRUE(second->wait_drained([&] { ++woken; }));
  // The second is held by the third, not by the first, which is held itself; the first is woken.
  verdict = second_gate.check(now, false);
  ASSERT_EQ(verdict.behind, Outbox::Audience{third});
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(first_gate.check(now, true).wait());
  EXPECT_FALSE(first->held());
  // However long the hold, the held member is not stalled; after it, its clock starts afresh.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(second->stalled(SteadyClock::now() + 10s));
  EXPECT_TRUE(third->stalled(SteadyClock::now()));
  const auto released = SteadyClock::now();
  EXPECT_FALSE(second_gate.check(released, true).wait());  // the third stalled: left
  EXPECT_FALSE(second->held());
  // Judged against the instant of the release, not the time this thread gets to look.
  EXPECT_FALSE(second->stalled(released + 50ms - 1ns));
  EXPECT_TRUE(second->stalled(SteadyClock::now() + 60ms));
}

// A member behind holds the sender only briefly while another member of the audience keeps up
// (it is slower than the others), or a member of the sender's other channels does, whose next
// messages from the sender would wait behind the held ones; members that are all behind
// together, with nobody in the sender's channels keeping up, keep pacing the sender.
TEST(SendGate, ASlowMemberHoldsTheSenderOnlyWhileThatIsFair) {
  struct Case {
    const char* what;
    bool others_in_audience;  // else only in the sender's other channels
    bool others_behind;
    bool others_held;  // the others' own sending is held back (by the slow member)
    bool waits_after_fair_hold;
  };
  const Case cases[] = {
      {"the others keep up", true, false, false, false},
      {"the others keep up, held in their own sends", true, false, true, false},
      {"all behind together", true, true, false, true},
      {"alone in its channel, the sender's other channels keep up", false, false, false, false},
      {"alone in its channel, the other channels' members held in their own sends", false, false, true, false},
      {"alone in its channel, the other channels' members behind too", false, true, false, true},
  };
  for (const auto& c : cases) {
    auto own = std::make_shared<Outbox>();
    auto slow = std::make_shared<Outbox>();
    Outbox::Audience members{own, slow};
    for (int i = 0; i < 3; ++i) members.push_back(std::make_shared<Outbox>());
    own->set_audience(c.others_in_audience ? members : Outbox::Audience{own, slow});
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (i == 1 || c.others_behind) members[i]->push(std::string(Outbox::kHoldBytes + 1, 'x'));
      else members[i]->push("kept up");
    }
    std::vector<SendGate> others;
    for (std::size_t i = 2; c.others_held && i < members.size(); ++i) {
      members[i]->set_audience({slow});
      others.emplace_back(members[i]);
      ASSERT_TRUE(others.back().check(SteadyClock::now(), false).wait()) << c.what;
      ASSERT_TRUE(members[i]->held()) << c.what;
    }
    const auto start = SteadyClock::now();
    int asked = 0;
    SendGate gate(own, [&] {
      ++asked;
      return members;
    });
    auto verdict = gate.check(start, false);
    EXPECT_TRUE(verdict.wait()) << c.what;
    EXPECT_LE(verdict.recheck, start + 1s) << c.what;
    // They read on, slowly.
    for (std::size_t i = 1; i < members.size(); ++i) members[i]->peer_took(4096);
    const auto later = start + Outbox::kFairHold + 50ms;
    EXPECT_EQ(gate.check(later, true).wait(), c.waits_after_fair_hold) << c.what;
    EXPECT_FALSE(slow->closed()) << c.what;
    EXPECT_EQ(slow->unsent_bytes(), Outbox::kHoldBytes + 1) << c.what;
    // The channels are looked at only when the audience has nobody that keeps up.
    EXPECT_EQ(asked > 0, !c.others_in_audience || c.others_behind) << c.what;
  }
}

// A member left to its backlog for the sake of the sender's other channels is left only up to its
// backlog mark: past it the sender waits for it again rather than let it be ended, and goes on
// once the member's writer has taken it a hold mark below the mark. A member slower than another
// of its own audience, or one that stopped reading, has no such mark.
TEST(SendGate, AMemberLeftForTheSendersOtherChannelsHoldsItAgainPastItsBacklogMark) {
  struct Case {
    const char* what;
    bool faster_in_audience;  // else only in the sender's other channels
    bool stops_reading;       // the member takes nothing more once past the mark
    bool waits_past_mark;
  };
  const Case cases[] = {
      {"a faster member elsewhere", false, false, true},
      {"a faster member elsewhere, the slow one stops reading", false, true, false},
      {"a faster member in the audience", true, false, false},
  };
  const std::size_t mib = 1u << 20;
  for (const auto& c : cases) {
    auto own = std::make_shared<Outbox>();
    auto slow = std::make_shared<Outbox>();
    auto fast = std::make_shared<Outbox>();
    own->set_audience(c.faster_in_audience ? Outbox::Audience{own, slow, fast} : Outbox::Audience{own, slow});
    SendGate gate(own, [&] { return Outbox::Audience{own, slow, fast}; });
    fast->push("kept up");
    while (!slow->behind()) slow->push(std::string(mib, 'x'));
    slow->peer_took(4096);  // it reads, slowly
    const auto start = SteadyClock::now();
    ASSERT_TRUE(gate.check(start, false).wait()) << c.what;
    EXPECT_FALSE(gate.check(start + Outbox::kFairHold + 50ms, true).wait()) << c.what;
    while (slow->unsent_bytes() <= slow->backlog_bytes()) slow->push(std::string(mib, 'x'));
    const auto past_mark = c.stops_reading ? start + Outbox::kStallDeadline + 1s : start + Outbox::kFairHold + 100ms;
    auto verdict = gate.check(past_mark, false);
    ASSERT_EQ(verdict.wait(), c.waits_past_mark) << c.what;
    EXPECT_FALSE(slow->closed()) << c.what;
    if (!c.waits_past_mark) continue;
    ASSERT_EQ(verdict.behind, Outbox::Audience{slow}) << c.what;
    int woken = 0;
    ASSERT_TRUE(slow->wait_drained([&] { ++woken; })) << c.what;
    // Back under the mark, but not yet a hold mark below it.
    while (slow->unsent_bytes() > slow->backlog_bytes()) slow->try_pop();
    EXPECT_EQ(woken, 0) << c.what;
    EXPECT_TRUE(gate.check(past_mark, true).wait()) << c.what;
    while (slow->unsent_bytes() + slow->hold_bytes() > slow->backlog_bytes()) slow->try_pop();
    EXPECT_EQ(woken, 1) << c.what;
    EXPECT_TRUE(slow->behind()) << c.what;
    EXPECT_FALSE(gate.check(past_mark, true).wait()) << c.what;
  }
}

// The stall deadline of chat connections comes from the environment when it holds a positive
// whole number of seconds.
TEST(Outbox, DefaultStallDeadlineFollowsTheEnvironment) {
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {"1", 1s}, {"12", 12s}, {"", Outbox::kStallDeadline}, {"0", Outbox::kStallDeadline},
      {"-1", Outbox::kStallDeadline}, {"abc", Outbox::kStallDeadline}, {"2s", Outbox::kStallDeadline},
      {"99999999999", Outbox::kStallDeadline},
  };
  for (const auto& [text, deadline] : cases) {
    ::setenv("TARNWELL_STALL_TIMEOUT_SECONDS", text, 1);
    EXPECT_EQ(Outbox::default_stall_deadline(), deadline) << text;
  }
  ::unsetenv("TARNWELL_STALL_TIMEOUT_SECONDS");
  EXPECT_EQ(Outbox::default_stall_deadline(), Outbox::kStallDeadline);
}

// A queue that was idle starts its stall clock with its first waiting frame, not at its last
// progress before the idle time.
TEST(Outbox, AQueueThatWasIdleIsNotStalledByItsFirstFrame) {
  Outbox box(Outbox::kMaxUnsentBytes, 50ms);
  box.push("a");
  box.try_pop();
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(box.stalled(SteadyClock::now()));  // nothing waits
  const auto pushed = SteadyClock::now();
  box.push("b");
  EXPECT_FALSE(box.stalled(pushed + 50ms - 1ns));  // its clock began with the frame, not before
  EXPECT_TRUE(box.stalled(SteadyClock::now() + 60ms));
}

// What the sender has sent that still waits for the disk counts too: past its mark the sender
// waits until deliveries leave a quarter of it.
TEST(SendGate, HoldsTheSenderWhileItsMessagesWaitForTheDisk) {
  auto own = std::make_shared<Outbox>();
  SendGate gate(own);
  own->begin_delivery(Outbox::kAheadBytes / 2);
  EXPECT_FALSE(gate.check(SteadyClock::now(), false).wait());
  own->begin_delivery(Outbox::kAheadBytes / 2 + 1);
  auto verdict = gate.check(SteadyClock::now(), false);
  EXPECT_TRUE(verdict.undelivered);
  EXPECT_TRUE(verdict.behind.empty());
  int woken = 0;
  EXPECT_TRUE(own->wait_delivered([&] { ++woken; }));
  own->end_delivery(Outbox::kAheadBytes / 2);
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(gate.check(SteadyClock::now(), true).wait());
  EXPECT_FALSE(gate.check(SteadyClock::now(), false).wait());
  own->end_delivery(Outbox::kAheadBytes / 2 + 1);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(gate.check(SteadyClock::now(), true).wait());
  EXPECT_EQ(own->undelivered_bytes(), 0u);
  // Registered below the mark, the wake-up still tells of the end of the queue.
  EXPECT_FALSE(own->wait_delivered([&] { ++woken; }));
  own->close();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(own->wait_delivered([&] { ++woken; }));
}

// Nothing holds back a connection that has ended, whatever its audience; its end wakes the
// senders waiting for it, and its audience is let go.
TEST(SendGate, AnEndedConnectionIsNeverHeld) {
  auto own = std::make_shared<Outbox>();
  auto reader = std::make_shared<Outbox>();
  reader->push(std::string(Outbox::kHoldBytes, 'x'));
  reader->push("more");
  own->set_audience({reader});
  own->begin_delivery(Outbox::kHoldBytes * 2);
  SendGate gate(own);
  ASSERT_TRUE(gate.check(SteadyClock::now(), false).wait());
  int woken = 0;
  ASSERT_TRUE(reader->wait_drained([&] { ++woken; }));
  own->close();
  EXPECT_FALSE(gate.check(SteadyClock::now(), false).wait());
  EXPECT_TRUE(own->audience().empty());
  reader->close();
  EXPECT_EQ(woken, 1);
}

// The audience is kept weakly: a member that has gone leaves it, and two connections that send
// to each other do not keep each other alive.
TEST(Outbox, TheAudienceKeepsNoQueueAlive) {
  auto first = std::make_shared<Outbox>();
  auto second = std::make_shared<Outbox>();
  std::weak_ptr<Outbox> gone = second;
  first->set_audience({first, second});
  second->set_audience({first, second});
  EXPECT_EQ(first->audience().size(), 2u);
  first->set_audience({first, second});  // the same members again
  EXPECT_EQ(first->audience().size(), 2u);
  second.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(first->audience(), Outbox::Audience{first});
}

// The hold mark is a quarter of each open connection's even share of the budget and the mark of
// undelivered messages half of it, each between the least and the greatest mark; a connection
// that ends gives its share back.
TEST(OutgoingBudget, HoldMarkIsAShareOfTheBudget) {
  const std::size_t limit = 64u << 20;
  OutgoingBudget budget(limit);
  std::vector<std::shared_ptr<Outbox>> boxes;
  EXPECT_EQ(budget.hold_bytes(), Outbox::kHoldBytes);
  for (int i = 0; i < 32; ++i) {
    boxes.push_back(std::make_shared<Outbox>());
    budget.enroll(boxes.back());
  }
  EXPECT_EQ(budget.hold_bytes(), limit / 32 / 4);
  EXPECT_EQ(boxes[0]->hold_bytes(), limit / 32 / 4);
  EXPECT_EQ(boxes[0]->resume_bytes(), limit / 32 / 16);
  EXPECT_EQ(boxes[0]->ahead_bytes(), limit / 32 / 2);
  for (int i = 0; i < 16; ++i) boxes[i]->close();
  boxes[0]->close();  // once only
  EXPECT_EQ(budget.hold_bytes(), limit / 16 / 4);
  for (int i = 16; i < 31; ++i) boxes[i]->close();
  EXPECT_EQ(budget.hold_bytes(), Outbox::kHoldBytes);
  OutgoingBudget tiny(100);
  auto box = std::make_shared<Outbox>();
  tiny.enroll(box);
  EXPECT_EQ(box->hold_bytes(), Outbox::kMinHoldBytes);
  EXPECT_EQ(box->ahead_bytes(), Outbox::kMinHoldBytes);
  EXPECT_EQ(Outbox().hold_bytes(), Outbox::kHoldBytes);
  EXPECT_EQ(Outbox().ahead_bytes(), Outbox::kAheadBytes);
}

// Past the budget, a queue whose client reads nothing goes before a larger one that is read.
TEST(OutgoingBudget, EndsStalledBacklogsBeforeLargerOnesThatAreRead) {
  OutgoingBudget budget(100);
  auto reading = std::make_shared<Outbox>(1000, 10s);  // never stalled within the test, however slow
  auto stalled = std::make_shared<Outbox>(1000, 50ms);
  budget.enroll(reading);
  budget.enroll(stalled);
  EXPECT_TRUE(stalled->push(std::string(20, 's')));
  EXPECT_TRUE(reading->push(std::string(60, 'r')));
  std::this_thread::sleep_for(60ms);
  reading->peer_took(10);
  EXPECT_TRUE(reading->push(std::string(30, 'r')));
  EXPECT_TRUE(stalled->overflowed());
  EXPECT_FALSE(reading->closed());
  EXPECT_EQ(budget.queued(), 90u);
}

}  // namespace
}  // namespace server
