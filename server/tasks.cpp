#include "server/tasks.h"

#include "common/digest.h"
#include "common/unicode.h"
#include "server/app_state.h"
#include "server/dispatch.h"
#include "server/media.h"
#include "server/roster.h"

namespace server::tasks {

using common::message::Task;
using common::message::TaskAttachment;
using common::message::TaskStatus;
using Kind = TaskSender::Kind;

namespace {

constexpr std::size_t max_task_id_size = 128;
constexpr std::size_t max_title_size = 512;
constexpr std::size_t max_description_size = 131'072;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

bool human_or_companion(const TaskSender& sender) { return sender.kind != Kind::agent; }

// A role handle: 1 to 64 bytes of ASCII letters, digits, "-" and "_".
std::expected<void, std::string> check_handle(std::string_view role) {
  bool ok = !role.empty() && role.size() <= 64;
  for (char c : role) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (!ok) return refuse("Role must be a handle containing letters, numbers, '-' or '_'.");
  return {};
}

bool good_text(std::string_view title, std::string_view description) {
  return !common::unicode::is_blank(title) && !common::unicode::is_blank(description) && title.size() <= max_title_size &&
         description.size() <= max_description_size;
}

}  // namespace

std::expected<Command, std::string> plan_create(const TaskSender& sender, const common::message::CreateTask& message) {
  if (!human_or_companion(sender)) return refuse("Tasks must be created by a human participant or the companion.");
  if (auto role = check_handle(message.owner_role); !role) return std::unexpected(role.error());
  if (message.task_id.empty() || message.task_id.size() > max_task_id_size ||
      !good_text(message.title, message.description)) {
    return refuse("Task needs an ID, title, and description within the supported limits.");
  }
  Task task;
  task.task_id = message.task_id;
  task.title = message.title;
  task.description = message.description;
  task.owner_role = message.owner_role;
  task.status = TaskStatus::Open;
  add_history(task, "Created");
  return Command{message.task_id, std::move(task), {}, "Created"};
}

std::expected<Command, std::string> plan_claim(const TaskSender& sender, const common::message::ClaimTask& message) {
  if (sender.kind == Kind::companion) return refuse("The companion assigns work to the team and cannot claim it.");
  if (!sender.role) return refuse("A task worker must have a role.");
  if (sender.kind == Kind::human) return refuse("Humans can update task status manually.");
  const std::string note = "Picked up by " + sender.name;
  auto change = [role = *sender.role, user_id = sender.user_id, note](Task& task) -> std::expected<void, std::string> {
    if (task.status != TaskStatus::Open || task.claimed_by) return refuse("Task already claimed or no longer open.");
    if (!same_role(task.owner_role, role)) return refuse("Task belongs to another role.");
    if (task.attempts >= pickup_budget) return refuse("Task reached its handoff budget. Review it and use Retry.");
    task.claimed_by = user_id;
    task.status = TaskStatus::InProgress;
    task.attempts += 1;
    task.blocked_reason.reset();
    add_history(task, note);
    return {};
  };
  return Command{message.task_id, std::nullopt, std::move(change), note};
}

std::expected<Command, std::string> plan_edit(const TaskSender& sender, const common::message::EditTask& message) {
  if (!human_or_companion(sender)) return refuse("Only a human or the companion can edit the assignment.");
  if (!good_text(message.title, message.description)) return refuse("Task needs a title and description.");
  auto change = [title = message.title, description = message.description](Task& task)
      -> std::expected<void, std::string> {
    if (task.claimed_by) return refuse("Stop or finish the active worker before editing.");
    task.title = title;
    task.description = description;
    add_history(task, "Assignment edited");
    return {};
  };
  return Command{message.task_id, std::nullopt, std::move(change), "Assignment edited"};
}

std::expected<Command, std::string> plan_retry(const TaskSender& sender, const common::message::RetryTask& message) {
  if (!human_or_companion(sender)) return refuse("Only a human or the companion can retry an assignment.");
  auto change = [](Task& task) -> std::expected<void, std::string> {
    if (task.claimed_by) return refuse("Task is already running.");
    task.status = TaskStatus::Open;
    task.attempts = 0;
    task.blocked_reason.reset();
    add_history(task, "Retry requested");
    return {};
  };
  return Command{message.task_id, std::nullopt, std::move(change), "Retry requested"};
}

Command plan_status_update(const TaskSender& sender, const common::message::UpdateTaskStatus& message,
                           std::vector<TaskAttachment> screened) {
  auto change = [sender, status = message.status, note = message.note, result = message.result,
                 screened = std::move(screened)](Task& task) -> std::expected<void, std::string> {
    if (auto allowed = check_task_update(task, sender, status); !allowed) return allowed;
    task.status = status;
    if (status != TaskStatus::InProgress) task.claimed_by.reset();
    if (status == TaskStatus::Blocked && note) {
      task.blocked_reason = *note;
    } else {
      task.blocked_reason.reset();
    }
    if (result) task.result = *result;
    attach(task, screened);
    add_history(task, note ? *note : "Status updated");
    return {};
  };
  return Command{message.task_id, std::nullopt, std::move(change), message.note};
}

std::expected<Command, std::string> plan_handoff(const TaskSender& sender, const common::message::HandoffTask& message,
                                                 std::vector<TaskAttachment> screened) {
  if (auto role = check_handle(message.to_role); !role) return std::unexpected(role.error());
  auto change = [sender, to_role = message.to_role, note = message.note, result = message.result,
                 screened = std::move(screened)](Task& task) -> std::expected<void, std::string> {
    if (auto allowed = check_task_owner(task, sender); !allowed) return allowed;
    task.owner_role = to_role;
    task.status = TaskStatus::Open;
    task.claimed_by.reset();
    task.blocked_reason.reset();
    if (result) task.result = *result;
    attach(task, screened);
    if (task.attempts >= pickup_budget) {
      task.status = TaskStatus::Blocked;
      task.blocked_reason = "Handoff budget reached. Review the task and Retry.";
    }
    add_history(task, note ? *note : "Handed off");
    return {};
  };
  return Command{message.task_id, std::nullopt, std::move(change), message.note};
}

Command plan_requeue(std::string task_id, std::string leaver) {
  auto change = [leaver = std::move(leaver)](Task& task) -> std::expected<void, std::string> {
    if (!task.claimed_by || *task.claimed_by != leaver) return refuse(not_held);
    task.status = TaskStatus::Open;
    task.claimed_by.reset();
    add_history(task, "Worker disconnected; assignment requeued.");
    return {};
  };
  return Command{std::move(task_id), std::nullopt, std::move(change), "Worker disconnected"};
}

std::vector<TaskAttachment> checked_attachments(
    std::vector<TaskAttachment> given, const std::function<std::optional<std::uint64_t>(std::string_view id)>& stored_size) {
  std::vector<TaskAttachment> kept;
  const std::size_t looked_at = std::min<std::size_t>(given.size(), 4);
  for (std::size_t i = 0; i < looked_at; ++i) {
    auto& entry = given[i];
    const bool good_name = entry.filename.ends_with(".png") && entry.filename.size() <= 120 &&
                           !common::unicode::has_control(entry.filename) &&
                           entry.filename.find_first_of("/:\\") == std::string::npos;
    if (!common::digest::is_sha256_hex(entry.sha256) || !good_name || entry.mime_type != "image/png") continue;
    const auto size = stored_size(entry.sha256);
    if (!size) continue;
    entry.byte_size = *size;
    kept.push_back(std::move(entry));
  }
  return kept;
}

}  // namespace server::tasks

