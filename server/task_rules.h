#pragma once

// The rules every task command shares: who may change a task, how a change is recorded, how
// result files merge, why an open task waits and how a channel's tasks are ordered.

#include "common/message.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

/// How many times a task may be picked up before it needs a Retry.
inline constexpr std::uint64_t kPickupBudget = 12;
/// How many result files a task keeps (the most recent ones).
inline constexpr std::size_t kAttachmentsKept = 4;
/// The largest `TaskList` or `TaskUpdated` frame the server sends: 16 MiB, like a `History`
/// answer a quarter of both the connection's outgoing bound and the client's frame limit.
inline constexpr std::size_t kMaxTaskFrameBytes = 16u << 20;

/// What the task rules need to know about whoever sent a task command.
struct TaskSender {
  enum class Kind : std::uint8_t { agent = 0, human = 1, companion = 2 };
  std::string user_id;
  std::string name;
  std::optional<std::string> role;
  Kind kind = Kind::agent;
};

inline constexpr std::string_view kTaskUpdateRefusal = "Task updates must come from its active worker or a human.";

/// A human may change any task; anybody else only the task it holds.
std::expected<void, std::string> check_task_owner(const common::message::Task& task, const TaskSender& sender);

/// `check_task_owner`, except that the companion may also block an open task nobody holds.
std::expected<void, std::string> check_task_update(const common::message::Task& task, const TaskSender& sender,
                                                   common::message::TaskStatus requested);

/// Appends one history entry stamped now, with the task's current status and owner role.
void add_history(common::message::Task& task, std::string note);

/// Merges result files: a new file replaces any older one with the same digest and goes to the
/// end; then only the `kAttachmentsKept` most recent files remain.
void attach(common::message::Task& task, std::vector<common::message::TaskAttachment> attachments);

/// The task as clients see it: for an open task, why it waits given the channel's roster (its
/// budget, no holder of its role, only people holding it, or no available agent), replacing
/// `blocked_reason` with the waiting text or clearing both; other tasks lose `waiting` only.
common::message::Task annotate_task(common::message::Task task, const std::vector<common::message::AgentInfo>& roster);

/// Orders a channel's tasks by the time of their first history entry (0 without history),
/// keeping the given order among equal times.
void order_tasks(std::vector<common::message::Task>& tasks);

/// The task as sent in a frame with `room` bytes for it: when its compact text is longer, its
/// oldest history entries are left out until it fits (or no history is left).
common::message::Task fitted_task(common::message::Task task, std::size_t room);

/// The `TaskList` answer for `channel_id` whose compact frame takes at most `limit` bytes: each
/// task fitted (see `fitted_task`), then, while the frame is too long, finished tasks are left
/// out oldest first, then the others oldest first; the rest keep their order.
common::message::TaskList fitted_task_list(std::string channel_id, std::vector<common::message::Task> tasks,
                                           std::size_t limit = kMaxTaskFrameBytes);

/// The `TaskUpdated` frame for `task` with `note`, its task fitted so the frame takes at most
/// `limit` bytes.
common::message::TaskUpdated fitted_task_update(std::string channel_id, common::message::Task task,
                                                std::optional<std::string> note,
                                                std::size_t limit = kMaxTaskFrameBytes);

/// Start-up requeue: a task left in progress by the previous run becomes open and unclaimed,
/// with a history entry saying so. Gives true when the task changed.
bool requeue_after_restart(common::message::Task& task);

/// True when `a` and `b` are equal with ASCII letters compared without regard to case (roles).
bool same_role(std::string_view a, std::string_view b);

}  // namespace server
