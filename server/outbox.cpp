#include "server/outbox.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "server/settings.h"

namespace server {

namespace {

thread_local WakeGroup* gathering = nullptr;

}  // namespace

WakeGroup::WakeGroup(Runner run) : run_(std::move(run)), outermost_(gathering == nullptr) {
  if (outermost_) gathering = this;
}

WakeGroup::~WakeGroup() {
  if (!outermost_) return;
  gathering = nullptr;
  if (wakes_.empty()) return;
  if (run_) {
    run_(std::move(wakes_));
    return;
  }
  for (auto& wake : wakes_) wake();
}

WakeGroup* WakeGroup::current() { return gathering; }

namespace {

// Wakes a waiting writer, or leaves the wake-up to this thread's group when one gathers them.
void wake_writer(std::function<void()> wake) {
  if (!wake) return;
  if (auto* group = WakeGroup::current()) {
    group->add(std::move(wake));
  } else {
    wake();
  }
}

}  // namespace

bool Outbox::count_locked(std::size_t size, Ending& ending) {
  if (bytes_ > 0 && bytes_ + size > limit_) {
    // The client has stopped reading: drop what it never took and end the connection.
    ending = end_locked(true);
    return false;
  }
  // A queue that was idle starts waiting for its socket now.
  if (bytes_ == 0) progress_.store(ticks(SteadyClock::now()), std::memory_order_relaxed);
  bytes_ += size;
  unsent_.store(bytes_, std::memory_order_relaxed);
  if (!behind_ && bytes_ > hold_bytes()) {
    // Behind from now on: what the peer takes from here tells whether it reads at all.
    behind_ = true;
    released_ = false;
    behind_since_ = SteadyClock::now();
    taken_at_mark_ = taken_.load(std::memory_order_relaxed);
  }
  if (released_ && bytes_ > release_bound_) over_bound_ = true;
  return true;
}

bool Outbox::push(Frame frame) {
  std::function<void()> wake;
  Ending ending;
  const std::size_t size = frame->size();
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (count_locked(size, ending)) {
      frames_.push_back(Queued{std::move(frame), nullptr, {}});
      wake = std::move(wake_);
      wake_ = nullptr;
      added = true;
    }
  }
  if (!added) {
    finish_ending(std::move(ending));
    return false;
  }
  if (budget_) budget_->add(size);
  wake_writer(std::move(wake));
  // The server-wide budget may have ended this very queue to make room.
  return !(budget_ && closed());
}

std::optional<Frame> Outbox::try_pop() {
  Frame frame;
  std::vector<std::function<void()>> drained;
  {
    std::lock_guard lock(mutex_);
    // Nothing behind a frame whose text has not come yet goes before it.
    if (!ready_locked()) return std::nullopt;
    Queued& front = frames_.front();
    frame = std::move(front.frame);
    if (!front.snapshot.empty()) snapshots_.erase(front.snapshot);
    frames_.pop_front();
    ++popped_;
    bytes_ -= frame->size();
    unsent_.store(bytes_, std::memory_order_relaxed);
    if (behind_ && bytes_ <= resume_bytes()) {
      behind_ = false;
      released_ = false;
      kept_up_since_ = SteadyClock::now();
    }
    // Back a hold mark below its bound, it is left to its backlog again.
    const bool under_bound = over_bound_ && bytes_ + hold_bytes() <= release_bound_;
    if (under_bound || !released_) over_bound_ = false;
    if (!drained_.empty() && (under_bound || bytes_ <= resume_bytes())) drained.swap(drained_);
  }
  if (budget_) budget_->remove(frame->size());
  for (auto& wake : drained) wake();
  return frame;
}

bool Outbox::wait(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (closed_ || ready_locked()) return false;
  wake_ = std::move(wake);
  return true;
}

bool LaterFrame::queue_in(const std::shared_ptr<Outbox>& queue, const std::string& snapshot) {
  std::lock_guard lock(mutex_);
  // Under this lock the text cannot come between the look at it and the place taken.
  if (!queue->place(text_ ? nullptr : shared_from_this(), text_, snapshot)) return false;
  if (!text_) queues_.push_back(queue);
  return true;
}

