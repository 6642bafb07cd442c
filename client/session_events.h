#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/config.h"
#include "client/owner_approval.h"
#include "client/team_tools.h"
#include "client/worker.h"
#include "client/ws_connection.h"

// The inputs of the channel session's loop and the tasks that produce them. Each source runs as
// a task of its own and hands its items to the loop through one queue, so the loop waits on a
// single receive however many sources there are.
namespace client {

/// One read from standard input: a line, the end of input, or a read error.
struct InputLine {
  enum class Kind { Line, End, Failed };
  Kind kind = Kind::Line;
  std::string text;  ///< the line without its line feed, or the error
};
/// The loop's housekeeping beat.
struct Tick {};
/// Ctrl-C, or at once when the signal cannot be listened for.
struct Interrupt {};
/// The time for the server to acknowledge the join has run out.
struct JoinDeadline {};

/// One item from the companion's team tools or team link, or the news that its source closed.
struct TeamEvent {
  enum class Source { Questions, Schedules, Agents, Updates, NeedsAgent, Progress };
  Source source = Source::Questions;
  bool closed = false;
  std::shared_ptr<owner_approval::Question> question;
  std::shared_ptr<team_tools::ScheduleAsk> schedule;
  std::shared_ptr<AnswerSlot<std::vector<common::message::SavedAgent>>> agents;
  std::optional<team_tools::TeamUpdate> update;
  std::optional<common::message::Task> task;
  std::vector<common::message::ProgressTask> progress;
};

/// A result of the agent's worker; none once the worker has ended and its results are taken.
struct WorkerEvent {
  std::optional<WorkerResult> result;
};
/// A spending check the worker asks the host about.
struct SpendEvent {
  std::shared_ptr<AnswerSlot<common::usage::SpendOutcome>> slot;
};

using Event = std::variant<Tick, Interrupt, JoinDeadline, InputLine, WsFrame, WorkerEvent, SpendEvent, TeamEvent>;

inline constexpr std::chrono::milliseconds kTickPeriod{100};
inline constexpr std::chrono::seconds kJoinDeadline{20};
/// The time a session that is asked to end keeps waiting on a server that takes nothing: after
/// Ctrl-C it ends this long after the signal whatever the server does; after "/quit" or the end
/// of input it goes on sending what was typed while the server takes it, and ends once the
/// server has taken nothing for this long. A server that stopped reading cannot hold it longer.
inline constexpr std::chrono::milliseconds kStopLimit{2000};
/// How far the line reader reads ahead of the session, in line bytes. The session takes lines
/// only as fast as the server answers them (and none before it is ready); while it waits on a
/// server that takes nothing, reading ahead lets a "/quit" or the end of input behind a paste be
/// seen, so that the session ends on time. Past this much the reader waits; a longer paste
/// into such a server is ended with Ctrl-C. What is read ahead is memory the client holds.
inline constexpr std::size_t kReadAheadBytes = 8u * 1024 * 1024;
/// How many lines may wait for the session at most, whatever their size.
inline constexpr std::size_t kReadAheadLines = 1u << 16;

// Capacity 0: a producer waits until the loop has taken its item, so nothing is read ahead of
// the loop and waiting producers are served in turn (no source can starve the others).
using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
using LineChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, InputLine)>;

/// The bytes of lines read but not yet taken by the session, shared by the reader's thread and
/// the session: the reader waits while they are at the limit.
class ReadAhead {
 public:
  explicit ReadAhead(std::size_t limit) : limit_(limit) {}
  /// On the reader's thread: counts `bytes` in, first waiting while the limit is reached; false
  /// once closed.
  bool add(std::size_t bytes);
  /// The session has taken a line of `bytes`.
  void take(std::size_t bytes);
  /// Wakes and stops the reader's waits for good.
  void close();

 private:
  std::mutex lock_;
  std::condition_variable room_;
  std::size_t limit_;
  std::size_t queued_ = 0;
  bool closed_ = false;
};

/// How the end of a session was asked for.
enum class StopKind {
  Finish,     ///< "/quit" or the end of input: send what was typed, then leave
  Interrupt,  ///< Ctrl-C: leave now
};

/// What the session shares with its producers. Held by shared pointer, so that a producer still
/// finishing after the loop has ended never touches freed state.
struct SessionInputs : std::enable_shared_from_this<SessionInputs> {
  explicit SessionInputs(const boost::asio::any_io_executor& executor);

