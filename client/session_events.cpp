#include "client/session_events.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace client {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 8192;

// Hands one item to the loop; false once the loop has stopped taking them.
awaitable<bool> hand_over(SessionInputs& inputs, Event event) {
  auto [failed] = co_await inputs.events.async_send(boost::system::error_code{}, std::move(event), kUseTuple);
  co_return !failed;
}

// Standard-input lines into the loop until the end of input, each once the loop takes lines.
awaitable<void> forward_lines(std::shared_ptr<SessionInputs> inputs) {
  for (;;) {
    if (!co_await inputs->input_opened()) co_return;
    auto [ec, line] = co_await inputs->lines->async_receive(kUseTuple);
    if (ec) co_return;
    inputs->read_ahead->take(line.text.size());
    const bool last = line.kind != InputLine::Kind::Line;
    if (!co_await hand_over(*inputs, std::move(line)) || last) co_return;
  }
}

// Server frames into the loop until the connection ends.
awaitable<void> forward_frames(std::shared_ptr<SessionInputs> inputs) {
  for (;;) {
    WsFrame frame = co_await inputs->connection->read();
    const bool last = frame.kind != WsFrame::Kind::Text;
    if (!co_await hand_over(*inputs, std::move(frame)) || last) co_return;
  }
}

awaitable<void> forward_ticks(std::shared_ptr<SessionInputs> inputs) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kTickPeriod);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec || !inputs->events.is_open()) co_return;
    if (!co_await hand_over(*inputs, Tick{})) co_return;
  }
}

awaitable<void> forward_deadline(std::shared_ptr<SessionInputs> inputs) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kJoinDeadline);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  if (ec || !inputs->events.is_open()) co_return;
  co_await hand_over(*inputs, JoinDeadline{});
}

// Ctrl-C starts the session's time to end at once, not when the loop takes the Interrupt: the
// loop may be waiting on a write that a server which stopped reading never lets finish.
awaitable<void> forward_interrupt(std::shared_ptr<SessionInputs> inputs) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code added;
  signals.add(SIGINT, added);
  if (!added) {
    auto [ec, number] = co_await signals.async_wait(kUseTuple);
    if (ec || !inputs->events.is_open()) co_return;
  }
  inputs->request_stop(StopKind::Interrupt);
  co_await hand_over(*inputs, Interrupt{});
}

// The worker's results into the loop, then the news that the worker has ended.
awaitable<void> forward_results(std::shared_ptr<SessionInputs> inputs, ResultQueue::Receiver results) {
  for (;;) {
    std::optional<WorkerResult> result = co_await results.receive();
    const bool last = !result;
    Event event = WorkerEvent{std::move(result)};
    if (!co_await hand_over(*inputs, std::move(event)) || last) co_return;
  }
}

// The worker's spending checks into the loop until the worker lets go of its channel.
awaitable<void> forward_spend(std::shared_ptr<SessionInputs> inputs, SpendQueue::Receiver checks) {
  for (;;) {
    auto slot = co_await checks.receive();
    if (!slot) co_return;
    Event event = SpendEvent{std::move(*slot)};
    if (!co_await hand_over(*inputs, std::move(event))) co_return;
  }
}

// One companion feed into the loop until it closes; `fill` puts an item into its event.
template <class Item, class Fill>
awaitable<void> forward_feed(std::shared_ptr<SessionInputs> inputs, typename async::Queue<Item>::Receiver feed,
                             TeamEvent::Source source, Fill fill) {
  for (;;) {
    std::optional<Item> item = co_await feed.receive();
    TeamEvent event;
    event.source = source;
    event.closed = !item;
    if (item) fill(event, std::move(*item));
    if (!co_await hand_over(*inputs, std::move(event)) || !item) co_return;
  }
}

awaitable<void> forward_progress(std::shared_ptr<SessionInputs> inputs, team_tools::ProgressWatch::Receiver progress) {
  for (;;) {
    const bool changed = co_await progress.changed();
    TeamEvent event;
    event.source = TeamEvent::Source::Progress;
    event.closed = !changed;
    if (changed) event.progress = progress.get();
    if (!co_await hand_over(*inputs, std::move(event)) || !changed) co_return;
  }
}

}  // namespace

