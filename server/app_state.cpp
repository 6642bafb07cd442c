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

AppState::~AppState() {
  if (!writer_.joinable()) return;
  {
    auto store = lock_store();
    stopping_ = true;
  }
  queued_.notify_all();
  writer_.join();
}

void AppState::use_workspace(const std::filesystem::path& path) {
  workspace_path_ = path;
  // Without a parent folder there is nowhere to keep logs.
  if (path.has_parent_path()) logs_ = std::make_unique<ChannelLogs>(path.parent_path() / "logs");
  media_ = media::Library::files(media::media_root(path));
  if (!writer_.joinable()) writer_ = std::thread([this] { run_writer(); });
}

void AppState::run_writer() {
  auto store = lock_store();
  for (;;) {
    queued_.wait(store.lock_, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, with nothing left to write
    write_batch(store);
  }
}

void AppState::use_workspace(const std::filesystem::path& path, common::file_io::FileSystem& files) {
  use_workspace(path);
  files_ = &files;
}

std::size_t AppState::waiting_changes() {
  auto store = lock_store();
  return pending_.size();
}

void AppState::wake_with(WakeGroup::Runner run) {
  auto store = lock_store();
  if (!wake_runner_) wake_runner_ = std::move(run);
}

void AppState::build_views_with(std::function<void(BuildJob)> run) {
  std::lock_guard lock(build_mutex_);
  if (!build_runner_) build_runner_ = std::move(run);
}

void AppState::build_view(BuildJob job) {
  std::function<void(BuildJob)> run;
  {
    std::lock_guard lock(build_mutex_);
    run = build_runner_;
  }
  if (run) {
    run(std::move(job));
  } else {
    job();
  }
}

void AppState::settle() {
  auto store = lock_store();
  committed_.wait(store.lock_, [&] { return pending_.empty() && !writing_; });
}

ParticipantsGuard AppState::lock_participants() { return ParticipantsGuard(participants_mutex_, participants_); }

StoreGuard AppState::lock_store() { return StoreGuard(store_mutex_, store_); }

std::string AppState::next_message_id() {
  return "msg-" + instance + "-" + std::to_string(message_counter.fetch_add(1));
}

std::string AppState::next_user_id() { return "user-" + instance + "-" + std::to_string(user_counter.fetch_add(1)); }

std::expected<void, std::string> AppState::persist(const Store& store) const {
  if (!workspace_path_) return {};
  auto& files = files_ ? *files_ : common::file_io::system_files();
  gather_store(persist_text_, store);
  return write_workspace(*workspace_path_, persist_text_.pieces(), files);
}

void StoreGuard::release() {
  if (lock_.owns_lock()) lock_.unlock();
  holding_store = false;
}

void StoreGuard::reacquire() {
  lock_.lock();
  holding_store = true;
}

void AppState::write_batch(StoreGuard& store) {
  writing_ = true;
  std::deque<std::shared_ptr<PendingChange>> batch;
  batch.swap(pending_);
  bool writes = false;
  for (const auto& change : batch) writes = writes || change->writes;
  std::expected<void, std::string> written;
  auto& files = files_ ? *files_ : common::file_io::system_files();
  if (writes) {
    // The pieces of the text are taken under the lock; the write and its syncs run without it,
    // so that the changes arriving meanwhile gather for the next rewrite.
    gather_store(persist_text_, *store);
    store.release();
    written = write_workspace(*workspace_path_, persist_text_.pieces(), files);
    store.reacquire();
  }
  if (!written) {
    // Everything made after the text was taken sits on top of the batch in memory: undo it all,
    // newest first, and give every caller the error.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if ((*it)->undo) (*it)->undo(*store);
    }
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      if ((*it)->undo) (*it)->undo(*store);
    }
    for (auto& change : pending_) batch.push_back(change);
    pending_.clear();
    // What was looked at behind the undone changes is looked at again, in order, as stored.
    for (auto& change : batch) {
      if (change->look) change->look(*store, written);
    }
  }
  auto runner = wake_runner_;
  store.release();
  {
    // The frames are queued in order here; their writers are woken together afterwards.
    WakeGroup wakes(std::move(runner));
    // Still marked as writing: no later batch can deliver before this one has.
    for (auto& change : batch) {
      change->outcome = change->writes ? written : std::expected<void, std::string>{};
      if (change->finish) change->finish(change->outcome);
    }
  }
  store.reacquire();
  for (auto& change : batch) change->done = true;
  writing_ = false;
  committed_.notify_all();
}

