// The chat hub's durable state: every channel's tasks and message history, and its JSON form in
// the workspace file.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/message.h"

namespace server {

/// A channel keeps this many recorded messages; older ones are dropped.
inline constexpr std::size_t kMaxChannelHistory = 5000;

/// One stored text (a recorded frame, a task's written form), shared with the queues a frame went
/// to and with a rewrite in flight, so that neither needs a copy of it.
using StoredText = std::shared_ptr<const std::string>;

/// Keeps `text` as a stored text without the spare capacity its writing left (a text grown by
/// doubling may hold up to twice its size, for as long as the history keeps it).
StoredText keep_text(std::string text);

/// One recorded message's text as the history keeps it: stored texts that, one after the other,
/// are its compact JSON. Most entries are one piece, the frame that was sent; a task
/// announcement shares the pieces of its task's long history with the announcements of that
/// task before it, so a task changed many times is not kept once per change.
class HistoryText {
 public:
  HistoryText() = default;
  /// The whole text as one piece (none for a null text).
  HistoryText(StoredText whole);  // NOLINT(google-explicit-constructor): a frame is an entry
  explicit HistoryText(std::vector<StoredText> pieces);
  bool empty() const { return pieces_.empty(); }
  std::size_t size() const { return size_; }
  const std::vector<StoredText>& pieces() const { return pieces_; }
  /// The text in one piece: the kept text itself when it is one piece, else joined into `scratch`.
  std::string_view text(std::string& scratch) const;
  std::string joined() const;

 private:
  std::vector<StoredText> pieces_;
  std::size_t size_ = 0;
};

struct Store {
  /// Channel id -> task id -> task, in its stored form (never annotated for clients).
  std::unordered_map<std::string, std::map<std::string, common::message::Task>> tasks;
  /// Channel id -> recorded server messages, oldest first, each kept as its compact JSON text
  /// (the exact frame that was sent), which is also its form in the workspace file.
  std::unordered_map<std::string, std::deque<HistoryText>> history;

  /// The channel's recorded messages read back as records, oldest first.
  std::vector<common::message::ServerMessage> history_messages(const std::string& channel_id) const;

  /// Appends one recorded message's JSON text, dropping the oldest past the cap; returns the
  /// dropped text, if any.
  HistoryText append_history(const std::string& channel_id, HistoryText frame);

  /// Every change to a task (applied or undone) calls this, so that the next rewrite writes the
  /// task again instead of its form kept from the last rewrite.
  void task_changed(const std::string& channel_id, const std::string& task_id);

  /// The history form of `frame`, an announcement of the task `task_id`: from the task's history
  /// array on, the text is cut in blocks of `kSharedBlockBytes`, and a block with the same bytes
  /// at the same place of the task's previous announcement is shared with it instead of kept
  /// again. History is appended at the end, so only the newest blocks are new. A short frame, or
  /// one without a history array, is kept as it is.
  HistoryText share_task_frame(const std::string& channel_id, const std::string& task_id, const StoredText& frame);
  static constexpr std::size_t kSharedBlockBytes = 2048;

  /// Channel id -> task id -> the blocks of the task's last announcement (see share_task_frame).
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<StoredText>>> task_blocks;

  /// Channel id -> task id -> the task's JSON text as the last rewrite wrote it: only a changed
  /// task is written again, which matters once tasks carry long histories.
  mutable std::unordered_map<std::string, std::map<std::string, StoredText>> task_texts;
};

/// The store's JSON text as a list of pieces: the separators and keys of one rewrite, and the kept
/// texts of tasks and recorded messages, shared with the store. The pieces stay valid after the
/// store lock is let go and the store changes, so the rewrite writes them without the lock and
/// without building one buffer the size of the workspace.
class StoreText {
 public:
  /// The pieces, in order; valid while this object lives and is not gathered again.
  const std::vector<std::string_view>& pieces() const { return views_; }
  std::size_t size() const;
  /// The whole text in one string.
  std::string joined() const;

 private:
  friend void gather_store(StoreText& out, const Store& store);
  struct Piece {
    StoredText text;  // null: `size` bytes of `glue_` from `offset`
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  void add_glue(std::string_view text);
  void add_text(const StoredText& text);
  std::string glue_;
  std::vector<Piece> pieces_;
  std::vector<std::string_view> views_;
};

/// Gathers the store's compact JSON, {"tasks":{...},"history":{...}}, into `out` (reusing its
/// capacity). Tasks changed since the last gathering are written again and kept.
void gather_store(StoreText& out, const Store& store);

/// The store as compact JSON in one string.
std::string write_store(const Store& store);

/// Reads the store from the workspace file's text: the object form (keys in any order, unknown
/// keys ignored, a repeated key refused) or the array form [tasks, history]. The error is the
/// JSON reader's text.
std::expected<Store, std::string> read_store(std::string_view text);

}  // namespace server