void LaterFrame::give(Frame text) {
  std::vector<std::weak_ptr<Outbox>> queues;
  {
    std::lock_guard lock(mutex_);
    text_ = text;
    queues.swap(queues_);
  }
  for (const auto& weak : queues) {
    if (auto queue = weak.lock()) queue->given(this, text);
  }
}

bool Outbox::place(const std::shared_ptr<LaterFrame>& later, Frame text, const std::string& snapshot) {
  std::function<void()> wake;
  Ending ending;
  std::size_t removed = 0;
  const std::size_t size = text ? text->size() : 0;
  bool overflowed = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // The place: that of the waiting snapshot of the same key, whose frame goes, else a new one.
    std::optional<std::size_t> index;
    if (!snapshot.empty()) {
      if (const auto found = snapshots_.find(snapshot); found != snapshots_.end()) {
        index = found->second - popped_;
        Queued& old = frames_[*index];
        if (old.later) {
          old.later->waiting_.fetch_sub(1);
          std::erase_if(awaited_, [&](const auto& entry) { return entry.second == found->second; });
          old.later = nullptr;
        } else {
          removed = old.frame->size();
          bytes_ -= removed;
          unsent_.store(bytes_, std::memory_order_relaxed);
          old.frame = nullptr;
        }
      }
    }
    if (text && !count_locked(size, ending)) {
      overflowed = true;
    } else {
      if (!index) {
        index = frames_.size();
        frames_.push_back(Queued{nullptr, nullptr, snapshot});
        if (!snapshot.empty()) snapshots_[snapshot] = popped_ + *index;
      }
      Queued& queued = frames_[*index];
      if (text) {
        queued.frame = std::move(text);
      } else {
        queued.later = later;
        later->waiting_.fetch_add(1);
        awaited_.emplace_back(later.get(), popped_ + *index);
      }
      if (ready_locked()) {
        wake = std::move(wake_);
        wake_ = nullptr;
      }
    }
  }
  if (budget_ && removed) budget_->remove(removed);
  if (overflowed) {
    finish_ending(std::move(ending));
    return false;
  }
  if (budget_ && size) budget_->add(size);
  wake_writer(std::move(wake));
  return !(budget_ && closed());
}

void Outbox::given(const LaterFrame* later, const Frame& text) {
  std::function<void()> wake;
  Ending ending;
  bool counted = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const auto entry = std::find_if(awaited_.begin(), awaited_.end(), [&](const auto& e) { return e.first == later; });
    if (entry == awaited_.end()) return;  // its place went to a newer snapshot
    Queued& queued = frames_[entry->second - popped_];
    awaited_.erase(entry);
    queued.later->waiting_.fetch_sub(1);
    queued.later = nullptr;
    if (count_locked(text->size(), ending)) {
      queued.frame = text;
      counted = true;
      if (ready_locked()) {
        wake = std::move(wake_);
        wake_ = nullptr;
      }
    }
  }
  if (!counted) {
    finish_ending(std::move(ending));
    return;
  }
  if (budget_) budget_->add(text->size());
  wake_writer(std::move(wake));
}

void Outbox::on_overflow(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  overflow_handler_ = std::move(handler);
}

Outbox::Ending Outbox::end_locked(bool overflowed) {
  Ending ending;
  ending.first = !closed_;
  closed_ = true;
  if (overflowed && ending.first) {
    overflowed_ = true;
    ending.overflow = std::move(overflow_handler_);
  }
  overflow_handler_ = nullptr;
  // Later frames no longer wait for this queue.
  for (const auto& queued : frames_) {
    if (queued.later) queued.later->waiting_.fetch_sub(1);
  }
  frames_.clear();
  snapshots_.clear();
  awaited_.clear();
  ending.dropped = bytes_;
  bytes_ = 0;
  unsent_.store(0, std::memory_order_relaxed);
  ending.wake = std::move(wake_);
  wake_ = nullptr;
  ending.drained.swap(drained_);
  return ending;
}

