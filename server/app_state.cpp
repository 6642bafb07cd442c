#include "server/app_state.h"

#include <chrono>

#include "server/channel_log.h"
#include "server/workspace.h"

namespace server {

namespace {

// Which hub lock this thread holds, so that taking the other one is caught at once.
thread_local bool holding_participants = false;
thread_local bool holding_store = false;

std::string now_instance() { return std::to_string(timestamp()); }

}  // namespace

ParticipantsGuard::ParticipantsGuard(std::mutex& mutex, ParticipantsMap& map) : map_(map) {
  if (holding_store || holding_participants) {
    std::fputs("internal error: participants lock taken while a hub lock is held\n", stderr);
    std::abort();
  }
  lock_ = std::unique_lock(mutex);
  holding_participants = true;
}

ParticipantsGuard::~ParticipantsGuard() { holding_participants = false; }

StoreGuard::StoreGuard(std::mutex& mutex, Store& store) : store_(store) {
  if (holding_participants || holding_store) {
    std::fputs("internal error: store lock taken while a hub lock is held\n", stderr);
    std::abort();
  }
  lock_ = std::unique_lock(mutex);
  holding_store = true;
}

StoreGuard::~StoreGuard() { holding_store = false; }

std::uint64_t timestamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::expected<void, std::string> validate_handle(std::string_view role) {
  bool ok = !role.empty() && role.size() <= 64;
  for (char c : role) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) return std::unexpected(std::string("Role must be a handle containing letters, numbers, '-' or '_'."));
  return {};
}

std::expected<void, std::string> Session::require_channel(std::string_view channel_id) const {
  if (joined_channels.contains(std::string(channel_id))) return {};
  return std::unexpected("Join '" + std::string(channel_id) + "' first.");
}

AppState::AppState() : instance(now_instance()) {}

void AppState::use_workspace(const std::filesystem::path& path) {
  workspace_path_ = path;
  media_ = media::Library::files(media::media_root(path));
}

ParticipantsGuard AppState::lock_participants() { return ParticipantsGuard(participants_mutex_, participants_); }

StoreGuard AppState::lock_store() { return StoreGuard(store_mutex_, store_); }

std::string AppState::next_message_id() {
  return "msg-" + instance + "-" + std::to_string(message_counter.fetch_add(1));
}

std::string AppState::next_user_id() { return "user-" + instance + "-" + std::to_string(user_counter.fetch_add(1)); }

std::expected<void, std::string> AppState::persist(const Store& store) const {
  if (!workspace_path_) return {};
  write_store(persist_buffer_, store);
  return write_workspace(*workspace_path_, persist_buffer_);
}

std::expected<void, std::string> AppState::record(const std::string& channel_id,
                                                  const common::message::ServerMessage& message,
                                                  const std::string& frame) {
  auto log_text = format_log_line(message);
  if (!log_text) return {};
  auto store = lock_store();
  auto& history = store->history[channel_id];
  // Undo by hand instead of copying the whole store: only this channel's list changes.
  bool created = history.empty();
  std::optional<std::string> dropped;
  history.push_back(frame);
  if (history.size() > kMaxChannelHistory) {
    dropped = std::move(history.front());
    history.pop_front();
  }
  if (auto written = persist(*store); !written) {
    history.pop_back();
    if (dropped) history.push_front(std::move(*dropped));
    if (created && history.empty()) store->history.erase(channel_id);
    return written;
  }
  if (workspace_path_ && workspace_path_->has_parent_path()) {
    append_log_line(workspace_path_->parent_path() / "logs", channel_id, *log_text);
  }
  return {};
}

}  // namespace server
