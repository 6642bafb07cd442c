#pragma once

// The task branches of the hub and the task operations that work on the hub state.

#include "common/message.h"
#include "server/tasks.h"

#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store.h"

namespace server {

struct AppState;
class Outbox;
struct Session;

/// The task rules' view of a session.
TaskSender task_sender(const Session& session);

/// The locked change of one stored task: under the store lock, apply `change`, write the
/// workspace file, and put the task back as it was when the change refuses or the write fails.
/// Gives a copy of the changed task. Announces nothing.
std::expected<common::message::Task, std::string> update_task(AppState& state, const std::string& channel_id,
                                                              const std::string& task_id,
                                                              const tasks::Change& change);

/// The channel's tasks as clients see them: annotated with the current roster, in creation order.
/// Read from memory, which may hold changes still waiting for the disk: for triggers, not answers.
std::vector<common::message::Task> list_tasks(AppState& state, const std::string& channel_id);

/// One channel's tasks as they stood at a view's place in the delivery order: each task's stored
/// text, shared with the store and its rewrites (nothing is copied), in task id order.
using TaskTexts = std::vector<StoredText>;

/// The channel's task texts; the caller holds the store lock (`store` keeps each text it makes).
TaskTexts task_texts(const Store& store, const std::string& channel_id);

/// The compact `TaskList` frame of `texts` as clients see it: annotated for `roster` (in any
/// order), in creation order, fitted (see `fitted_task_list`).
std::string task_list_frame(const std::string& channel_id, const TaskTexts& texts,
                            const std::vector<common::message::AgentInfo>& roster);

/// The snapshot key of the channel's frames of `kind` ("TaskList", "AgentList") for one membership
/// of a member (see `Participant::membership`): a newer one takes the place of an older one still
/// unsent in the member's queue (see `LaterFrame::queue_in`).
std::string snapshot_key(std::string_view kind, const std::string& channel_id, std::uint64_t membership);

/// Delivers the channel's `TaskList` to `user_id`'s queue `to` in delivery order: the tasks are
/// taken behind every change made so far and sent once those are durable (taken again from what
/// is stored when their rewrite failed), annotated for the roster at delivery. The frame keeps its
/// place in the queue, or takes that of the channel's task list still unsent there, and is made
/// off the workspace writer; `delivered` runs once it is made. With `wait` true it returns once
/// its place is taken.
void deliver_task_list(AppState& state, const std::string& channel_id, const std::string& user_id,
                       std::shared_ptr<Outbox> to, std::function<void(const std::expected<void, std::string>&)> delivered,
                       bool wait);

/// Sends `TaskUpdated` with the task annotated for the current roster to every member.
void announce_task(AppState& state, const std::string& channel_id, common::message::Task task,
                   std::optional<std::string> note);

/// Departure: every task of the channel that `user_id` still holds goes back to open and is
/// announced with "Worker disconnected". Failures are dropped. With `wait` false it returns
/// without waiting for the disk.
void requeue_departed(AppState& state, const std::string& user_id, const std::string& channel_id,
                      bool wait = true);

/// The result files of a task command that name images this hub stores (see
/// `tasks::checked_attachments`).
std::vector<common::message::TaskAttachment> checked_attachments(AppState& state,
                                                                 std::vector<common::message::TaskAttachment> given);

// The task branches of `process_message`; the dispatch has already checked the channel. When
// the session holds `answer_later`, a command that is not refused at once takes it and returns
// without waiting for the disk; the outcome reaches it once known, after the announcement.
std::expected<void, std::string> create_task(AppState& state, Session& session,
                                             const common::message::CreateTask& command);
std::expected<void, std::string> claim_task(AppState& state, Session& session, const common::message::ClaimTask& command);
std::expected<void, std::string> edit_task(AppState& state, Session& session, const common::message::EditTask& command);
std::expected<void, std::string> retry_task(AppState& state, Session& session, const common::message::RetryTask& command);
std::expected<void, std::string> update_task_status(AppState& state, Session& session,
                                                    const common::message::UpdateTaskStatus& command);
std::expected<void, std::string> handoff_task(AppState& state, Session& session,
                                              const common::message::HandoffTask& command);
/// Queues `TaskList` for the sender alone.
std::expected<void, std::string> list_tasks_command(AppState& state, Session& session,
                                                    const common::message::ListTasks& command);

}  // namespace server
