#pragma once

// The coordinator loop: the office's only background activity. Every two seconds it reaps the
// workers that have ended (marking each "stopped:<job id>" with the cycle time), runs one
// coordinator tick, stops the workers whose job this host no longer holds (awaiting each before
// its mark) and starts one worker per job the tick leased. A failing tick is reported on standard
// error as "Office coordinator: " and its error, and every worker is aborted and awaited without
// a mark.
//
// The loop runs on a thread of its own (`start`), never on the threads that serve HTTP: it takes
// the blocking store lock for a whole tick. Its clock, timer, tick and worker body are parameters,
// so tests drive it with fakes; `start` passes the system clock, a steady timer, `Office::tick`
// and `run` with the real provider turn.
//
// Workers are coroutines on the loop's own executor, each with a cancellation signal of its own;
// an abort takes effect at the worker's next suspension point and the loop waits for the worker's
// end, so no mark is written while a worker may still act.

#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/office/work.h"
#include "server/office/execute.h"
#include "server/office/office.h"

namespace server::office::coordinator {

/// The loop's period, in milliseconds.
inline constexpr std::uint64_t kPeriodMs = 2000;

/// Time as the loop sees it. `now` is the cycle's wall-clock time in milliseconds since the epoch
/// (0 before the epoch), taken once per cycle after the timer fired. `steady` is a monotonic
/// clock in milliseconds on which the loop keeps its own schedule, and `wait_until` suspends until
/// `steady` reaches a deadline; it answers false when the loop is to end (tests and the office
/// harness end it; the server's loop never ends).
struct LoopClock {
  std::function<std::uint64_t()> now;
  std::function<std::uint64_t()> steady;
  std::function<boost::asio::awaitable<bool>(std::uint64_t deadline)> wait_until;
};

/// One tick at `now` with the ids of the jobs whose worker still runs (`Office::tick`).
using TickFn = std::function<std::expected<std::vector<common::office::Job>, std::string>(
    std::uint64_t now, const std::set<std::string>& active)>;

/// The body of one worker task for a leased job (`run`).
using LaunchFn = std::function<boost::asio::awaitable<void>(common::office::Job job)>;

/// The system clock, a monotonic clock and a steady timer; `wait_until` never ends the loop.
LoopClock system_clock();

/// The loop over `office` (its store lock, for the stop marks and the read of running jobs, and
/// its host id). Returns only when `clock.wait_until` answers false, after aborting and awaiting
/// every worker still running (without marks).
boost::asio::awaitable<void> loop(Office office, LoopClock clock, TickFn tick, LaunchFn launch,
                                  std::ostream& errors);

/// One worker's whole body: the job runtime for `job` with `turn`; its outcome is already stored
/// when it ends, so nothing is returned.
boost::asio::awaitable<void> run(Office office, common::office::Job job, runs::ProviderTurn turn);

/// Starts the loop for a clone of `office` on a thread of its own with the real provider turn and
/// returns at once. The thread is never joined; it lives as long as the process.
void start(const Office& office);

}  // namespace server::office::coordinator
