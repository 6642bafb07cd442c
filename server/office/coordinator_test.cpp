#include "server/office/coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/office/actions.h"
#include "tests/support/temp_folder.h"

namespace {

namespace asio = boost::asio;
namespace coordinator = server::office::coordinator;
using common::office::Job;
using server::office::Office;

constexpr std::uint64_t kWall = 1772445600000;

// Drives the loop with a fake clock and timer: waits return after letting the workers run, the
// steady clock jumps to each deadline, and the loop ends after `cycles` cycles.
class LoopTest : public qm_testing::TempFolderTest {
 protected:
  void SetUp() override {
    auto opened = Office::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    office_.emplace(std::move(*opened));
  }

  // A job of this host, running under its lease, as dispatch leaves it.
  Job leased(const std::string& id) {
    Job j;
    j.id = id;
    j.occurrence_key = "occ-" + id;
    j.team_id = "t";
    j.member_id = "t-a";
    j.kind = "task";
    j.status = "running";
    j.attempts = 1;
    j.lease_id = office_->host_id() + ":" + id;
    j.lease_until = kWall + 15000;
    auto guard = office_->locked();
    EXPECT_TRUE(guard);
    EXPECT_TRUE(server::office::put_job(**guard, j));
    EXPECT_TRUE((*guard)->set_meta("stopped:" + id, ""));
    return j;
  }

  void set_status(const std::string& id, const std::string& status) {
    auto guard = office_->locked();
    auto j = (*guard)->get<Job>("job", id);
    ASSERT_TRUE(j);
    j->status = status;
    ASSERT_TRUE(server::office::put_job(**guard, *j));
  }

  std::optional<std::string> meta(const std::string& key) {
    auto guard = office_->locked();
    auto value = (*guard)->meta(key);
    return value ? *value : std::nullopt;
  }

  // Worker bodies: "quick" ends at once; any other job id waits until it is aborted.
  coordinator::LaunchFn launcher() {
    return [this](Job job) -> asio::awaitable<void> { return body(std::move(job)); };
  }

  asio::awaitable<void> body(Job job) {
    log_.push_back("start " + job.id);
    struct Ended {
      LoopTest* test;
      std::string id;
      ~Ended() {
        // Whatever the stop mark holds when the worker ends: never a time while it still acts.
        test->log_.push_back("end " + id + " mark=" + test->meta("stopped:" + id).value_or("none"));
      }
    } ended{this, job.id};
    if (job.id.starts_with("quick")) co_return;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    auto waiting = forever.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }

  coordinator::LoopClock clock(std::size_t cycles) {
    coordinator::LoopClock c;
    c.now = [this] { return kWall + steady_; };
    c.steady = [this] { return steady_; };
    c.wait_until = [this, cycles](std::uint64_t deadline) -> asio::awaitable<bool> {
      return wait(deadline, cycles);
    };
    return c;
  }

  asio::awaitable<bool> wait(std::uint64_t deadline, std::size_t cycles) {
    waits_.push_back(deadline);
    for (int i = 0; i < 8; ++i) {
      auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await std::move(yielding);
    }
    if (steady_ < deadline) steady_ = deadline;
    co_return nows_.size() < cycles;
  }

  // Runs the loop for `cycles` cycles with `script` as the tick: it gets the cycle number.
  void run(std::size_t cycles,
           std::function<std::expected<std::vector<Job>, std::string>(std::size_t cycle)> script) {
    coordinator::TickFn tick = [this, script](std::uint64_t now, const std::set<std::string>& active) {
      nows_.push_back(now);
      actives_.push_back(active);
      return script(nows_.size());
    };
    asio::io_context io;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, coordinator::loop(*office_, clock(cycles), tick, launcher(), errors_),
                   [&](std::exception_ptr e) {
                     failure = e;
                     done = true;
                   });
    io.run();
    ASSERT_TRUE(done);
    ASSERT_FALSE(failure);
  }

