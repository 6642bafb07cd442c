// The outgoing queue of one chat connection: the hub pushes frames without ever waiting, and the
// connection's writer task alone takes them out and sends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server {

class Outbox;

using SteadyClock = std::chrono::steady_clock;

/// The bound on the unsent bytes of every connection of one server together, so that many
/// clients that stop reading cannot exhaust memory even while each stays under its own bound.
/// Past it, connections are ended until the total is back under it: stalled ones first (see
/// `Outbox::stalled`), the largest backlog first among them, and only when none is stalled the
/// largest backlog of all, so a member that reads is never ended while one that does not holds
/// more. Safe to use from several threads.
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
  std::size_t queued() const { return total_.load(std::memory_order_relaxed); }

  /// Counts `outbox` under this budget from now on; it must not have queued anything yet.
  void enroll(const std::shared_ptr<Outbox>& outbox);

  /// How far behind a member may fall before it holds back the senders whose messages it gets
  /// (see `SendGate`): a quarter of an even share of the limit among the open connections, at
  /// most `Outbox::kHoldBytes` and at least `Outbox::kMinHoldBytes`.
  std::size_t hold_bytes() const;
  /// How much of one sender's messages may wait for the disk before its reader waits for their
  /// delivery: half of the even share, at most `Outbox::kAheadBytes` and at least
  /// `Outbox::kMinHoldBytes`. Each member's queue then holds at most its hold mark and what one
  /// batch delivers at once, so members held to both fill at most three quarters of the limit.
  std::size_t ahead_bytes() const;
  /// How far behind a member left to its own backlog for the sake of its sender's other
  /// channels may fall before it holds the sender again (see `SendGate`): half of the even
  /// share, at most `Outbox::kBacklogBytes` and at least `Outbox::kMinHoldBytes`. With what one
  /// batch delivers beyond it, such members fill at most the limit.
  std::size_t backlog_bytes() const;

 private:
  friend class Outbox;
  void add(std::size_t bytes);
  void remove(std::size_t bytes);
  void left() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Ends backlogs, stalled ones first, until the total is back under the limit.
  void shed();

  const std::size_t limit_;
  std::atomic<std::size_t> total_ = 0;  // `queued_`, for reading without the lock
  std::atomic<std::size_t> open_ = 0;   // enrolled queues not yet closed
  mutable std::mutex mutex_;            // guards every member below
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

/// A frame whose text is made after its place in the queues it goes to was taken, so that the
/// place can be taken where the order is kept and the text made elsewhere: each queue keeps the
/// place, and sends nothing behind it, until the text is given. Safe to use from several threads.
class LaterFrame : public std::enable_shared_from_this<LaterFrame> {
 public:
  /// Queues the frame on `queue`, behind what is queued there now. With a `snapshot` key (what
  /// the frame shows as a whole, such as one channel's roster), it takes the place of the frame
  /// of that key that still waits unsent there, if any: a member is never sent an older snapshot
  /// once a newer one is queued. Returns false when the queue takes no more frames.
  bool queue_in(const std::shared_ptr<Outbox>& queue, const std::string& snapshot = {});
  /// Gives the text, once: every queue holding the frame counts it and may send it.
  void give(Frame text);
  /// Whether a place still waits for the text. A frame whose places were all taken by newer
  /// snapshots, or whose queues ended, needs no text.
  bool wanted() const { return waiting_.load() > 0; }

 private:
  friend class Outbox;
  mutable std::mutex mutex_;  // guards the two members below
  Frame text_;
  std::vector<std::weak_ptr<Outbox>> queues_;
  std::atomic<std::size_t> waiting_ = 0;  // places that hold the frame without its text
};

class Outbox {
 public:
  /// Unsent frames of one connection may hold at most this many bytes; past it the connection is
  /// ended, so one client that stops reading cannot exhaust the server's memory. The frame the
  /// writer is sending is no longer counted, and a frame pushed to an empty queue is always
  /// taken, so a single frame is never refused by this bound, however large.
  static constexpr std::size_t kMaxUnsentBytes = 64u << 20;