awaitable<void> start_team_sources(std::shared_ptr<SessionInputs> inputs, TeamFeeds feeds,
                                   team_tools::ProgressWatch::Receiver progress) {
  using Source = TeamEvent::Source;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 forward_feed<std::shared_ptr<owner_approval::Question>>(
                     inputs, std::move(feeds.questions), Source::Questions,
                     [](TeamEvent& event, auto item) { event.question = std::move(item); }),
                 asio::detached);
  asio::co_spawn(executor,
                 forward_feed<std::shared_ptr<team_tools::ScheduleAsk>>(
                     inputs, std::move(feeds.schedules), Source::Schedules,
                     [](TeamEvent& event, auto item) { event.schedule = std::move(item); }),
                 asio::detached);
  asio::co_spawn(executor,
                 forward_feed<std::shared_ptr<AnswerSlot<std::vector<common::message::SavedAgent>>>>(
                     inputs, std::move(feeds.agents), Source::Agents,
                     [](TeamEvent& event, auto item) { event.agents = std::move(item); }),
                 asio::detached);
  asio::co_spawn(executor,
                 forward_feed<team_tools::TeamUpdate>(inputs, std::move(feeds.updates), Source::Updates,
                                                      [](TeamEvent& event, auto item) { event.update = std::move(item); }),
                 asio::detached);
  asio::co_spawn(executor,
                 forward_feed<common::message::Task>(inputs, std::move(feeds.needs_agent), Source::NeedsAgent,
                                                     [](TeamEvent& event, auto item) { event.task = std::move(item); }),
                 asio::detached);
  asio::co_spawn(executor, forward_progress(inputs, std::move(progress)), asio::detached);
}

bool ReadAhead::add(std::size_t bytes) {
  std::unique_lock hold(lock_);
  // A line longer than the whole allowance still passes, alone.
  room_.wait(hold, [&] { return closed_ || queued_ == 0 || queued_ + bytes <= limit_; });
  if (closed_) return false;
  queued_ += bytes;
  return true;
}

void ReadAhead::take(std::size_t bytes) {
  {
    std::lock_guard hold(lock_);
    queued_ -= std::min(bytes, queued_);
  }
  room_.notify_all();
}

void ReadAhead::close() {
  {
    std::lock_guard hold(lock_);
    closed_ = true;
  }
  room_.notify_all();
}

SessionInputs::SessionInputs(const asio::any_io_executor& executor)
    : events(executor, 0),
      lines(std::make_shared<LineChannel>(executor, kReadAheadLines)),
      input_wake_(executor),
      stop_timer_(executor) {}

void SessionInputs::set_input_open(bool open) {
  input_open_ = open;
  if (open) input_wake_.cancel();
}

awaitable<bool> SessionInputs::input_opened() {
  while (!input_open_ && events.is_open()) {
    input_wake_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await input_wake_.async_wait(kUseTuple);
  }
  co_return events.is_open();
}

void SessionInputs::request_stop(StopKind kind) {
  if (!events.is_open()) return;
  auto& asked = kind == StopKind::Interrupt ? interrupt_at_ : finish_at_;
  if (asked) return;
  asked = std::chrono::steady_clock::now();
  if (!watching_) {
    watching_ = true;
    if (connection) taken_ = connection->taken() + answers;
    watch_stop();
  }
}

// Looks every tick, and at the moment the time would run out, at what the server has taken;
// drops the connection once the time to end has run out: for Ctrl-C from the signal, for
// "/quit" and the end of input from the last moment the server took something (at the earliest
// the request).
void SessionInputs::watch_stop() {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  Clock::time_point next = now + kTickPeriod;
  if (connection) {
    if (interrupt_at_) next = std::min(next, *interrupt_at_ + kStopLimit);
    if (finish_at_) next = std::min(next, std::max(*finish_at_, progress_at_) + kStopLimit);
  }
  stop_timer_.expires_at(std::max(next, now));
  stop_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || !self->events.is_open() || self->dropped) return;
    const auto now = Clock::now();
    if (!self->connection) {
      // Nothing to wait on yet: the time starts when the connection is up.
      if (self->finish_at_) self->finish_at_ = now;
      if (self->interrupt_at_) self->interrupt_at_ = now;
      self->watch_stop();
      return;
    }
    const std::uint64_t taken = self->connection->taken() + self->answers;
    if (taken != self->taken_) {
      self->taken_ = taken;
      self->progress_at_ = now;
    }
    const bool interrupted = self->interrupt_at_ && now - *self->interrupt_at_ >= kStopLimit;
    const bool stalled = self->finish_at_ && now - std::max(*self->finish_at_, self->progress_at_) >= kStopLimit;
    if (interrupted || stalled) {
      self->dropped = true;
      self->connection->drop();
      return;
    }
    self->watch_stop();
  });
}