  std::optional<Office> office_;
  std::uint64_t steady_ = 0;
  std::vector<std::uint64_t> waits_;
  std::vector<std::uint64_t> nows_;
  std::vector<std::set<std::string>> actives_;
  std::vector<std::string> log_;
  std::ostringstream errors_;
};

using Jobs = std::vector<Job>;

TEST_F(LoopTest, FirstCycleAtOnceThenEveryPeriodSkippingMissedOnes) {
  run(4, [this](std::size_t cycle) -> std::expected<Jobs, std::string> {
    if (cycle == 2) steady_ += 4500;  // this tick overruns two periods
    return Jobs{};
  });
  EXPECT_EQ(nows_, (std::vector<std::uint64_t>{kWall, kWall + 2000, kWall + 8000, kWall + 10000}));
  // After the overrun (steady 6500) the next deadline is the next mark of the schedule, 8000.
  EXPECT_EQ(waits_, (std::vector<std::uint64_t>{2000, 8000, 10000, 12000}));
  EXPECT_EQ(errors_.str(), "");
}

TEST_F(LoopTest, EndedWorkersAreReapedThenMarked) {
  const Job quick = leased("quick-1");
  run(3, [&](std::size_t cycle) -> std::expected<Jobs, std::string> {
    if (cycle == 1) return Jobs{quick};
    return Jobs{};
  });
  EXPECT_EQ(actives_, (std::vector<std::set<std::string>>{{}, {}, {}}));
  EXPECT_EQ(log_, (std::vector<std::string>{"start quick-1", "end quick-1 mark="}));
  // Marked with the time of the cycle that reaped it, not when it ended.
  EXPECT_EQ(meta("stopped:quick-1"), std::to_string(kWall + 2000));
}

TEST_F(LoopTest, WorkersOfJobsNoLongerHeldAreAbortedThenMarked) {
  const Job held = leased("held");
  const Job kept = leased("kept");
  run(3, [&](std::size_t cycle) -> std::expected<Jobs, std::string> {
    if (cycle == 1) return Jobs{held, kept};
    if (cycle == 2) set_status("held", "cancelled");  // the owner cancelled it meanwhile
    return Jobs{};
  });
  EXPECT_EQ(actives_[1], (std::set<std::string>{"held", "kept"}));
  EXPECT_EQ(actives_[2], (std::set<std::string>{"kept"}));
  EXPECT_EQ(log_[2], "end held mark=");  // ended before its mark was written
  EXPECT_EQ(meta("stopped:held"), std::to_string(kWall + 2000));
  EXPECT_EQ(meta("stopped:kept"), "") << "the loop's own end writes no mark";
}

TEST_F(LoopTest, AFailingTickAbortsEveryWorkerWithoutMarks) {
  const Job a = leased("a");
  const Job b = leased("b");
  run(4, [&](std::size_t cycle) -> std::expected<Jobs, std::string> {
    if (cycle == 1) return Jobs{a, b};
    if (cycle <= 3) return std::unexpected(std::string("Another coordinator holds this database lease"));
    return Jobs{};
  });
  EXPECT_EQ(errors_.str(),
            "Office coordinator: Another coordinator holds this database lease\n"
            "Office coordinator: Another coordinator holds this database lease\n");
  EXPECT_EQ(actives_[1], (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(actives_[2], std::set<std::string>{});
  EXPECT_EQ(meta("stopped:a"), "");
  EXPECT_EQ(meta("stopped:b"), "");
  EXPECT_EQ(log_.size(), 4u);
}

TEST_F(LoopTest, AReleasedJobsOldWorkerIsStoppedBeforeTheNewOneStarts) {
  const Job j = leased("again");
  run(3, [&](std::size_t cycle) -> std::expected<Jobs, std::string> {
    if (cycle <= 2) return Jobs{j};
    return Jobs{};
  });
  ASSERT_GE(log_.size(), 3u);
  EXPECT_EQ(log_[0], "start again");
  EXPECT_EQ(log_[1], "end again mark=");
  EXPECT_EQ(log_[2], "start again");
}

}  // namespace