void Outbox::finish_ending(Ending ending) {
  if (budget_) {
    if (ending.dropped) budget_->remove(ending.dropped);
    if (ending.first) budget_->left();
  }
  if (ending.first) {
    // What this connection sent waits for nobody any more, and its audience is let go.
    std::lock_guard lock(sending_mutex_);
    ending.delivered = std::move(delivered_);
    delivered_ = nullptr;
    audience_.clear();
    sending_ended_ = true;
  }
  if (ending.overflow) ending.overflow();
  if (ending.wake) ending.wake();
  for (auto& wake : ending.drained) wake();
  if (ending.delivered) ending.delivered();
}

void Outbox::overflow() {
  Ending ending;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ending = end_locked(true);
  }
  finish_ending(std::move(ending));
}

void Outbox::close() {
  Ending ending;
  {
    std::lock_guard lock(mutex_);
    ending = end_locked(false);
  }
  finish_ending(std::move(ending));
}

bool Outbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Outbox::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

std::size_t Outbox::hold_bytes() const { return budget_ ? budget_->hold_bytes() : kHoldBytes; }

std::size_t Outbox::ahead_bytes() const { return budget_ ? budget_->ahead_bytes() : kAheadBytes; }

std::size_t Outbox::backlog_bytes() const { return budget_ ? budget_->backlog_bytes() : kBacklogBytes; }

std::chrono::milliseconds Outbox::default_stall_deadline() {
  // Start-up refuses a value outside the setting's range before any connection is made (see
  // `settings::kStallTimeoutSeconds`), so an unreadable one here means the default.
  if (auto given = settings::read(settings::kStallTimeoutSeconds); given && *given) {
    return std::chrono::seconds(**given);
  }
  return kStallDeadline;
}

void Outbox::peer_took(std::uint64_t total) {
  if (total <= taken_.load(std::memory_order_relaxed)) return;
  taken_.store(total, std::memory_order_relaxed);
  progress_.store(ticks(SteadyClock::now()), std::memory_order_relaxed);
}

SteadyClock::time_point Outbox::stalls_at_locked() const {
  const SteadyClock::duration since(progress_.load(std::memory_order_relaxed));
  auto at = SteadyClock::time_point(since) + stall_deadline_;
  if (behind_ && taken_.load(std::memory_order_relaxed) == taken_at_mark_) {
    // Nothing at all taken since it passed its mark: judged sooner.
    at = std::min(at, behind_since_ + std::min<SteadyClock::duration>(kFirstJudgement, stall_deadline_));
  }
  return at;
}

SteadyClock::time_point Outbox::stalls_at() const {
  std::lock_guard lock(mutex_);
  return stalls_at_locked();
}

bool Outbox::stalled(SteadyClock::time_point now) const {
  if (held_.load()) return false;
  std::lock_guard lock(mutex_);
  return bytes_ > 0 && now >= stalls_at_locked();
}

bool Outbox::behind() const {
  std::lock_guard lock(mutex_);
  return behind_ && !closed_;
}

void Outbox::release(std::size_t bound) {
  std::vector<std::function<void()>> drained;
  {
    std::lock_guard lock(mutex_);
    if (!behind_ || (released_ && !over_bound_ && bound <= release_bound_)) return;
    released_ = true;
    release_bound_ = bound;
    over_bound_ = bytes_ > bound;
    drained.swap(drained_);
  }
  for (auto& wake : drained) wake();
}

void Outbox::begin_hold() {
  held_.store(true);
  // The senders waiting for this member look again: it holds nobody back while it is held.
  std::vector<std::function<void()>> drained;
  {
    std::lock_guard lock(mutex_);
    drained.swap(drained_);
  }
  for (auto& wake : drained) wake();
}

void Outbox::end_hold() {
  {
    // Its client could not read while it was blocked in its own send: that time is not stalling.
    std::lock_guard lock(mutex_);
    const auto now = SteadyClock::now();
    progress_.store(ticks(now), std::memory_order_relaxed);
    if (behind_) {
      behind_since_ = now;
      taken_at_mark_ = taken_.load(std::memory_order_relaxed);
    }
  }
  held_.store(false);
}

bool Outbox::wait_drained(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (closed_ || bytes_ <= resume_bytes() || (released_ && !over_bound_)) return false;
  drained_.push_back(std::move(wake));
  return true;
}

