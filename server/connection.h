// The chat side of one websocket connection: its session, its request replay table and the
// handling of each text frame. The websocket loop (ws_session) feeds it frames one at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/app_state.h"

namespace server {

class Connection {
 public:
  /// Replay tables are emptied wholesale when a new id finds them this full.
  static constexpr std::size_t kReplayTableLimit = 4096;
  /// Request ids are 1 to 128 bytes long.
  static constexpr std::size_t kMaxRequestIdBytes = 128;

  /// Draws the connection's user id and queues `Welcome` as its first frame.
  Connection(AppState& state, std::shared_ptr<Outbox> outbox);

  /// Handles one text frame to its end: hub call, answers queued on the outbox.
  void handle_text(std::string_view text);

  /// Reads one text frame; an unreadable one is answered with an `Error` and gives nothing.
  std::optional<common::message::ClientMessage> read_text(std::string_view text);
  /// Handles one message read by `read_text`. Nothing waits for the disk: the frames and the
  /// answer follow in order once their rewrites are synced. `done` is called (on whatever thread
  /// knows it, possibly before this returns) once the message's outcome is known and its answer
  /// queued, or for a task change once the change is queued (see `task_change`); until then the
  /// connection reads no further message, so that its answers keep the order of its requests.
  void handle(common::message::ClientMessage message, std::function<void()> done = nullptr);
  /// The message inside a request, or the message itself.
  static const common::message::ClientMessageVariant& unwrapped(const common::message::ClientMessage& message);
  /// Whether handling `message` is short work that never waits for the disk and whose answer
  /// needs not be waited for: a chat message, a task change that names no result files, bare or
  /// in a request (its recording goes on without the connection), or `Typing`.
  static bool quick(const common::message::ClientMessage& message);
  /// Whether `message` (bare or in a request) changes a task. Such a change is applied and
  /// queued for the next workspace rewrite before `handle` returns, and its answer keeps its
  /// place behind the frames queued before it, so the connection may read its next message at
  /// once: pipelined changes of one connection share rewrites as those of many do.
  static bool task_change(const common::message::ClientMessage& message);
  /// Whether handling `message` is short work that touches no disk, so that it may run where the
  /// connection reads: registering, joining, leaving, the roster and the state, bare or in a
  /// request (what they record goes on without the connection).
  static bool light(const common::message::ClientMessage& message);

  /// Calls `registered` once, the first time the client says who it is: a `RegisterAgent` or a
  /// `JoinChannel` (which, unregistered, joins under the user id), bare or in a request, that
  /// succeeds. Called where the message is handled, before its answer is queued.
  void on_registered(std::function<void()> registered) { on_registered_ = std::move(registered); }

  /// The connection has ended: leaves every channel it had joined. Does not wait for the disk.
  void end();

  const Session& session() const { return session_; }

 private:
  void handle_request(std::string request_id, common::message::ClientMessage inner, std::function<void()> done);
  void queue_error(std::string message);
  // Hands `message` to the hub with `later` as the session's `answer_later`, and tells
  // `on_registered_` when it named the client. `answered_later`: the hub took `later`, which then
  // gives the answer itself.
  struct Processed {
    std::expected<void, std::string> outcome;
    bool answered_later = false;
  };
  Processed process(common::message::ClientMessage message, AppState::Finish later);

  AppState& state_;
  Session session_;
  // The outcome of one request: absent for success. A chat message's outcome is filled in once
  // it is durable, possibly on another thread, hence the lock.
  struct Replay {
    std::mutex mutex;
    std::optional<std::string> error;
  };
  // Request id -> outcome; the map itself is touched only by this connection's reader.
  std::unordered_map<std::string, std::shared_ptr<Replay>> replay_;
  std::function<void()> on_registered_;  // cleared once called
};

}  // namespace server
