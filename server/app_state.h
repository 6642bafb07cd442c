// The chat hub's state: the channels and their members, the store of tasks and history, the
// identifier counters and the media library, shared by every route and connection of one run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/message.h"
#include "server/media.h"
#include "server/outbox.h"
#include "server/store.h"

namespace common::file_io {
class FileSystem;
}

namespace server {

class ChannelLogs;
struct AppState;

/// What a participant is: an AI agent, a person, or the channel's managing agent.
enum class ParticipantKind : std::uint8_t { agent = 0, human = 1, companion = 2 };

/// One member of one channel, as the participants map keeps it.
struct Participant {
  std::string name;
  std::optional<std::string> role;
  std::shared_ptr<Outbox> sender;  // the member's connection queue
  std::uint64_t used = 0;
  std::uint64_t max = 0;
  ParticipantKind kind = ParticipantKind::agent;
  std::optional<common::profile::Capability> capability;  // absent until the first SetState
  common::message::AgentState state = common::message::AgentState::Connecting;
  /// Drawn at each join: snapshots queued for an earlier membership of the same connection are
  /// never taken for this one's (see `snapshot_key`).
  std::uint64_t membership = 0;
};

/// The state of one chat connection, owned by its reader; no lock needed.
struct Session {
  std::string user_id;
  std::string name;
  std::optional<std::string> role;
  std::unordered_set<std::string> joined_channels;
  std::shared_ptr<Outbox> sender;
  ParticipantKind kind = ParticipantKind::agent;
  std::optional<common::profile::Capability> capability;
  /// The hub state whose delivery order the session's own frames keep (unset: pushed at once).
  AppState* state = nullptr;
  /// Set by the connection before a message is handled: a chat message takes it and then does
  /// not hold the connection while it waits for the disk; it is called with the outcome once that
  /// is known, after the message reached its recipients. Left in place, the connection answers
  /// as soon as the handling returns. While it is set, the hub work of the message does not wait
  /// for the disk either (joins, departures, rosters, task changes): its frames follow in order
  /// once their rewrite is synced, and a task command takes it to answer once its outcome is known,
  /// as a history or task list asked for does once its frame is made.
  std::function<void(const std::expected<void, std::string>&)> answer_later;

  /// Succeeds when the session has joined `channel_id` (exact bytes), else "Join '<id>' first.".
  std::expected<void, std::string> require_channel(std::string_view channel_id) const;
};

/// Channel id -> user id -> member.
using ParticipantsMap = std::unordered_map<std::string, std::unordered_map<std::string, Participant>>;

/// Holds the participants lock; while it is held the store lock may not be taken.
class ParticipantsGuard {
 public:
  ParticipantsMap& operator*() const { return map_; }
  ParticipantsMap* operator->() const { return &map_; }
  ~ParticipantsGuard();

 private:
  friend struct AppState;
  ParticipantsGuard(std::mutex& mutex, ParticipantsMap& map);
  std::unique_lock<std::mutex> lock_;
  ParticipantsMap& map_;
};

/// Holds the store lock; while it is held the participants lock may not be taken.
class StoreGuard {
 public:
  Store& operator*() const { return store_; }
  Store* operator->() const { return &store_; }
  ~StoreGuard();

 private:
  friend struct AppState;
  StoreGuard(std::mutex& mutex, Store& store);
  // Group commit lets the lock go around the disk write and takes it back.
  void release();
  void reacquire();
  std::unique_lock<std::mutex> lock_;
  Store& store_;
};

/// The hub state. One per run; route handlers and connections hold a reference to it.
///
/// Locking: the participants lock and the store lock are plain mutexes taken only in the hub's
/// synchronous code, which runs on the pool for blocking work and never awaits while holding
/// one. They are never held together (the guards check this in every build).
struct AppState {
  /// A state with a fresh instance text, no workspace path, media in memory, nothing stored.
  AppState();
  /// Writes what still waits, then ends the workspace writer.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::string instance;  // milliseconds since the epoch when the state was built

  std::atomic<std::uint64_t> user_counter{1};
  std::atomic<std::uint64_t> message_counter{1};
  std::atomic<std::uint64_t> membership_counter{1};

