/*
 * Decides who may change a task, records changes, and shapes tasks for sending. The ownership
 * checks leave the task alone and return a refusal text, the editing functions change the task
 * they are handed, and the annotating and fitting functions work on their own copy and return it.
 * Both frame builders first measure the frame around the tasks, then give the remaining bytes to
 * `fitted_task`, which shortens only the history.
 */
#include "server/task_rules.h"

#include "common/unicode.h"
#include "server/app_state.h"

#include <algorithm>

namespace server {

using common::message::AgentInfo;
using common::message::AgentState;
using common::message::Task;
using common::message::TaskAttachment;
using common::message::TaskHistory;
using common::message::TaskStatus;
using common::message::TaskWait;

bool same_role(std::string_view a, std::string_view b) {
  return common::unicode::ascii_iequals(a, b);
}

std::expected<void, std::string> check_task_owner(const Task& task, const TaskSender& sender) {
  if (sender.kind == TaskSender::Kind::human) return {};
  // The claim is tested before it is read, so an unclaimed task refuses everyone but a human. Ids
  // must match exactly, unlike roles.
  if (task.claimed_by && *task.claimed_by == sender.user_id) return {};
  return std::unexpected(std::string(kTaskUpdateRefusal));
}

std::expected<void, std::string> check_task_update(const Task& task, const TaskSender& sender, TaskStatus requested) {
  // All four conditions must hold; a companion that misses one falls through to the ownership rule
  // like any other sender.
  if (requested == TaskStatus::Blocked && sender.kind == TaskSender::Kind::companion &&
      task.status == TaskStatus::Open && !task.claimed_by) {
    return {};
  }
  return check_task_owner(task, sender);
}

void add_history(Task& task, std::string note) {
  // Status and role are read at the moment of the call, so a caller that changes either must do so
  // first for the entry to show the new value.
  task.history.push_back(TaskHistory{timestamp(), task.status, task.owner_role, std::move(note)});
}

void attach(Task& task, std::vector<TaskAttachment> attachments) {
  for (auto& added : attachments) {
    // Erasing before the push also settles duplicates within one call: the later one wins. The
    // digest must be compared before `added` is moved from.
    std::erase_if(task.attachments, [&](const TaskAttachment& kept) { return kept.sha256 == added.sha256; });
    task.attachments.push_back(std::move(added));
  }
  // The size test keeps `end() - kAttachmentsKept` from pointing before the beginning. With six
  // files, the first two go.
  if (task.attachments.size() > kAttachmentsKept) {
    task.attachments.erase(task.attachments.begin(),
                           task.attachments.end() - static_cast<std::ptrdiff_t>(kAttachmentsKept));
  }
}

Task annotate_task(Task task, const std::vector<AgentInfo>& roster) {
  if (task.status != TaskStatus::Open) {
    task.waiting.reset();
    return task;
  }
  const auto set = [&](TaskWait wait, std::string reason) {
    task.waiting = wait;
    task.blocked_reason = std::move(reason);
  };
  // The budget comes before the roster, so a task with 12 attempts waits for a Retry even when an
  // agent is ready.
  if (task.attempts >= kPickupBudget) {
    set(TaskWait::Budget, "Handoff budget reached. Review and Retry.");
    return task;
  }
  bool any_member = false, any_agent = false, any_available_agent = false;
  for (const auto& entry : roster) {
    if (!entry.role || !same_role(*entry.role, task.owner_role)) continue;
    any_member = true;
    // A person counts as a member whatever their state; only agents can make the task available or
    // worker-bound.
    if (entry.is_human) continue;
    any_agent = true;
    if (entry.state == AgentState::Ready || entry.state == AgentState::Exhausted) any_available_agent = true;
  }
  if (!any_member) {
    set(TaskWait::Role, "Waiting for role: " + task.owner_role);
  } else if (any_available_agent) {
    task.waiting.reset();
    task.blocked_reason.reset();
  } else if (any_agent) {
    set(TaskWait::Worker, "Waiting for an available " + task.owner_role + " worker");
  } else {
    set(TaskWait::Human, "Awaiting human role: " + task.owner_role);
  }
  return task;
}

void order_tasks(std::vector<Task>& tasks) {
  const auto key = [](const Task& task) -> std::uint64_t {
    // Fitting removes entries from the front, so tasks must be ordered before they are fitted or
    // they would sort by a later time.
    return task.history.empty() ? 0 : task.history.front().timestamp;
  };
  std::stable_sort(tasks.begin(), tasks.end(), [&](const Task& a, const Task& b) { return key(a) < key(b); });
}

Task fitted_task(Task task, std::size_t room) {
  // The task is written once and each dropped entry's bytes are subtracted, which avoids writing
  // it again for every entry.
  std::size_t size = common::message::write(task).size();
  std::size_t dropped = 0;
  while (size > room && dropped < task.history.size()) {
    std::string entry;
    common::message::append(entry, task.history[dropped]);
    // The entry, and the comma before the next one when one follows.
    size -= entry.size() + (dropped + 1 < task.history.size() ? 1 : 0);
    ++dropped;
  }
  task.history.erase(task.history.begin(), task.history.begin() + static_cast<std::ptrdiff_t>(dropped));
  return task;
}

common::message::TaskList fitted_task_list(std::string channel_id, std::vector<Task> tasks, std::size_t limit) {
  const std::size_t empty =
      common::message::write(common::message::ServerMessage(common::message::TaskList{channel_id, {}})).size();
  // Sizes are unsigned, so a limit below the empty frame must become 0 rather than wrap to a huge
  // room.
  const std::size_t room = limit > empty ? limit - empty : 0;
  std::vector<std::size_t> sizes;
  sizes.reserve(tasks.size());
  std::size_t total = 0;
  for (auto& task : tasks) {
    // Each task is fitted as if it were alone in the frame, so together they may still be too
    // long; the passes below deal with that.
    task = fitted_task(std::move(task), room);
    sizes.push_back(common::message::write(task).size());
    total += sizes.back();
  }
  std::size_t count = tasks.size();
  // The entries and the commas between them.
  const auto frame_size = [&] { return empty + total + (count > 0 ? count - 1 : 0); };
  std::vector<bool> kept(tasks.size(), true);
  // The first pass drops only finished tasks, the second any task still kept. Both stop as soon as
  // the frame fits, and "oldest" means earliest in the given vector.
  for (const bool finished_only : {true, false}) {
    for (std::size_t i = 0; i < tasks.size() && frame_size() > limit; ++i) {
      if (!kept[i] || (finished_only && tasks[i].status != TaskStatus::Done)) continue;
      // Marking instead of erasing keeps `sizes` and `tasks` aligned by index.
      kept[i] = false;
      total -= sizes[i];
      --count;
    }
  }
  std::vector<Task> listed;
  listed.reserve(count);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (kept[i]) listed.push_back(std::move(tasks[i]));
  }
  return common::message::TaskList{std::move(channel_id), std::move(listed)};
}

common::message::TaskUpdated fitted_task_update(std::string channel_id, Task task, std::optional<std::string> note,
                                                std::size_t limit) {
  // What the frame takes besides the task itself.
  const std::size_t around =
      common::message::write(common::message::ServerMessage(common::message::TaskUpdated{channel_id, Task{}, note}))
          .size() -
      common::message::write(Task{}).size();
  // The empty task's bytes cancel out in `around`, leaving the channel id, the note and the
  // wrapping.
  task = fitted_task(std::move(task), limit > around ? limit - around : 0);
  return common::message::TaskUpdated{std::move(channel_id), std::move(task), std::move(note)};
}

bool requeue_after_restart(Task& task) {
  if (task.status != TaskStatus::InProgress) return false;
  task.status = TaskStatus::Open;
  task.claimed_by.reset();
  // Runs after the status change so that the entry records Open. `attempts` is left as it was, so
  // a restart does not renew the pickup budget.
  add_history(task, "Worker disconnected; assignment requeued after restart.");
  return true;
}

}  // namespace server
