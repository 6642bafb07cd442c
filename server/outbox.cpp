#include "server/outbox.h"

namespace server {

bool Outbox::push(Frame frame) {
  std::function<void()> wake;
  std::function<void()> overflow;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (bytes_ + frame->size() > limit_) {
      // The client has stopped reading: drop what it never took and end the connection.
      closed_ = true;
      overflowed_ = true;
      frames_.clear();
      bytes_ = 0;
      overflow = std::move(overflow_handler_);
      wake = std::move(wake_);
    } else {
      bytes_ += frame->size();
      frames_.push_back(std::move(frame));
      wake = std::move(wake_);
    }
    wake_ = nullptr;
  }
  if (overflow) overflow();
  if (wake) wake();
  return !overflow;
}

std::optional<Frame> Outbox::try_pop() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  Frame frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame->size();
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

void Outbox::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
    bytes_ = 0;
    wake = std::move(wake_);
    wake_ = nullptr;
    overflow_handler_ = nullptr;
  }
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

}  // namespace server