namespace server {

namespace msg = common::message;

namespace {

// Applies a command under the store lock and writes the workspace file; undone on any failure.
std::expected<msg::Task, std::string> commit(AppState& state, const std::string& channel_id,
                                             const tasks::Command& command) {
  auto store = state.lock_store();
  auto applied = tasks::apply(store->tasks, channel_id, command);
  if (!applied) return std::unexpected(std::move(applied.error()));
  msg::Task changed = applied->task;
  if (auto written = state.persist(*store); !written) {
    tasks::undo(store->tasks, channel_id, command.task_id, std::move(*applied));
    return std::unexpected(std::move(written.error()));
  }
  return changed;
}

// Commits a planned command and, after the lock is released, announces the changed task.
std::expected<void, std::string> run(AppState& state, const std::string& channel_id,
                                     std::expected<tasks::Command, std::string> planned) {
  if (!planned) return std::unexpected(std::move(planned.error()));
  auto changed = commit(state, channel_id, *planned);
  if (!changed) return std::unexpected(std::move(changed.error()));
  announce_task(state, channel_id, std::move(*changed), planned->note);
  return {};
}

}  // namespace

TaskSender task_sender(const Session& session) {
  const auto kind = session.kind == ParticipantKind::human       ? TaskSender::Kind::human
                    : session.kind == ParticipantKind::companion ? TaskSender::Kind::companion
                                                                 : TaskSender::Kind::agent;
  return TaskSender{session.user_id, session.name, session.role, kind};
}

std::expected<msg::Task, std::string> update_task(AppState& state, const std::string& channel_id,
                                                  const std::string& task_id, const tasks::Change& change) {
  return commit(state, channel_id, tasks::Command{task_id, std::nullopt, change, std::nullopt});
}

std::vector<msg::Task> list_tasks(AppState& state, const std::string& channel_id) {
  const auto roster = list_agents(state, channel_id);
  std::vector<msg::Task> listed;
  {
    auto store = state.lock_store();
    const auto channel = store->tasks.find(channel_id);
    if (channel != store->tasks.end()) {
      listed.reserve(channel->second.size());
      for (const auto& [task_id, task] : channel->second) listed.push_back(task);
    }
  }
  for (auto& task : listed) task = annotate_task(std::move(task), roster);
  order_tasks(listed);
  return listed;
}

void announce_task(AppState& state, const std::string& channel_id, msg::Task task, std::optional<std::string> note) {
  auto shown = annotate_task(std::move(task), list_agents(state, channel_id));
  broadcast(state, channel_id, msg::TaskUpdated{channel_id, std::move(shown), std::move(note)});
}

void requeue_departed(AppState& state, const std::string& user_id, const std::string& channel_id) {
  for (const auto& task : list_tasks(state, channel_id)) {
    if (!task.claimed_by || *task.claimed_by != user_id) continue;
    const auto plan = tasks::plan_requeue(task.task_id, user_id);
    if (auto reopened = commit(state, channel_id, plan)) announce_task(state, channel_id, std::move(*reopened), plan.note);
  }
}

std::vector<msg::TaskAttachment> checked_attachments(AppState& state, std::vector<msg::TaskAttachment> given) {
  return tasks::checked_attachments(std::move(given), [&](std::string_view id) -> std::optional<std::uint64_t> {
    if (!state.workspace_path) {
      std::lock_guard lock(state.image_cache_mutex);
      const auto found = state.image_cache.find(std::string(id));
      if (found == state.image_cache.end()) return std::nullopt;
      return found->second.size();
    }
    const auto bytes = media::read_file(media::media_root(*state.workspace_path), media::Kind::image, id);
    if (!bytes) return std::nullopt;
    return bytes->size();
  });
}

std::expected<void, std::string> create_task(AppState& state, Session& session, const msg::CreateTask& command) {
  return run(state, command.channel_id, tasks::plan_create(task_sender(session), command));
}

std::expected<void, std::string> claim_task(AppState& state, Session& session, const msg::ClaimTask& command) {
  return run(state, command.channel_id, tasks::plan_claim(task_sender(session), command));
}

std::expected<void, std::string> edit_task(AppState& state, Session& session, const msg::EditTask& command) {
  return run(state, command.channel_id, tasks::plan_edit(task_sender(session), command));
}

std::expected<void, std::string> retry_task(AppState& state, Session& session, const msg::RetryTask& command) {
  return run(state, command.channel_id, tasks::plan_retry(task_sender(session), command));
}

std::expected<void, std::string> update_task_status(AppState& state, Session& session,
                                                    const msg::UpdateTaskStatus& command) {
  auto screened = checked_attachments(state, command.attachments);
  return run(state, command.channel_id, tasks::plan_status_update(task_sender(session), command, std::move(screened)));
}

std::expected<void, std::string> handoff_task(AppState& state, Session& session, const msg::HandoffTask& command) {
  const auto sender = task_sender(session);
  // The role is checked before the attachments are screened and the task is looked up.
  auto planned = tasks::plan_handoff(sender, command, {});
  if (!planned) return std::unexpected(std::move(planned.error()));
  return run(state, command.channel_id,
             tasks::plan_handoff(sender, command, checked_attachments(state, command.attachments)));
}

std::expected<void, std::string> list_tasks_command(AppState& state, Session& session, const msg::ListTasks& command) {
  send_to_session(session, msg::TaskList{command.channel_id, list_tasks(state, command.channel_id)});
  return {};
}

}  // namespace server
