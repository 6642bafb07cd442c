#pragma once

// The task commands of a channel: each one is planned from the message and the sender (the
// checks that need no stored task), then applied to the stored task under the store lock, and
// undone when the change or the workspace write fails.

#include "common/message.h"
#include "server/task_rules.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::tasks {

/// A change of one stored task; may refuse with a sentence, and then changes nothing that stays.
using Change = std::function<std::expected<void, std::string>(common::message::Task&)>;

/// One task command after its early checks: which task, what to do to it, what to announce.
struct Command {
  std::string task_id;
  std::optional<common::message::Task> created;  ///< CreateTask: the task to insert
  Change change;                                 ///< every other command: the change to apply
  std::optional<std::string> note;               ///< the note of the `TaskUpdated` announcement
};

inline constexpr std::string_view kMissingTask = "Task does not exist in this channel.";

std::expected<Command, std::string> plan_create(const TaskSender& sender, const common::message::CreateTask& message);
std::expected<Command, std::string> plan_claim(const TaskSender& sender, const common::message::ClaimTask& message);
std::expected<Command, std::string> plan_edit(const TaskSender& sender, const common::message::EditTask& message);
std::expected<Command, std::string> plan_retry(const TaskSender& sender, const common::message::RetryTask& message);
/// `screened` are the message's attachments after `checked_attachments`.
Command plan_status_update(const TaskSender& sender, const common::message::UpdateTaskStatus& message,
                           std::vector<common::message::TaskAttachment> screened);
std::expected<Command, std::string> plan_handoff(const TaskSender& sender, const common::message::HandoffTask& message,
                                                 std::vector<common::message::TaskAttachment> screened);

/// The refusal a departure's change gives for a task that the leaver no longer holds.
inline constexpr std::string_view kNotHeld = "Task is no longer held by the departing worker.";

/// Departure: reopen the task if `leaver` still holds it. A task that somebody else claimed in
/// the meantime keeps its new claim (the change refuses, so nothing is announced).
Command plan_requeue(std::string task_id, std::string leaver);

/// What applying a command did, so that a failed workspace write can undo it: an undo record
/// rather than a copy of the task, since a task's history only grows and can be long.
struct Applied {
  common::message::Task* task = nullptr;        ///< the stored task after the change (valid under the lock)
  std::optional<common::message::Task> before;  ///< its other fields before it, history left empty;
                                                ///< absent when the task was inserted
  std::size_t history_size = 0;                 ///< how many history entries it had before
  bool created_channel = false;                 ///< the channel's task map did not exist before
};

/// A copy of `task` without its history (which is moved aside and back for the copy).
common::message::Task without_history(common::message::Task& task);
/// Puts `task` back to `fields` (from `without_history`) with its first `history_size` entries.
void restore(common::message::Task& task, common::message::Task fields, std::size_t history_size);

/// Applies `command` to `tasks` (channel id -> task id -> task, any map type with `find`,
/// `operator[]`, `emplace` and `erase`). A refusal leaves `tasks` exactly as it was.
template <class TaskMaps>
std::expected<Applied, std::string> apply(TaskMaps& tasks, const std::string& channel_id, const Command& command);

/// Puts back what `apply` changed (after the workspace write failed).
template <class TaskMaps>
void undo(TaskMaps& tasks, const std::string& channel_id, const std::string& task_id, Applied applied);

/// The result files of a status update or handoff that name a stored chat image: the first four
/// entries only, each kept when its digest is 64 lowercase hexadecimal digits, its name ends in
/// ".png" within 120 bytes without control characters, "/", ":" or "\", its type is exactly
/// "image/png" and `stored_size` finds the image; a kept entry carries the stored size. Never fails.
std::vector<common::message::TaskAttachment> checked_attachments(
    std::vector<common::message::TaskAttachment> given,
    const std::function<std::optional<std::uint64_t>(std::string_view id)>& stored_size);

// ---------------------------------------------------------------------------------------------

template <class TaskMaps>
std::expected<Applied, std::string> apply(TaskMaps& tasks, const std::string& channel_id, const Command& command) {
  if (command.created) {
    const bool created_channel = tasks.find(channel_id) == tasks.end();
    auto& channel = tasks[channel_id];
    if (channel.find(command.task_id) != channel.end()) {
      if (created_channel) tasks.erase(channel_id);
      return std::unexpected(std::string("Task ID already exists in this channel."));
    }
    auto inserted = channel.emplace(command.task_id, *command.created).first;
    return Applied{&inserted->second, std::nullopt, 0, created_channel};
  }
  const auto channel = tasks.find(channel_id);
  if (channel == tasks.end()) return std::unexpected(std::string(kMissingTask));
  const auto found = channel->second.find(command.task_id);
  if (found == channel->second.end()) return std::unexpected(std::string(kMissingTask));
  common::message::Task before = without_history(found->second);
  const std::size_t history_size = found->second.history.size();
  if (auto refused = command.change(found->second); !refused) {
    restore(found->second, std::move(before), history_size);
    return std::unexpected(std::move(refused.error()));
  }
  return Applied{&found->second, std::move(before), history_size, false};
}

template <class TaskMaps>
void undo(TaskMaps& tasks, const std::string& channel_id, const std::string& task_id, Applied applied) {
  const auto channel = tasks.find(channel_id);
  if (channel == tasks.end()) return;
  if (applied.before) {
    const auto found = channel->second.find(task_id);
    if (found != channel->second.end()) restore(found->second, std::move(*applied.before), applied.history_size);
    return;
  }
  channel->second.erase(task_id);
  if (applied.created_channel && channel->second.empty()) tasks.erase(channel);
}

}  // namespace server::tasks
