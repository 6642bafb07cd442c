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
  if (task.claimed_by && *task.claimed_by == sender.user_id) return {};
  return std::unexpected(std::string(kTaskUpdateRefusal));
}

std::expected<void, std::string> check_task_update(const Task& task, const TaskSender& sender, TaskStatus requested) {
  if (requested == TaskStatus::Blocked && sender.kind == TaskSender::Kind::companion &&
      task.status == TaskStatus::Open && !task.claimed_by) {
    return {};
  }
  return check_task_owner(task, sender);
}

void add_history(Task& task, std::string note) {
  task.history.push_back(TaskHistory{timestamp(), task.status, task.owner_role, std::move(note)});
}

void attach(Task& task, std::vector<TaskAttachment> attachments) {
  for (auto& added : attachments) {
    std::erase_if(task.attachments, [&](const TaskAttachment& kept) { return kept.sha256 == added.sha256; });
    task.attachments.push_back(std::move(added));
  }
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
  if (task.attempts >= kPickupBudget) {
    set(TaskWait::Budget, "Handoff budget reached. Review and Retry.");
    return task;
  }
  bool any_member = false, any_agent = false, any_available_agent = false;
  for (const auto& entry : roster) {
    if (!entry.role || !same_role(*entry.role, task.owner_role)) continue;
    any_member = true;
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
    return task.history.empty() ? 0 : task.history.front().timestamp;
  };
  std::stable_sort(tasks.begin(), tasks.end(), [&](const Task& a, const Task& b) { return key(a) < key(b); });
}

bool requeue_after_restart(Task& task) {
  if (task.status != TaskStatus::InProgress) return false;
  task.status = TaskStatus::Open;
  task.claimed_by.reset();
  add_history(task, "Worker disconnected; assignment requeued after restart.");
  return true;
}

}  // namespace server
