// The chat hub's durable state: every channel's tasks and message history, and its JSON form in
// the workspace file.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/message.h"

namespace server {

/// A channel keeps this many recorded messages; older ones are dropped.
inline constexpr std::size_t kMaxChannelHistory = 5000;

struct Store {
  /// Channel id -> task id -> task, in its stored form (never annotated for clients).
  std::unordered_map<std::string, std::map<std::string, common::message::Task>> tasks;
  /// Channel id -> recorded server messages, oldest first, each kept as its compact JSON text
  /// (the exact frame that was sent), which is also its form in the workspace file.
  std::unordered_map<std::string, std::deque<std::string>> history;

  /// The channel's recorded messages read back as records, oldest first.
  std::vector<common::message::ServerMessage> history_messages(const std::string& channel_id) const;

  /// Appends one recorded message's JSON text, dropping the oldest past the cap.
  void append_history(const std::string& channel_id, std::string frame);

  /// Every change to a task (applied or undone) calls this, so that the next rewrite writes the
  /// task again instead of its form kept from the last rewrite.
  void task_changed(const std::string& channel_id, const std::string& task_id);

  /// Channel id -> task id -> the task's JSON text as the last rewrite wrote it: only a changed
  /// task is written again, which matters once tasks carry long histories.
  mutable std::unordered_map<std::string, std::map<std::string, std::string>> task_texts;
};

/// The store as compact JSON: {"tasks":{...},"history":{...}}.
std::string write_store(const Store& store);
/// The same into `out`, replacing its content but keeping its capacity for the next rewrite.
void write_store(std::string& out, const Store& store);

/// Reads the store from the workspace file's text: the object form (keys in any order, unknown
/// keys ignored, a repeated key refused) or the array form [tasks, history]. The error is the
/// JSON reader's text.
std::expected<Store, std::string> read_store(std::string_view text);

}  // namespace server