void Outbox::set_audience(const Audience& queues) {
  std::lock_guard lock(sending_mutex_);
  // A connection mostly sends to the same members again: then nothing changes.
  const auto same = [](const std::weak_ptr<Outbox>& kept, const std::shared_ptr<Outbox>& queue) {
    return !kept.owner_before(queue) && !queue.owner_before(kept);
  };
  if (std::equal(audience_.begin(), audience_.end(), queues.begin(), queues.end(), same)) return;
  audience_.assign(queues.begin(), queues.end());
}

Outbox::Audience Outbox::audience() const {
  Audience queues;
  std::lock_guard lock(sending_mutex_);
  queues.reserve(audience_.size());
  for (const auto& kept : audience_) {
    if (auto queue = kept.lock()) queues.push_back(std::move(queue));
  }
  return queues;
}

void Outbox::begin_delivery(std::size_t bytes) { undelivered_.fetch_add(bytes, std::memory_order_relaxed); }

void Outbox::end_delivery(std::size_t bytes) {
  std::function<void()> wake;
  {
    std::lock_guard lock(sending_mutex_);
    const std::size_t left = undelivered_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    if (delivered_ && left <= caught_up_bytes()) wake = std::exchange(delivered_, nullptr);
  }
  if (wake) wake();
}

bool Outbox::wait_delivered(std::function<void()> wake) {
  std::lock_guard lock(sending_mutex_);
  if (sending_ended_) return false;
  delivered_ = std::move(wake);
  return undelivered_bytes() > caught_up_bytes();
}

SendGate::Verdict SendGate::check(SteadyClock::time_point now, bool waiting) {
  Verdict verdict;
  if (own_->closed()) {
    own_->held_.store(false);
    return verdict;
  }
  // Marked held before looking at anyone: of two connections deciding at once, at least one sees
  // the other held and does not wait for it (sequentially consistent, as the loads below).
  own_->held_.store(true);
  verdict.undelivered = own_->undelivered_bytes() > (waiting ? own_->caught_up_bytes() : own_->ahead_bytes());
  // While the whole server holds less than one mark, no queue can be behind.
  if (!own_->budget_ || own_->budget_->queued() > own_->resume_bytes()) {
    struct Behind {
      std::shared_ptr<Outbox> queue;
      SteadyClock::time_point since;
      SteadyClock::time_point stalls_at;
      bool over_bound;  // left to its backlog up to its backlog mark, and past it
    };
    std::vector<Behind> behind;
    // Since when a member of the audience has kept up with what it receives, the earliest.
    std::optional<SteadyClock::time_point> kept_up;
    // A member that keeps up counts as one of the faster members, held or not. Under its lock.
    const auto note_kept_up = [](const Outbox& queue, std::optional<SteadyClock::time_point>& since) {
      if (queue.closed_ || queue.behind_) return false;
      since = std::min(since.value_or(queue.kept_up_since_), queue.kept_up_since_);
      return true;
    };
    for (auto& queue : own_->audience()) {
      if (queue == own_) continue;
      const bool held = queue->held_.load();
      std::lock_guard lock(queue->mutex_);
      if (queue->closed_ || note_kept_up(*queue, kept_up)) continue;
      if (held || (queue->released_ && !queue->over_bound_)) continue;
      behind.push_back({queue, queue->behind_since_, queue->stalls_at_locked(), queue->over_bound_});
    }
    // Nobody beside them in the audience: the other members of the sender's channels (of its
    // other channels, and of the channel it sends direct messages in), whose next messages from
    // it would wait behind the held ones, are the faster members to measure against.
    std::optional<SteadyClock::time_point> kept_up_elsewhere;
    if (!behind.empty() && !kept_up && bystanders_) {
      for (const auto& queue : bystanders_()) {
        if (queue == own_) continue;
        std::lock_guard lock(queue->mutex_);
        note_kept_up(*queue, kept_up_elsewhere);
      }
    }
    for (auto& member : behind) {
      // A stalled member is left to its backlog, and so is one slower than another member of
      // the audience that kept up, after holding the sender only briefly.
      auto until = member.stalls_at;
      if (kept_up) until = std::min(until, std::max(member.since, *kept_up) + Outbox::kFairHold);
      if (now >= until) {
        member.queue->release();
        continue;
      }
      // One slower than a member elsewhere is left to its backlog only up to its backlog mark.
      if (kept_up_elsewhere && !member.over_bound) {
        const auto fair_until = std::max(member.since, *kept_up_elsewhere) + Outbox::kFairHold;
        if (now >= fair_until) {
          member.queue->release(member.queue->backlog_bytes());
          continue;
        }
        until = std::min(until, fair_until);
      }
      verdict.recheck = std::min(verdict.recheck, until);
      verdict.behind.push_back(std::move(member.queue));
    }
  }
  if (verdict.wait()) {
    if (!waiting) own_->begin_hold();
  } else if (waiting) {
    own_->end_hold();
  } else {
    own_->held_.store(false);
  }
  return verdict;
}

