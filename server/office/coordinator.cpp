#include "server/office/coordinator.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/office/apply.h"
#include "server/office/clock.h"
#include "server/office/coordinator_tick.h"
#include "server/office/runs.h"

namespace server::office {

std::expected<std::vector<common::office::Job>, std::string> Office::tick(std::uint64_t now,
                                                                          const std::set<std::string>& active) const {
  auto guard = locked();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const Context ctx = context(**guard);
  return coordinator::tick(ctx, now, active, runs::authorized_run, runs::apply_response);
}

// Reached only through the office gate, which this build keeps closed.
void Office::start() { coordinator::start(*this); }

}  // namespace server::office

namespace server::office::coordinator {

namespace {

namespace asio = boost::asio;
using common::office::Job;

constexpr std::string_view kUpsert =
    "INSERT INTO metadata(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// One worker task: its abort request, and its end, which the loop can await.
struct Worker {
  explicit Worker(const asio::any_io_executor& executor) : ended(executor) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  asio::cancellation_signal cancel;
  asio::steady_timer ended;  // cancelled when the task completes, waking whoever awaits it
  bool done = false;
};

struct Entry {
  std::shared_ptr<Worker> worker;
  std::string lease_id;  // the job's lease as it was started; empty when it had none
};

std::shared_ptr<Worker> spawn(const asio::any_io_executor& executor, const LaunchFn& launch, Job job) {
  auto worker = std::make_shared<Worker>(executor);
  auto body = launch(std::move(job));
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(worker->cancel.slot(), [worker](std::exception_ptr) {
                   // A failure or abort of the task is discarded: the job runtime or the tick's
                   // recovery deals with its job.
                   worker->done = true;
                   worker->ended.cancel();
                 }));
  return worker;
}

asio::awaitable<void> finished(std::shared_ptr<Worker> worker) {
  while (!worker->done) {
    boost::system::error_code ignored;
    auto waiting = worker->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  }
}

asio::awaitable<void> abort_and_wait(std::shared_ptr<Worker> worker) {
  if (!worker->done) worker->cancel.emit(asio::cancellation_type::terminal);
  auto waiting = finished(std::move(worker));
  co_await std::move(waiting);
}

// The stop mark of one job; a lock or statement failure skips it.
void mark(const Office& office, const std::string& job_id, std::uint64_t now) {
  auto guard = office.locked();
  if (!guard) return;
  (void)(*guard)->db().exec(kUpsert, {"stopped:" + job_id, std::to_string(now)});
}

// The ids of the running jobs this host holds the lease of; none when the store cannot say.
std::optional<std::set<std::string>> owned(const Office& office) {
  auto guard = office.locked();
  if (!guard) return std::nullopt;
  auto running = (*guard)->statuses<Job>("job", "running");
  if (!running) return std::nullopt;
  std::set<std::string> out;
  for (const Job& job : *running) {
    if (job.lease_id && job.lease_id->starts_with(office.host_id())) out.insert(job.id);
  }
  return out;
}

class Loop {
 public:
  Loop(Office office, TickFn tick, LaunchFn launch, std::ostream& errors, asio::any_io_executor executor)
      : office_(std::move(office)),
        tick_(std::move(tick)),
        launch_(std::move(launch)),
        errors_(errors),
        executor_(std::move(executor)) {}

  asio::awaitable<void> cycle(std::uint64_t now);
  asio::awaitable<void> stop_all();