std::expected<void, std::string> AppState::enqueue(StoreGuard& store, std::shared_ptr<PendingChange> change,
                                                   bool wait) {
  pending_.push_back(change);
  queued_.notify_one();
  if (!wait) {
    store.release();
    return {};
  }
  committed_.wait(store.lock_, [&] { return change->done; });
  auto outcome = std::move(change->outcome);
  store.release();
  return outcome;
}

std::expected<void, std::string> AppState::commit_change(StoreGuard& store, Undo undo, Finish finish, bool wait) {
  if (!workspace_path_) {
    // Nothing to write: done at once.
    store.release();
    if (finish) finish({});
    return {};
  }
  auto change = std::make_shared<PendingChange>();
  change->undo = std::move(undo);
  change->finish = std::move(finish);
  return enqueue(store, std::move(change), wait);
}

std::expected<void, std::string> AppState::record_with(StoreGuard& store, const std::string& channel_id,
                                                       const common::message::ServerMessage& message,
                                                       StoredText frame, Undo undo, Finish finish, bool wait) {
  auto log_text = format_log_line(message);
  if (!log_text) {
    if (undo) return commit_change(store, std::move(undo), std::move(finish), wait);
    // Not recorded; it still waits for the frames before it, so that delivery keeps their order.
    return follow(store, std::move(finish), wait);
  }
  return record_text(store, channel_id, std::move(frame), std::move(*log_text), std::move(undo), std::move(finish),
                     wait);
}

std::expected<void, std::string> AppState::follow(StoreGuard& store, Finish finish, bool wait) {
  if (!workspace_path_ || (pending_.empty() && !writing_)) {
    store.release();
    if (finish) finish({});
    return {};
  }
  auto change = std::make_shared<PendingChange>();
  change->finish = std::move(finish);
  change->writes = false;
  return enqueue(store, std::move(change), wait);
}

void AppState::in_order(Finish finish) {
  auto store = lock_store();
  (void)follow(store, std::move(finish), false);
}

void AppState::look_in_order(StoreGuard& store, Look look, Finish finish, bool wait) {
  look(*store, {});
  if (!workspace_path_) {
    store.release();
    if (finish) finish({});
    return;
  }
  // Queued even when nothing waits: the writer runs every outcome and delivery one after the
  // other, so a view taken later cannot be delivered before one taken earlier.
  auto change = std::make_shared<PendingChange>();
  change->look = std::move(look);
  change->finish = std::move(finish);
  change->writes = false;
  (void)enqueue(store, std::move(change), wait);
}

void AppState::look_in_order(Look look, Finish finish, bool wait) {
  auto store = lock_store();
  look_in_order(store, std::move(look), std::move(finish), wait);
}

std::expected<void, std::string> AppState::record_text(StoreGuard& store, const std::string& channel_id,
                                                       HistoryText frame, std::string log_text, Undo undo,
                                                       Finish finish, bool wait) {
  // Undone by hand instead of copying the whole store: only this channel's list changes, and what
  // the entry pushed out past the cap goes back in front.
  const bool created = !store->history.contains(channel_id);
  HistoryText dropped = store->append_history(channel_id, std::move(frame));
  Undo put_back = [channel_id, created, dropped = std::move(dropped), undo = std::move(undo)](Store& s) mutable {
    auto& list = s.history[channel_id];
    list.pop_back();
    if (!dropped.empty()) list.push_front(std::move(dropped));
    if (created && list.empty()) s.history.erase(channel_id);
    if (undo) undo(s);
  };
  Finish logged = [this, channel_id, log_text = std::move(log_text), finish = std::move(finish)](
                      const std::expected<void, std::string>& outcome) {
    if (outcome && logs_) logs_->append(channel_id, log_text);
    if (finish) finish(outcome);
  };
  return commit_change(store, std::move(put_back), std::move(logged), wait);
}

std::expected<void, std::string> AppState::record(const std::string& channel_id,
                                                  const common::message::ServerMessage& message, StoredText frame,
                                                  Finish finish, bool wait) {
  auto store = lock_store();
  return record_with(store, channel_id, message, std::move(frame), nullptr, std::move(finish), wait);
}

std::expected<void, std::string> AppState::record(const std::string& channel_id,
                                                  const common::message::ServerMessage& message,
                                                  const std::string& frame, Finish finish, bool wait) {
  return record(channel_id, message, std::make_shared<const std::string>(frame), std::move(finish), wait);
}

}  // namespace server
