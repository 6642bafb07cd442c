// The outgoing queue of one chat connection: the hub pushes frames without ever waiting, and the
// connection's writer task alone takes them out and sends them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace server {

class Outbox;

/// The bound on the unsent bytes of every connection of one server together, so that many
/// clients that stop reading cannot exhaust memory even while each stays under its own bound.
/// Past it, the connections with the largest backlogs are ended first, as one that passes its own
/// bound is. Safe to use from several threads.
class OutgoingBudget {
 public:
  explicit OutgoingBudget(std::size_t limit) : limit_(limit) {}
  OutgoingBudget(const OutgoingBudget&) = delete;
  OutgoingBudget& operator=(const OutgoingBudget&) = delete;

  /// A quarter of the physical memory (1 GiB when it cannot be told), or the byte count in the
  /// environment variable TARNWELL_MAX_QUEUED_BYTES when that holds a positive whole number.
  static std::size_t default_limit();

  std::size_t limit() const { return limit_; }
  /// The unsent bytes of every enrolled queue.
  std::size_t queued() const;

  /// Counts `outbox` under this budget from now on; it must not have queued anything yet.
  void enroll(const std::shared_ptr<Outbox>& outbox);

 private:
  friend class Outbox;
  void add(std::size_t bytes);
  void remove(std::size_t bytes);
  // Ends the largest backlogs until the total is back under the limit.
  void shed();

  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards every member below
  std::size_t queued_ = 0;
  std::vector<std::weak_ptr<Outbox>> outboxes_;
  bool shedding_ = false;
};

/// Gathers the wake-ups of the pushes that this thread makes while it lives (on any queue) and
/// makes them all when it ends: through `run`, in one call with all of them, when given (so that
/// one thread of the runtime wakes the writers, instead of the pushing thread waking each
/// writer's thread in turn), else one by one. The frames themselves are queued at once, in
/// order; only the wake-ups wait. Groups on one thread nest: the outermost makes them.
class WakeGroup {
 public:
  using Wakes = std::vector<std::function<void()>>;
  using Runner = std::function<void(Wakes)>;

  explicit WakeGroup(Runner run);
  ~WakeGroup();
  WakeGroup(const WakeGroup&) = delete;
  WakeGroup& operator=(const WakeGroup&) = delete;

  /// The group gathering this thread's wake-ups, if any.
  static WakeGroup* current();
  void add(std::function<void()> wake) { wakes_.push_back(std::move(wake)); }

 private:
  Runner run_;
  Wakes wakes_;
  bool outermost_;
};

/// One frame's compact JSON text, shared between the queues of every member it goes to.
using Frame = std::shared_ptr<const std::string>;

class Outbox {
 public:
  /// Unsent frames of one connection may hold at most this many bytes; past it the connection is
  /// ended, so one client that stops reading cannot exhaust the server's memory. The frame the
  /// writer is sending is no longer counted, and a frame pushed to an empty queue is always
  /// taken, so a single frame is never refused by this bound, however large.
  static constexpr std::size_t kMaxUnsentBytes = 64u << 20;

  Outbox() = default;
  explicit Outbox(std::size_t limit) : limit_(limit) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  /// Queues a frame; never waits. Returns false when the connection takes no more frames (it has
  /// ended, its writer stopped, or its queue overflowed).
  bool push(Frame frame);
  bool push(std::string text) { return push(std::make_shared<const std::string>(std::move(text))); }

  /// Writer side: the next frame, or nothing when the queue is empty.
  std::optional<Frame> try_pop();

  /// Writer side: `wake` is called (from any thread, outside the queue's lock) after a push that
  /// finds the writer waiting. Returns false, and registers nothing, when a frame is already
  /// queued or the queue is closed, so the writer must look again instead of waiting.
  bool wait(std::function<void()> wake);

  /// Called once, from the pushing thread, when the queue overflows.
  void on_overflow(std::function<void()> handler);

  /// Ends the queue as an overflow would (the handler runs): the server-wide budget's way of
  /// ending the largest backlogs.
  void overflow();

  /// Ends the queue: queued frames are dropped and later pushes are refused.
  void close();
  bool closed() const;
  bool overflowed() const;

  std::size_t unsent_bytes() const;

 private:
  friend class OutgoingBudget;
  mutable std::mutex mutex_;  // guards every member below
  std::size_t limit_ = kMaxUnsentBytes;
  std::deque<Frame> frames_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
  std::function<void()> wake_;  // set while the writer waits
  std::function<void()> overflow_handler_;
  OutgoingBudget* budget_ = nullptr;  // set once by `OutgoingBudget::enroll`, which outlives the queue
};

}  // namespace server