  /// Backpressure: a member whose unsent bytes pass its hold mark is behind until it is back at a
  /// quarter of the mark, and while it is behind it may hold back the senders whose messages it
  /// receives (see `SendGate`). The mark is at most this, well under `kMaxUnsentBytes`.
  static constexpr std::size_t kHoldBytes = 4u << 20;
  /// The least hold mark, however small the server-wide budget.
  static constexpr std::size_t kMinHoldBytes = 64u << 10;
  /// A sender's messages that are recorded but wait for the disk hold it back past a mark of at
  /// most this (see `OutgoingBudget::ahead_bytes`): they reach every member at once when their
  /// rewrite is synced, so this bounds the step a member's backlog takes. The larger it is, the
  /// more messages one workspace rewrite carries.
  static constexpr std::size_t kAheadBytes = 16u << 20;
  /// A queue with frames waiting whose peer has taken nothing for this long is stalled (see
  /// `stalled`), unless the server environment sets another (`default_stall_deadline`).
  static constexpr std::chrono::seconds kStallDeadline{5};
  /// A queue behind whose peer has taken nothing at all since it passed its hold mark is stalled
  /// after this long already (or the stall deadline, when that is shorter): a client that reads
  /// nothing costs its senders about a second, not the whole deadline.
  static constexpr std::chrono::seconds kFirstJudgement{1};
  /// How long a member that is behind may hold a sender back while another member of the same
  /// audience has caught up: a member slower than the others is then left to its own backlog,
  /// so that it does not bring everyone down to its rate. Members that are all behind together
  /// (all on slow links) go on pacing their senders, but as long only as a member of the
  /// sender's other channels has not caught up: the sender's messages to them would wait behind
  /// the held ones, so then they are left to their own backlogs too, each up to its backlog
  /// mark (`backlog_bytes`), past which it paces the sender again rather than be ended.
  static constexpr std::chrono::milliseconds kFairHold{250};
  /// The backlog mark is at most this: with a batch of `kAheadBytes` and the largest frame a
  /// client sends beyond it, the queue stays under `kMaxUnsentBytes`.
  static constexpr std::size_t kBacklogBytes = 40u << 20;

  /// The stall deadline of the server's chat connections: the whole seconds in the environment
  /// variable TARNWELL_STALL_TIMEOUT_SECONDS when that holds a positive whole number, else
  /// `kStallDeadline`.
  static std::chrono::milliseconds default_stall_deadline();

  /// The queues of the members one message goes to.
  using Audience = std::vector<std::shared_ptr<Outbox>>;

  Outbox() = default;
  explicit Outbox(std::size_t limit, std::chrono::milliseconds stall_deadline = kStallDeadline)
      : limit_(limit), stall_deadline_(stall_deadline) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  /// Queues a frame; never waits. Returns false when the connection takes no more frames (it has
  /// ended, its writer stopped, or its queue overflowed).
  bool push(Frame frame);
  bool push(std::string text) { return push(std::make_shared<const std::string>(std::move(text))); }

  /// Writer side: the next frame, or nothing when the queue is empty or the frame in front still
  /// waits for its text.
  std::optional<Frame> try_pop();

  /// Writer side: `wake` is called (from any thread, outside the queue's lock) after a push that
  /// finds the writer waiting, or once the text of the frame in front comes (see `LaterFrame`).
  /// Returns false, and registers nothing, when a frame is ready to be taken or the queue is
  /// closed, so the writer must look again instead of waiting.
  bool wait(std::function<void()> wake);

  /// Called once, from the pushing thread, when the queue overflows.
  void on_overflow(std::function<void()> handler);

  /// Ends the queue as an overflow would (the handler runs): the server-wide budget's way of
  /// ending backlogs, and the senders' way of ending a stalled member.
  void overflow();

  /// Ends the queue: queued frames are dropped and later pushes are refused.
  void close();
  bool closed() const;
  bool overflowed() const;

  std::size_t unsent_bytes() const { return unsent_.load(std::memory_order_relaxed); }

  // ---- The receiving member's side of backpressure.

  /// This queue's hold mark: its budget's `hold_bytes`, or `kHoldBytes` outside a budget.
  std::size_t hold_bytes() const;
  std::size_t resume_bytes() const { return hold_bytes() / 4; }
  /// This queue's backlog mark: its budget's `backlog_bytes`, or `kBacklogBytes` outside a
  /// budget. A member left to its backlog up to it holds its senders again past it, until it is
  /// back a hold mark below it.
  std::size_t backlog_bytes() const;

  /// Writer side: the peer has taken `total` bytes of this connection in all (what the socket
  /// took less what its kernel still holds unacknowledged). A rise is progress; what the
  /// kernel's send buffer takes is not, so a large buffer cannot hide a client that reads nothing,
  /// nor its steps of freed room make a slow reader look stalled.
  void peer_took(std::uint64_t total);
  std::uint64_t peer_taken() const { return taken_.load(std::memory_order_relaxed); }
  /// Whether frames wait and the peer has taken nothing, at `now`, for the stall deadline
  /// (`kStallDeadline` unless the queue was made with another) since its last progress (or
  /// since the frames began to wait when the queue had been idle), or for `kFirstJudgement`
  /// since the queue passed its hold mark. A queue whose own reader is held (`held`) is never
  /// stalled: its client may be blocked in its own send.
  bool stalled(SteadyClock::time_point now) const;
  /// When the queue counts as stalled if its peer takes nothing until then.
  SteadyClock::time_point stalls_at() const;
  /// Whether the unsent bytes passed the hold mark and have not yet been back at the resume mark.
  bool behind() const;
  /// Whether this connection's own reader is held by its `SendGate`.
  bool held() const { return held_.load(); }

