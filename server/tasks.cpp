/*
 * Turns a sender and a message into a `Command` in two stages. Checks that need only those two run
 * at once and can refuse early; checks on the stored task go into a closure that `apply` runs
 * later. The closures capture copies, so they do not depend on the message still existing. Each
 * one refuses before its first write and adds its history entry last, because an entry records the
 * owner and status of that moment. The remaining functions copy and restore a task around a
 * change, and screen attachments before they go into a command.
 */
#include "server/tasks.h"

#include "common/digest.h"
#include "common/unicode.h"
#include "server/app_state.h"

namespace server::tasks {

using common::message::Task;
using common::message::TaskAttachment;
using common::message::TaskStatus;
using Kind = TaskSender::Kind;

namespace {

// The three limits count bytes, not characters, since they are compared with `size()`.
constexpr std::size_t kMaxTaskIdSize = 128;
constexpr std::size_t kMaxTitleSize = 512;
constexpr std::size_t kMaxDescriptionSize = 131'072;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Tests for not being an agent, so a kind added to the enum later would pass here by default.
bool human_or_companion(const TaskSender& sender) { return sender.kind != Kind::agent; }

bool good_text(std::string_view title, std::string_view description) {
  return !common::unicode::is_blank(title) && !common::unicode::is_blank(description) && title.size() <= kMaxTitleSize &&
         description.size() <= kMaxDescriptionSize;
}

}  // namespace

// The checks run in a fixed order, sender, role, then ID and texts, and the first failure picks
// the sentence. `change` stays empty, which works because `apply` takes its insert path when
// `created` is set.
std::expected<Command, std::string> plan_create(const TaskSender& sender, const common::message::CreateTask& message) {
  if (!human_or_companion(sender)) return refuse("Tasks must be created by a human participant or the companion.");
  if (auto role = validate_handle(message.owner_role); !role) return std::unexpected(role.error());
  if (message.task_id.empty() || message.task_id.size() > kMaxTaskIdSize ||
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

// The role test stands before the human test, so a human without a role hears about the role and
// one with a role is pointed to manual updates. Past these tests `*sender.role` is present for the
// closure.
std::expected<Command, std::string> plan_claim(const TaskSender& sender, const common::message::ClaimTask& message) {
  if (sender.kind == Kind::companion) return refuse("The companion assigns work to the team and cannot claim it.");
  if (!sender.role) return refuse("A task worker must have a role.");
  if (sender.kind == Kind::human) return refuse("Humans can update task status manually.");
  const std::string note = "Picked up by " + sender.name;
  auto change = [role = *sender.role, user_id = sender.user_id, note](Task& task) -> std::expected<void, std::string> {
    if (task.status != TaskStatus::Open || task.claimed_by) return refuse("Task already claimed or no longer open.");
    if (!same_role(task.owner_role, role)) return refuse("Task belongs to another role.");
    // With a budget of 12, as the tests expect, a task at 11 attempts can still be picked up and
    // then stands at 12; the next claim is refused here.
    if (task.attempts >= kPickupBudget) return refuse("Task reached its handoff budget. Review it and use Retry.");
    task.claimed_by = user_id;
    task.status = TaskStatus::InProgress;
    // Counted at pickup and not given back on release, handoff or requeue; of the commands here
    // only `plan_retry` clears it.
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
    // Only the claim matters, not the status, so a finished task that nobody holds can be edited
    // and stays finished.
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
    // Reopens an unheld task whatever its status, even Done, and keeps its last result.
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
    // Judges the task as stored, so it must run before the writes below alter the status and the
    // claim.
    if (auto allowed = check_task_update(task, sender, status); !allowed) return allowed;
    task.status = status;
    // InProgress leaves `claimed_by` as it is, so a worker reporting progress stays the holder;
    // any other status ends the claim.
    if (status != TaskStatus::InProgress) task.claimed_by.reset();
    // Blocked without a note takes the else branch too, so an older reason cannot outlive the
    // update.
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
  // The note is passed on as sent: without one the history says "Status updated" while the
  // announcement carries none.
  return Command{message.task_id, std::nullopt, std::move(change), message.note};
}

std::expected<Command, std::string> plan_handoff(const TaskSender& sender, const common::message::HandoffTask& message,
                                                 std::vector<TaskAttachment> screened) {
  if (auto role = validate_handle(message.to_role); !role) return std::unexpected(role.error());
  auto change = [sender, to_role = message.to_role, note = message.note, result = message.result,
                 screened = std::move(screened)](Task& task) -> std::expected<void, std::string> {
    if (auto allowed = check_task_owner(task, sender); !allowed) return allowed;
    task.owner_role = to_role;
    task.status = TaskStatus::Open;
    task.claimed_by.reset();
    task.blocked_reason.reset();
    if (result) task.result = *result;
    attach(task, screened);
    // `plan_claim` would refuse a task at its budget, so it is parked as Blocked with a reason
    // instead of Open. This must follow the clearing of the reason above and precede the history
    // entry, which records the final status.
    if (task.attempts >= kPickupBudget) {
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
    if (!task.claimed_by || *task.claimed_by != leaver) return refuse(kNotHeld);
    task.status = TaskStatus::Open;
    task.claimed_by.reset();
    add_history(task, "Worker disconnected; assignment requeued.");
    return {};
  };
  return Command{std::move(task_id), std::nullopt, std::move(change), "Worker disconnected"};
}

Task without_history(Task& task) {
  // The history is moved aside for the copy, so every other field is copied, whatever it is.
  auto history = std::move(task.history);
  Task fields = task;
  task.history = std::move(history);
  // A moved-from vector has no guaranteed content, so the copy's history is emptied explicitly.
  fields.history.clear();
  return fields;
}

void restore(Task& task, Task fields, std::size_t history_size) {
  // Changes only append to the history, so cutting it back undoes them.
  if (task.history.size() > history_size) task.history.resize(history_size);
  // `fields` comes with an empty history, so the trimmed one is moved in before the whole task is
  // overwritten. If a change took the history from 3 entries to 4, the first 3 survive.
  fields.history = std::move(task.history);
  task = std::move(fields);
}

std::vector<TaskAttachment> checked_attachments(
    std::vector<TaskAttachment> given, const std::function<std::optional<std::uint64_t>(std::string_view id)>& stored_size) {
  std::vector<TaskAttachment> kept;
  // The cut comes before the filtering, so a rejected entry still uses up one of the four places.
  const std::size_t looked_at = std::min<std::size_t>(given.size(), 4);
  for (std::size_t i = 0; i < looked_at; ++i) {
    auto& entry = given[i];
    const bool good_name = entry.filename.ends_with(".png") && entry.filename.size() <= 120 &&
                           !common::unicode::has_control(entry.filename) &&
                           entry.filename.find_first_of("/:\\") == std::string::npos;
    // Tested before the lookup, so `stored_size` is asked only about well-formed digests.
    if (!common::digest::is_sha256_hex(entry.sha256) || !good_name || entry.mime_type != "image/png") continue;
    const auto size = stored_size(entry.sha256);
    if (!size) continue;
    entry.byte_size = *size;
    kept.push_back(std::move(entry));
  }
  return kept;
}

}  // namespace server::tasks
