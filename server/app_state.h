// The chat hub's state: the channels and their members, the store of tasks and history, the
// identifier counters and the media library, shared by every route and connection of one run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/message.h"
#include "server/media.h"
#include "server/outbox.h"
#include "server/store.h"

namespace server {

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
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::string instance;  // milliseconds since the epoch when the state was built

  std::atomic<std::uint64_t> user_counter{1};
  std::atomic<std::uint64_t> message_counter{1};

  /// Keeps the store in the workspace file at `path` from now on, and the media in the folders
  /// beside it. Called once, by start-up, before anybody connects.
  void use_workspace(const std::filesystem::path& path);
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

  /// Records one message of a recorded kind (Message, UserJoined, UserLeft, TaskUpdated) in the
  /// channel's history, rewrites the workspace file and appends the channel's log line; any other
  /// kind is not recorded. `frame` is the message's compact JSON text. On failure nothing changes.
  std::expected<void, std::string> record(const std::string& channel_id,
                                          const common::message::ServerMessage& message,
                                          const std::string& frame);

 private:
  std::optional<std::filesystem::path> workspace_path_;
  media::Library media_ = media::Library::in_memory();
  std::mutex participants_mutex_;  // the participants lock
  ParticipantsMap participants_;
  std::mutex store_mutex_;  // the store lock
  Store store_;
  // The workspace text of the last rewrite, guarded by the store lock: one buffer reused for
  // every rewrite instead of a new allocation of the workspace's size on each pool thread.
  mutable std::string persist_buffer_;
};

/// Milliseconds since the Unix epoch (0 before it).
std::uint64_t timestamp();

/// Succeeds for 1 to 64 ASCII letters, digits, '-' and '_'.
std::expected<void, std::string> validate_handle(std::string_view role);

}  // namespace server