void SessionInputs::close() {
  events.close();
  lines->close();
  read_ahead->close();
  input_wake_.cancel();
  stop_timer_.cancel();
}

namespace {

// Reads `fd` into `lines`; with `inputs`, the session's accounting and early stop as described
// for the session's reader.
void read_lines(int fd, std::shared_ptr<LineChannel> lines, std::shared_ptr<SessionInputs> inputs,
                std::function<bool(std::string_view)> ends_session) {
  std::thread([fd, lines, inputs, ends_session] {
    std::string pending;
    char buffer[kReadBuffer];
    bool ending_seen = false;  // the end of input or a line that ends the session was read
    auto deliver = [&](InputLine line) {
      if (inputs && !ending_seen) {
        if (line.kind == InputLine::Kind::Line && !(ends_session && ends_session(line.text))) {
          ++inputs->lines_read;
        } else {
          ending_seen = true;
          if (line.kind != InputLine::Kind::Failed) {
            asio::post(inputs->events.get_executor(), [inputs] { inputs->request_stop(StopKind::Finish); });
          }
        }
      }
      if (inputs && !inputs->read_ahead->add(line.text.size())) return false;
      try {
        lines->async_send(boost::system::error_code{}, std::move(line), asio::use_future).get();
        return true;
      } catch (...) {
        return false;  // the session has ended
      }
    };
    for (;;) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        deliver({InputLine::Kind::Failed, std::strerror(errno)});
        return;
      }
      if (n == 0) {
        if (!pending.empty() && !deliver({InputLine::Kind::Line, std::move(pending)})) return;
        deliver({InputLine::Kind::End, {}});
        return;
      }
      // Only the bytes just read are searched: what came before holds no line feed, so a long
      // line costs its length once, not once per read.
      std::size_t searched = pending.size();
      pending.append(buffer, static_cast<std::size_t>(n));
      // A line may carry a secret (the provider connection frame holds an API key): bytes are
      // wiped once they have been handed on.
      OPENSSL_cleanse(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto end = pending.find('\n', searched); end != std::string::npos; end = pending.find('\n', searched)) {
        std::string line = pending.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = searched = end + 1;
        if (!deliver({InputLine::Kind::Line, std::move(line)})) return;
      }
      OPENSSL_cleanse(pending.data(), start);
      pending.erase(0, start);
    }
  }).detach();
}

}  // namespace

void start_line_reader(int fd, std::shared_ptr<LineChannel> lines) { read_lines(fd, std::move(lines), nullptr, {}); }

void start_line_reader(int fd, std::shared_ptr<SessionInputs> inputs, std::function<bool(std::string_view)> ends_session) {
  auto lines = inputs->lines;
  read_lines(fd, std::move(lines), std::move(inputs), std::move(ends_session));
}

awaitable<std::optional<InputLine>> next_line_within(LineChannel& lines, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (lines.async_receive(kUseTuple) || timer.async_wait(kUseTuple));
  if (result.index() == 1) co_return std::nullopt;
  auto [ec, line] = std::get<0>(std::move(result));
  if (ec) co_return InputLine{InputLine::Kind::End, {}};
  co_return line;
}

awaitable<void> start_sources(std::shared_ptr<SessionInputs> inputs) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, forward_frames(inputs), asio::detached);
  asio::co_spawn(executor, forward_lines(inputs), asio::detached);
  asio::co_spawn(executor, forward_ticks(inputs), asio::detached);
  asio::co_spawn(executor, forward_deadline(inputs), asio::detached);
  asio::co_spawn(executor, forward_interrupt(inputs), asio::detached);
}

awaitable<void> start_worker_sources(std::shared_ptr<SessionInputs> inputs, ResultQueue::Receiver results,
                                     std::optional<SpendQueue::Receiver> spend) {
  auto executor = co_await asio::this_coro::executor;
  if (spend) asio::co_spawn(executor, forward_spend(inputs, std::move(*spend)), asio::detached);
  asio::co_spawn(executor, forward_results(std::move(inputs), std::move(results)), asio::detached);
}

}  // namespace client
