#include "server/outbox.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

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

bool Outbox::push(Frame frame) {
  std::function<void()> wake;
  std::function<void()> overflow;
  std::size_t dropped = 0;
  const std::size_t size = frame->size();
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (!frames_.empty() && bytes_ + size > limit_) {
      // The client has stopped reading: drop what it never took and end the connection.
      closed_ = true;
      overflowed_ = true;
      frames_.clear();
      dropped = bytes_;
      bytes_ = 0;
      overflow = std::move(overflow_handler_);
      wake = std::move(wake_);
    } else {
      bytes_ += size;
      frames_.push_back(std::move(frame));
      wake = std::move(wake_);
      added = true;
    }
    wake_ = nullptr;
  }
  if (budget_) {
    if (dropped) budget_->remove(dropped);
    if (added) budget_->add(size);
  }
  if (overflow) overflow();
  if (wake) {
    if (auto* group = WakeGroup::current(); group && added) {
      group->add(std::move(wake));
    } else {
      wake();
    }
  }
  // The server-wide budget may have ended this very queue to make room.
  return added && !(budget_ && closed());
}

std::optional<Frame> Outbox::try_pop() {
  Frame frame;
  {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    frame = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= frame->size();
  }
  if (budget_) budget_->remove(frame->size());
  return frame;
}

bool Outbox::wait(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (closed_ || !frames_.empty()) return false;
  wake_ = std::move(wake);
  return true;
}

void Outbox::on_overflow(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  overflow_handler_ = std::move(handler);
}

void Outbox::overflow() {
  std::function<void()> wake;
  std::function<void()> handler;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    overflowed_ = true;
    frames_.clear();
    dropped = bytes_;
    bytes_ = 0;
    handler = std::move(overflow_handler_);
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (budget_ && dropped) budget_->remove(dropped);
  if (handler) handler();
  if (wake) wake();
}

void Outbox::close() {
  std::function<void()> wake;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
    dropped = bytes_;
    bytes_ = 0;
    wake = std::move(wake_);
    wake_ = nullptr;
    overflow_handler_ = nullptr;
  }
  if (budget_ && dropped) budget_->remove(dropped);
  if (wake) wake();
}

bool Outbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Outbox::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

std::size_t Outbox::unsent_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t OutgoingBudget::default_limit() {
  if (const char* given = std::getenv("TARNWELL_MAX_QUEUED_BYTES")) {
    std::string_view text(given);
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value > 0) return value;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{1} << 30;
  return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page_size);
}

std::size_t OutgoingBudget::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

void OutgoingBudget::enroll(const std::shared_ptr<Outbox>& outbox) {
  std::lock_guard lock(mutex_);
  // Ended connections leave expired entries behind; drop them now and then.
  if (outboxes_.size() == outboxes_.capacity()) {
    std::erase_if(outboxes_, [](const std::weak_ptr<Outbox>& entry) { return entry.expired(); });
  }
  outboxes_.push_back(outbox);
  outbox->budget_ = this;
}

void OutgoingBudget::add(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    queued_ += bytes;
    if (queued_ <= limit_ || shedding_) return;
    shedding_ = true;
  }
  shed();
}

void OutgoingBudget::remove(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  queued_ -= std::min(bytes, queued_);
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
    // Each queue's size is read under its own lock, never under this one.
    std::shared_ptr<Outbox> largest;
    std::size_t largest_bytes = 0;
    for (const auto& outbox : live) {
      if (const auto bytes = outbox->unsent_bytes(); bytes > largest_bytes) {
        largest = outbox;
        largest_bytes = bytes;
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