  /// `wake` is called once (from any thread, outside the queue's lock) when the unsent bytes fall
  /// to `resume_bytes` or below, or the queue ends. Returns false, and registers nothing, when
  /// that is already so.
  bool wait_drained(std::function<void()> wake);

  // ---- The sending connection's side of backpressure.

  /// The queues that the last message this connection sent to others went to (set by the
  /// delivery of chat messages; the connection sets the members of its channels for the other
  /// kinds it sends). Kept weakly: a member's queue goes with its connection.
  void set_audience(const Audience& queues);
  /// Those of them that are still open.
  Audience audience() const;

  /// Bytes of this connection's messages that are recorded but not yet delivered (they wait for
  /// the workspace rewrite that holds them).
  void begin_delivery(std::size_t bytes);
  void end_delivery(std::size_t bytes);
  std::size_t undelivered_bytes() const { return undelivered_.load(std::memory_order_relaxed); }
  /// The mark of the undelivered bytes: its budget's `ahead_bytes`, or `kAheadBytes` outside a
  /// budget; the sender goes on again at a quarter of it.
  std::size_t ahead_bytes() const;
  std::size_t caught_up_bytes() const { return ahead_bytes() / 4; }
  /// `wake` is called once (from any thread) when a delivery leaves the undelivered bytes at
  /// `caught_up_bytes` or below, or when the queue ends. It is kept while the queue is open, one
  /// at a time (a second call replaces the first). Returns true when the undelivered bytes are
  /// above `caught_up_bytes` now, so that the wake-up tells when they fall; false when they are
  /// not or the queue has ended.
  bool wait_delivered(std::function<void()> wake);

 private:
  friend class OutgoingBudget;
  friend class SendGate;
  // What ending the queue leaves to do outside the lock.
  struct Ending {
    std::function<void()> wake;
    std::function<void()> overflow;
    std::vector<std::function<void()>> drained;
    std::function<void()> delivered;
    std::size_t dropped = 0;
    bool first = false;  // the queue was open until now
  };
  Ending end_locked(bool overflowed);
  void finish_ending(Ending ending);
  // The stall judgement and its time, under `mutex_`.
  SteadyClock::time_point stalls_at_locked() const;
  // Leaves a queue that is behind to its own backlog until it is back at its resume mark: it
  // holds nobody back until then, but for the time its unsent bytes are past `bound` (see
  // `over_bound_`), and the senders waiting for it look again.
  void release(std::size_t bound = SIZE_MAX);
  // The connection's reader begins or ends a hold: while held it holds nobody back and is never
  // stalled, and its stall clock starts again when the hold ends.
  void begin_hold();
  void end_hold();
  static std::int64_t ticks(SteadyClock::time_point time) { return time.time_since_epoch().count(); }

  friend class LaterFrame;
  // One queued frame; a later frame's place holds no text until it is given.
  struct Queued {
    Frame frame;
    std::shared_ptr<LaterFrame> later;  // set while the text is not given yet
    std::string snapshot;               // the snapshot key, if the frame is one
  };
  // Queues `later` (with its text when given already), in place of the waiting snapshot of the
  // same key when there is one; under the later frame's lock.
  bool place(const std::shared_ptr<LaterFrame>& later, Frame text, const std::string& snapshot);
  // The text of `later` has come: its places count it and may be sent.
  void given(const LaterFrame* later, const Frame& text);
  // Counts `size` more unsent bytes under `mutex_`; false when the queue overflowed instead and
  // ended (`ending` holds what is left to do outside the lock).
  bool count_locked(std::size_t size, Ending& ending);
  bool ready_locked() const { return !frames_.empty() && frames_.front().frame; }