  /// Keeps the store in the workspace file at `path` from now on, and the media in the folders
  /// beside it. Called once, by start-up, before anybody connects. `files` is the file layer's
  /// system for the workspace rewrites (a fake in tests).
  void use_workspace(const std::filesystem::path& path);
  void use_workspace(const std::filesystem::path& path, common::file_io::FileSystem& files);
  /// The workspace file, or nothing for a run that keeps everything in memory.
  const std::optional<std::filesystem::path>& workspace_path() const { return workspace_path_; }

  /// The stored chat images and attachments.
  media::Library& media() { return media_; }

  ParticipantsGuard lock_participants();
  StoreGuard lock_store();

  /// "msg-<instance>-<n>"; every call draws a new number.
  std::string next_message_id();
  /// "user-<instance>-<n>"; every call draws a new number.
  std::string next_user_id();

  /// Writes `store` to the workspace file (nothing without a workspace path). The caller holds
  /// the store lock.
  std::expected<void, std::string> persist(const Store& store) const;

  /// Called once with the outcome of a change, in the order the changes were made, after the
  /// workspace rewrite holding the change is synced (or has failed and been undone).
  using Finish = std::function<void(const std::expected<void, std::string>&)>;
  /// Puts back a change made to the store, when the rewrite that held it failed.
  using Undo = std::function<void(Store&)>;
  /// A piece of work that makes the text of a view's frame (see `LaterFrame`).
  using BuildJob = std::function<void()>;

  /// Makes a change durable that the caller has just made to the store under `store`: it joins
  /// the next workspace rewrite (changes arriving while a rewrite is in flight are written
  /// together by the next one, with one pair of syncs). Returns once that rewrite is synced; when
  /// it fails, every change of the batch and after it is undone, newest first, and each caller
  /// gets the error. `finish` runs in change order, outside the store lock, before later changes'
  /// own `finish`, which may take the participants lock. Without a workspace path the change is
  /// done at once. `store` is released on
  /// return.
  /// With `wait` false it returns at once (success) and the outcome reaches only `finish`, so a
  /// connection can go on to its next frame while this one waits for the disk.
  std::expected<void, std::string> commit_change(StoreGuard& store, Undo undo, Finish finish = nullptr,
                                                 bool wait = true);

  /// Runs `finish` (with success) once every change already waiting has finished, or at once when
  /// none waits: the way to keep a frame behind frames still waiting for the disk without waiting
  /// for it. Never blocks; the caller holds no hub lock.
  void in_order(Finish finish);

  /// Looks at the store for an answer that is built from it: called under the store lock, first
  /// with success and the store as it stands behind every change made so far, and once more, with
  /// the write error, when a rewrite holding any of those changes failed and everything it held
  /// and after it has been undone (the store is then what the disk holds). It may change the store
  /// only to put it back as it was (a verdict judged again).
  using Look = std::function<void(Store&, const std::expected<void, std::string>& undone)>;

  /// Runs `look` now and `finish` (with success) in delivery order, once every change made before
  /// it has finished: what `finish` delivers from the last look holds the earlier changes and
  /// nothing of a rewrite that failed. With a workspace path `finish` always runs where the
  /// outcomes of changes run, after those before it, so two looks of one store are delivered in
  /// the order they were taken. With `wait` true it returns once `finish` has run.
  void look_in_order(StoreGuard& store, Look look, Finish finish, bool wait = false);
  void look_in_order(Look look, Finish finish, bool wait = false);

  /// Records one message of a recorded kind (Message, UserJoined, UserLeft, TaskUpdated) in the
  /// channel's history, rewrites the workspace file and appends the channel's log line; any other
  /// kind is not recorded. `frame` is the message's compact JSON text. On failure nothing changes.
  /// `finish` (pushing the frame to its recipients) runs in history order, once the outcome is
  /// known, so that every recipient sees one channel's frames in history order and only once they
  /// are durable; for a kind that is not recorded it runs after every change already waiting.
  /// With `wait` false it returns once the message is in the history; the outcome reaches only
  /// `finish`.
  std::expected<void, std::string> record(const std::string& channel_id,
                                          const common::message::ServerMessage& message, StoredText frame,
                                          Finish finish = nullptr, bool wait = true);
  std::expected<void, std::string> record(const std::string& channel_id,
                                          const common::message::ServerMessage& message,
                                          const std::string& frame, Finish finish = nullptr, bool wait = true);