  EventChannel events;
  /// Standard-input lines, fed by the reader thread, which reads ahead of the loop (up to
  /// `kReadAheadLines` lines and `kReadAheadBytes`); the start-up frames are read from it
  /// directly, before the loop forwards the rest.
  std::shared_ptr<LineChannel> lines;
  /// The bytes of the lines waiting in `lines`.
  std::shared_ptr<ReadAhead> read_ahead = std::make_shared<ReadAhead>(kReadAheadBytes);
  /// The server connection, once connected.
  std::shared_ptr<WsConnection> connection;

  /// Lines the reader has handed on before the end of input or a line that ends the session; of
  /// them, those the session has taken (on the strand). The rest was never acted on.
  std::atomic<std::uint64_t> lines_read{0};
  std::uint64_t lines_taken = 0;
  /// Answers of the server to the session's requests so far (on the strand): with the bytes the
  /// server acknowledged, what says that the server is still taking what the session sends.
  std::uint64_t answers = 0;

  /// On the strand: whether the loop takes input lines now. Closed, lines wait in `lines` (and
  /// the reader reads ahead) until it opens.
  void set_input_open(bool open);
  /// Waits until input lines may be taken; false once the session has ended.
  boost::asio::awaitable<bool> input_opened();

  /// On the strand: starts the time the session has to end (see `kStopLimit`). A Ctrl-C after a
  /// "/quit" still ends the session within its own limit. When the time runs out the connection
  /// is dropped, which ends every read, write and close still waiting on it.
  void request_stop(StopKind kind);
  /// Whether the connection was dropped because the session did not end in time. On the strand.
  bool dropped = false;

  /// Closes both queues: every producer stops at its next hand-over.
  void close();

 private:
  void watch_stop();

  bool input_open_ = false;
  boost::asio::steady_timer input_wake_;
  // The end asked for, and when; when the server last took something (`taken_` is the figure it
  // had then). Before the connection is up the clock waits: the connection gets its full time.
  std::optional<std::chrono::steady_clock::time_point> finish_at_;
  std::optional<std::chrono::steady_clock::time_point> interrupt_at_;
  std::chrono::steady_clock::time_point progress_at_{};
  std::uint64_t taken_ = 0;
  bool watching_ = false;
  boost::asio::steady_timer stop_timer_;
};

/// Reads `fd` line by line on a thread of its own (a console read blocks) and hands each line
/// to `lines`, then the end of input or the read error. Lines have no length limit; a carriage
/// return before the line feed is dropped, and a last line without a line feed still counts.
/// The thread ends when `lines` is closed.
void start_line_reader(int fd, std::shared_ptr<LineChannel> lines);

/// The session's reader: as above, with the bytes waiting counted in `inputs->read_ahead`, the
/// lines counted in `inputs->lines_read`, and, as soon as the end of input or a line for which
/// `ends_session` holds is read, `request_stop(StopKind::Finish)` on the session's strand, ahead
/// of the lines still waiting. `ends_session` runs on the reader's thread and must leave no copy
/// of the line behind (it may carry a secret).
void start_line_reader(int fd, std::shared_ptr<SessionInputs> inputs,
                       std::function<bool(std::string_view)> ends_session);

/// Waits for the next line for at most `limit`; none on a time-out, End when the queue closed.
boost::asio::awaitable<std::optional<InputLine>> next_line_within(LineChannel& lines,
                                                                  std::chrono::milliseconds limit);

/// Starts, on the caller's executor, the sources of a connected session: server frames,
/// standard-input lines, the tick, the join deadline and Ctrl-C.
boost::asio::awaitable<void> start_sources(std::shared_ptr<SessionInputs> inputs);

/// Starts, on the caller's executor, the sources fed by the agent's worker: its results (and
/// the news that it ended) and, when given, its spending checks.
boost::asio::awaitable<void> start_worker_sources(std::shared_ptr<SessionInputs> inputs,
                                                  ResultQueue::Receiver results,
                                                  std::optional<SpendQueue::Receiver> spend);

/// The receiving ends of the companion's feeds.
struct TeamFeeds {
  owner_approval::QuestionQueue::Receiver questions;
  team_tools::ScheduleQueue::Receiver schedules;
  team_tools::AgentsQueue::Receiver agents;
  team_tools::UpdateQueue::Receiver updates;
  team_tools::TaskQueue::Receiver needs_agent;
};

/// Starts, on the caller's executor, one source per companion feed and one for the progress
/// list; each item, and the closing of each feed, becomes a `TeamEvent`.
boost::asio::awaitable<void> start_team_sources(std::shared_ptr<SessionInputs> inputs, TeamFeeds feeds,
                                                team_tools::ProgressWatch::Receiver progress);

}  // namespace client