  mutable std::mutex mutex_;  // guards every member below but the atomics
  std::size_t limit_ = kMaxUnsentBytes;
  std::chrono::milliseconds stall_deadline_ = kStallDeadline;
  std::deque<Queued> frames_;
  std::uint64_t popped_ = 0;  // frames taken out so far: `frames_[i]` is place `popped_ + i`
  std::unordered_map<std::string, std::uint64_t> snapshots_;  // snapshot key -> its place, while unsent
  std::vector<std::pair<const LaterFrame*, std::uint64_t>> awaited_;  // places still without their text
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> unsent_ = 0;  // `bytes_`, for reading without the lock
  bool closed_ = false;
  bool overflowed_ = false;
  std::function<void()> wake_;  // set while the writer waits
  std::function<void()> overflow_handler_;
  std::vector<std::function<void()>> drained_;  // senders waiting for this queue to drain
  // Steady clock ticks of the last progress, or of the first frame after an idle time.
  std::atomic<std::int64_t> progress_ = 0;
  std::atomic<std::uint64_t> taken_ = 0;  // bytes the peer has taken (`peer_took`)
  // Past the hold mark and not yet back at the resume mark: since when, and what the peer had
  // taken then; else since when the queue has kept up.
  bool behind_ = false;
  SteadyClock::time_point behind_since_{};
  std::uint64_t taken_at_mark_ = 0;
  SteadyClock::time_point kept_up_since_{};
  bool released_ = false;  // left to its own backlog until it is back at the resume mark
  std::size_t release_bound_ = SIZE_MAX;  // the most it is left to, while released
  // Released, past its bound and not yet back a hold mark below it: it holds its senders again.
  bool over_bound_ = false;
  // The connection's reader is held, or deciding whether it must be (set before it looks at
  // the others, so two connections can never both wait for each other).
  std::atomic<bool> held_ = false;
  OutgoingBudget* budget_ = nullptr;  // set once by `OutgoingBudget::enroll`, which outlives the queue

  mutable std::mutex sending_mutex_;  // guards the three members below
  std::vector<std::weak_ptr<Outbox>> audience_;
  std::function<void()> delivered_;  // this connection's reader, waiting for its deliveries
  bool sending_ended_ = false;
  std::atomic<std::size_t> undelivered_ = 0;
};

/// The backpressure on one connection as a sender. Before its reader reads the next frame, it
/// asks `check`; while the verdict says to wait, it waits without reading (TCP then slows the
/// client) until one of the queues it waits for drains (`Outbox::wait_drained`), its own
/// messages are delivered (`Outbox::wait_delivered`) or the verdict's `recheck` time comes, and
/// asks again. While it waits its own reader counts as held (`Outbox::held`). Used by one reader
/// at a time.
///
/// Holds never form a cycle: a connection whose reader is held (or is deciding whether it must
/// be) holds nobody back, and one decides to wait only for members whose readers it saw free
/// after it had marked its own as held. Its client may be blocked in its own send, unable to
/// read, so it is never stalled either.
class SendGate {
 public:
  /// The members of every channel the sender has joined, asked for only while no member of its
  /// audience keeps up; called on the reader's own thread, with no lock of the gate held.
  using Bystanders = std::function<Outbox::Audience()>;

  explicit SendGate(std::shared_ptr<Outbox> own, Bystanders bystanders = nullptr)
      : own_(std::move(own)), bystanders_(std::move(bystanders)) {}

  struct Verdict {
    /// The members of the audience that hold the sender back.
    std::vector<std::shared_ptr<Outbox>> behind;
    /// The connection's own messages waiting for the disk are too many.
    bool undelivered = false;
    /// When one of `behind` may stop holding the sender back if nothing else changes first.
    SteadyClock::time_point recheck = SteadyClock::time_point::max();
    bool wait() const { return undelivered || !behind.empty(); }
  };

  /// Whether the sender must wait at `now`, with `waiting` true while it already waits. A member
  /// of its audience holds it back while the member is behind (`Outbox::behind`), unless its
  /// own reader is held, it is stalled, or it has been behind for `Outbox::kFairHold` while
  /// another member of the audience (held or not) kept up: a stalled or slower member is left
  /// to its own backlog until it is back at its resume mark (and is ended only by its own bound
  /// or the server-wide budget). Holding the sender holds every message it sends next, so when
  /// nobody in the audience keeps up, a member of the sender's channels (`Bystanders`) that does
  /// counts too, but leaves the members behind to their backlogs only up to their backlog marks
  /// (`Outbox::backlog_bytes`): a slow member alone in a channel, or the one recipient of direct
  /// messages, then does not keep the sender's lines from the members elsewhere, nor is it ended
  /// for that. The undelivered bytes hold it past `ahead_bytes`, or while it waits past
  /// `caught_up_bytes`. Nothing holds back a connection whose own queue has ended.
  Verdict check(SteadyClock::time_point now, bool waiting);

  const std::shared_ptr<Outbox>& own() const { return own_; }

 private:
  std::shared_ptr<Outbox> own_;
  Bystanders bystanders_;
};

}  // namespace server