  /// The same, under a store lock the caller already holds and with the caller's own change to
  /// the store made under it (undone by `undo` together with the record when the write fails),
  /// so that both reach the disk in one rewrite.
  std::expected<void, std::string> record_with(StoreGuard& store, const std::string& channel_id,
                                               const common::message::ServerMessage& message, StoredText frame,
                                               Undo undo, Finish finish, bool wait = true);

  /// The same for a frame of a recorded kind whose log text the caller has made (`frame` may then
  /// be built from a record that is no longer at hand); `frame` is the text the history keeps.
  std::expected<void, std::string> record_text(StoreGuard& store, const std::string& channel_id, HistoryText frame,
                                               std::string log_text, Undo undo, Finish finish, bool wait = true);

 private:
  std::optional<std::filesystem::path> workspace_path_;
  common::file_io::FileSystem* files_ = nullptr;  // the real system when unset
  media::Library media_ = media::Library::in_memory();
  std::mutex participants_mutex_;  // the participants lock
  ParticipantsMap participants_;
  std::mutex store_mutex_;  // the store lock
  Store store_;
  // The pieces of the workspace text of the last rewrite, guarded by the store lock and reused.
  mutable StoreText persist_text_;
  // The channel logs beside the workspace file, kept open.
  std::unique_ptr<ChannelLogs> logs_;

  // Group commit, guarded by the store lock: the changes waiting for the next rewrite, oldest
  // first, and whether a rewrite (with its callers' `finish`) is in flight.
  struct PendingChange {
    Undo undo;
    Look look;    // run under the store lock again when a rewrite before it failed, after the undo
    Finish finish;
    bool writes = true;  // false for a frame that only keeps its place in the delivery order
    bool done = false;
    std::expected<void, std::string> outcome;
  };
  std::deque<std::shared_ptr<PendingChange>> pending_;
  WakeGroup::Runner wake_runner_;
  std::mutex build_mutex_;                      // guards the runner below
  std::function<void(BuildJob)> build_runner_;  // set once
  bool writing_ = false;
  bool stopping_ = false;
  std::condition_variable committed_;  // a batch is done
  std::condition_variable queued_;     // a change waits for the writer
  // The workspace writer: takes every waiting change as one batch, rewrites, syncs, finishes.
  std::thread writer_;
  void write_batch(StoreGuard& store);
  void run_writer();
  std::expected<void, std::string> enqueue(StoreGuard& store, std::shared_ptr<PendingChange> change, bool wait);
  // Runs `finish` behind every waiting change (at once when none waits).
  std::expected<void, std::string> follow(StoreGuard& store, Finish finish, bool wait);

 public:
  /// How the writer makes the wake-ups of the frames a batch delivers (see `WakeGroup`): set once
  /// by the runtime, so that one of its threads makes them; until then the writer makes them.
  void wake_with(WakeGroup::Runner run);

  /// Where the frames of views (histories, task lists, rosters) are made: set once by the
  /// runtime, so that its pool for blocking work makes them and the workspace writer, which keeps
  /// their place in the delivery order, only queues them. Until then each is made at once.
  void build_views_with(std::function<void(BuildJob)> run);
  /// Makes a view's frame through that runner, or at once without one.
  void build_view(BuildJob job);

  /// How many changes wait for the next rewrite (for tests and benchmarks).
  std::size_t waiting_changes();
  /// Returns once no change waits and no rewrite is in flight, every `finish` run (for tests).
  /// The caller holds no hub lock.
  void settle();
};

/// Milliseconds since the Unix epoch (0 before it).
std::uint64_t timestamp();

/// Succeeds for 1 to 64 ASCII letters, digits, '-' and '_'.
std::expected<void, std::string> validate_handle(std::string_view role);

}  // namespace server