std::size_t OutgoingBudget::default_limit() {
  // Start-up refuses a count below the budget's floor before any budget is made (see
  // `settings::kMaxQueuedBytes`); here any positive whole count is taken as it is.
  if (auto given = settings::positive_whole(settings::kMaxQueuedBytes.name, 1, SIZE_MAX); given && *given) {
    return static_cast<std::size_t>(**given);
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{1} << 30;
  return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page_size);
}

std::size_t OutgoingBudget::hold_bytes() const {
  const std::size_t open = std::max<std::size_t>(open_.load(std::memory_order_relaxed), 1);
  return std::clamp(limit_ / open / 4, Outbox::kMinHoldBytes, Outbox::kHoldBytes);
}

std::size_t OutgoingBudget::ahead_bytes() const {
  const std::size_t open = std::max<std::size_t>(open_.load(std::memory_order_relaxed), 1);
  return std::clamp(limit_ / open / 2, Outbox::kMinHoldBytes, Outbox::kAheadBytes);
}

std::size_t OutgoingBudget::backlog_bytes() const {
  const std::size_t open = std::max<std::size_t>(open_.load(std::memory_order_relaxed), 1);
  return std::clamp(limit_ / open / 2, Outbox::kMinHoldBytes, Outbox::kBacklogBytes);
}

void OutgoingBudget::enroll(const std::shared_ptr<Outbox>& outbox) {
  std::lock_guard lock(mutex_);
  // Ended connections leave expired entries behind; drop them now and then.
  if (outboxes_.size() == outboxes_.capacity()) {
    std::erase_if(outboxes_, [](const std::weak_ptr<Outbox>& entry) { return entry.expired(); });
  }
  outboxes_.push_back(outbox);
  outbox->budget_ = this;
  open_.fetch_add(1, std::memory_order_relaxed);
}

void OutgoingBudget::add(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    queued_ += bytes;
    total_.store(queued_, std::memory_order_relaxed);
    if (queued_ <= limit_ || shedding_) return;
    shedding_ = true;
  }
  shed();
}

void OutgoingBudget::remove(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  queued_ -= std::min(bytes, queued_);
  total_.store(queued_, std::memory_order_relaxed);
}

void OutgoingBudget::shed() {
  for (;;) {
    std::vector<std::shared_ptr<Outbox>> live;
    {
      std::lock_guard lock(mutex_);
      if (queued_ <= limit_) {
        shedding_ = false;
        return;
      }
      std::erase_if(outboxes_, [](const std::weak_ptr<Outbox>& entry) { return entry.expired(); });
      for (const auto& entry : outboxes_) {
        if (auto outbox = entry.lock()) live.push_back(std::move(outbox));
      }
    }
    // A stalled queue goes before any that is read, the largest first either way.
    const auto now = SteadyClock::now();
    std::shared_ptr<Outbox> largest;
    std::size_t largest_bytes = 0;
    bool largest_stalled = false;
    for (const auto& outbox : live) {
      const auto bytes = outbox->unsent_bytes();
      if (bytes == 0) continue;
      const bool stalled = outbox->stalled(now);
      if ((stalled && !largest_stalled) || (stalled == largest_stalled && bytes > largest_bytes)) {
        largest = outbox;
        largest_bytes = bytes;
        largest_stalled = stalled;
      }
    }
    if (!largest) {
      std::lock_guard lock(mutex_);
      shedding_ = false;
      return;
    }
    largest->overflow();
  }
}

}  // namespace server