 private:
  Office office_;
  TickFn tick_;
  LaunchFn launch_;
  std::ostream& errors_;
  asio::any_io_executor executor_;
  std::map<std::string, Entry> workers_;  // by job id
};

asio::awaitable<void> Loop::cycle(std::uint64_t now) {
  std::vector<std::string> ended;
  for (const auto& [id, entry] : workers_) {
    if (entry.worker->done) ended.push_back(id);
  }
  for (const auto& id : ended) {
    auto worker = workers_.at(id).worker;
    workers_.erase(id);
    auto waiting = finished(worker);
    co_await std::move(waiting);
    mark(office_, id, now);
  }

  std::set<std::string> active;
  for (const auto& [id, entry] : workers_) active.insert(id);
  std::expected<std::vector<Job>, std::string> started;
  try {
    started = tick_(now, active);
  } catch (const std::exception& e) {
    // The store lock is poisoned by now; the loop goes on, and every later tick reports that.
    started = std::unexpected(std::string(e.what()));
  }
  if (!started) {
    errors_ << "Office coordinator: " << started.error() << '\n' << std::flush;
    auto stopping = stop_all();
    co_await std::move(stopping);
    co_return;
  }

  if (auto mine = owned(office_)) {
    std::vector<std::string> stale;
    for (const auto& [id, entry] : workers_) {
      if (!mine->contains(id)) stale.push_back(id);
    }
    for (const auto& id : stale) {
      auto worker = workers_.at(id).worker;
      workers_.erase(id);
      auto stopping = abort_and_wait(worker);
      co_await std::move(stopping);
      mark(office_, id, now);
    }
  }

  for (Job& job : *started) {
    // A job re-leased within one cycle still has its old worker here: that worker no longer holds
    // the lease, so it is stopped before the new one starts rather than left running detached.
    if (auto old = workers_.find(job.id); old != workers_.end()) {
      auto worker = old->second.worker;
      workers_.erase(old);
      auto stopping = abort_and_wait(worker);
      co_await std::move(stopping);
    }
    std::string lease = job.lease_id.value_or("");
    std::string id = job.id;
    auto worker = spawn(executor_, launch_, std::move(job));
    workers_.emplace(std::move(id), Entry{std::move(worker), std::move(lease)});
  }
}

asio::awaitable<void> Loop::stop_all() {
  auto all = std::move(workers_);
  workers_.clear();
  for (auto& [id, entry] : all) {
    auto stopping = abort_and_wait(entry.worker);
    co_await std::move(stopping);
  }
}

asio::awaitable<bool> steady_wait(std::uint64_t deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point(std::chrono::milliseconds(deadline)));
  boost::system::error_code ignored;
  auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(waiting);
  co_return true;
}

}  // namespace

LoopClock system_clock() {
  LoopClock clock;
  clock.now = [] { return server::office::now(); };
  clock.steady = [] {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  };
  clock.wait_until = steady_wait;
  return clock;
}

asio::awaitable<void> loop(Office office, LoopClock clock, TickFn tick, LaunchFn launch, std::ostream& errors) {
  Loop state(std::move(office), std::move(tick), std::move(launch), errors, co_await asio::this_coro::executor);
  const std::uint64_t origin = clock.steady();
  std::uint64_t periods = 0;
  for (;;) {
    if (periods > 0) {
      auto waiting = clock.wait_until(origin + periods * kPeriodMs);
      const bool go_on = co_await std::move(waiting);
      if (!go_on) break;
    }
    auto cycle = state.cycle(clock.now());
    co_await std::move(cycle);
    // The next deadline follows the loop's own schedule; periods missed by an overrun are
    // skipped, not caught up.
    ++periods;
    const std::uint64_t after = clock.steady();
    if (origin + periods * kPeriodMs < after) periods = (after - origin + kPeriodMs - 1) / kPeriodMs;
  }
  auto stopping = state.stop_all();
  co_await std::move(stopping);
}

asio::awaitable<void> run(Office office, Job job, runs::ProviderTurn turn) {
  auto running = runs::execute(std::move(office), std::move(job), std::move(turn));
  co_await std::move(running);
}

void start(const Office& office) {
  std::thread([clone = office] {
    asio::io_context io;
    TickFn tick = [clone](std::uint64_t now, const std::set<std::string>& active) { return clone.tick(now, active); };
    LaunchFn launch = [clone](Job job) { return run(clone, std::move(job), runs::ProviderTurn(runs::provider_turn)); };
    asio::co_spawn(io, loop(clone, system_clock(), std::move(tick), std::move(launch), std::cerr), asio::detached);
    io.run();
  }).detach();
}

}  // namespace server::office::coordinator
