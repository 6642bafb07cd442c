#include "server/task_commands.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <utility>

#include "common/json.h"
#include "server/app_state.h"
#include "server/channel_log.h"
#include "server/delivery.h"
#include "server/media.h"
#include "server/roster.h"
#include "server/task_rules.h"

namespace server {

namespace msg = common::message;

namespace {

// What puts a task back when the rewrite holding its change failed.
AppState::Undo task_undo(const std::string& channel_id, const std::string& task_id, tasks::Applied applied) {
  return [channel_id, task_id, applied = std::make_shared<tasks::Applied>(std::move(applied))](Store& store) {
    tasks::undo(store.tasks, channel_id, task_id, std::move(*applied));
    store.task_changed(channel_id, task_id);
  };
}

using Done = AppState::Finish;

// A refusal judged against the store under `store`, which may hold changes still waiting for the
// disk: it is given in order once their fate is known. When their rewrite fails they are undone,
// and the command is judged again against what is stored: a refusal that still holds is given,
// and a command that would now pass is refused with the write error, as the changes around it
// are, since what it would have changed was never written. `done` always gets an error.
void refuse_in_order(AppState& state, StoreGuard& store, const std::string& channel_id,
                     std::shared_ptr<const tasks::Command> plan, std::string refusal, Done done) {
  auto verdict = std::make_shared<std::string>(std::move(refusal));
  state.look_in_order(
      store,
      [verdict, channel_id, plan](Store& stored, const Outcome& undone) {
        if (undone) return;  // judged already, against this very store
        auto again = tasks::apply(stored.tasks, channel_id, *plan);
        if (!again) {
          *verdict = std::move(again.error());
          return;
        }
        tasks::undo(stored.tasks, channel_id, plan->task_id, std::move(*again));
        stored.task_changed(channel_id, plan->task_id);
        *verdict = undone.error();
      },
      [verdict, done = std::move(done)](const Outcome&) { done(std::unexpected(*verdict)); });
}

// Applies a command under the store lock and writes the workspace file; undone on any failure.
std::expected<msg::Task, std::string> commit(AppState& state, const std::string& channel_id,
                                             const tasks::Command& command) {
  auto store = state.lock_store();
  auto applied = tasks::apply(store->tasks, channel_id, command);
  if (!applied) {
    std::promise<Outcome> judged;
    auto verdict = judged.get_future();
    refuse_in_order(state, store, channel_id, std::make_shared<const tasks::Command>(command),
                    std::move(applied.error()), [&judged](const Outcome& outcome) { judged.set_value(outcome); });
    auto outcome = verdict.get();
    return std::unexpected(std::move(outcome.error()));
  }
  store->task_changed(channel_id, command.task_id);
  msg::Task changed = *applied->task;
  if (auto written = state.commit_change(store, task_undo(channel_id, command.task_id, std::move(*applied)));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return changed;
}

// Applies a planned command under the store lock and queues it, with its recorded announcement,
// for the next workspace rewrite, which it shares with every change and message waiting then.
// Returns a refusal of the plan at once (and `done` is never called), or success once the change
// is in memory and queued; the outcome then reaches `done` once known: after the announcement
// went out, or, when the rewrite failed, with the write error once the change (with its whole
// batch) has been undone and nothing announced. A refusal by the stored task reaches `done` in
// order (see `refuse_in_order`); without `done` it is returned at once. Never waits for the disk.
Outcome start(AppState& state, const std::string& channel_id, std::expected<tasks::Command, std::string> planned,
              Done done) {
  if (!planned) return std::unexpected(std::move(planned.error()));
  auto plan = std::make_shared<const tasks::Command>(std::move(*planned));
  const auto roster = list_agents(state, channel_id);
  auto store = state.lock_store();
  auto applied = tasks::apply(store->tasks, channel_id, *plan);
  if (!applied) {
    if (!done) return std::unexpected(std::move(applied.error()));
    refuse_in_order(state, store, channel_id, plan, std::move(applied.error()), std::move(done));
    return {};
  }
  store->task_changed(channel_id, plan->task_id);
  // The announcement carries the task annotated for the roster. It is built from the stored
  // task itself, moved into the message and back under the lock, so that a long history is
  // not copied; only the two fields the annotation sets are kept aside.
  msg::Task& stored = *applied->task;
  auto reason = stored.blocked_reason;
  auto waiting = stored.waiting;
  msg::ServerMessage announcement = msg::TaskUpdated{channel_id, annotate_task(std::move(stored), roster), plan->note};
  Frame frame = make_frame(announcement);
  auto log_text = format_log_line(announcement);
  stored = std::move(std::get<msg::TaskUpdated>(static_cast<msg::ServerMessageVariant&>(announcement)).task);
  stored.blocked_reason = std::move(reason);
  stored.waiting = std::move(waiting);
  if (frame->size() > kMaxTaskFrameBytes) {
    // Too long for one frame: a copy is fitted, its oldest history entries left out.
    announcement = fitted_task_update(channel_id, annotate_task(stored, roster), plan->note);
    frame = make_frame(announcement);
    log_text = format_log_line(announcement);
  }
  // The history shares the blocks of the task's long history with its earlier announcements;
  // the members get the frame in one piece.
  HistoryText kept = store->share_task_frame(channel_id, plan->task_id, frame);
  (void)state.record_text(store, channel_id, std::move(kept), std::move(*log_text),
                          task_undo(channel_id, plan->task_id, std::move(*applied)),
                          [&state, channel_id, frame, done](const Outcome& outcome) {
                            // The members as they are at delivery: one who joined since the change
                            // was made gets it, as its task list may have been taken before it.
                            if (outcome) {
                              for (const auto& queue : channel_members(state, channel_id)) queue->push(frame);
                            }
                            if (done) done(outcome);
                          },
                          false);
  return {};
}

// Waits for `start`'s outcome.
Outcome run_and_wait(AppState& state, const std::string& channel_id,
                     std::expected<tasks::Command, std::string> planned) {
  std::promise<Outcome> finished;
  auto outcome = finished.get_future();
  if (auto started = start(state, channel_id, std::move(planned),
                           [&finished](const Outcome& result) { finished.set_value(result); });
      !started) {
    return started;
  }
  return outcome.get();
}

// A connection's command answers once its outcome is known; any other caller waits for it.
Outcome run(AppState& state, Session& session, const std::string& channel_id,
            std::expected<tasks::Command, std::string> planned) {
  if (!session.answer_later) return run_and_wait(state, channel_id, std::move(planned));
  return start(state, channel_id, std::move(planned), std::exchange(session.answer_later, nullptr));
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

namespace {

std::vector<msg::Task> stored_tasks(const Store& store, const std::string& channel_id) {
  std::vector<msg::Task> listed;
  const auto channel = store.tasks.find(channel_id);
  if (channel != store.tasks.end()) {
    listed.reserve(channel->second.size());
    for (const auto& [task_id, task] : channel->second) listed.push_back(task);
  }
  return listed;
}

std::vector<msg::Task> shown_tasks(std::vector<msg::Task> listed, const std::vector<msg::AgentInfo>& roster) {
  for (auto& task : listed) task = annotate_task(std::move(task), roster);
  order_tasks(listed);
  return listed;
}

}  // namespace

std::vector<msg::Task> list_tasks(AppState& state, const std::string& channel_id) {
  const auto roster = list_agents(state, channel_id);
  std::vector<msg::Task> listed;
  {
    auto store = state.lock_store();
    listed = stored_tasks(*store, channel_id);
  }
  return shown_tasks(std::move(listed), roster);
}

TaskTexts task_texts(const Store& store, const std::string& channel_id) {
  TaskTexts texts;
  const auto channel = store.tasks.find(channel_id);
  if (channel == store.tasks.end()) return texts;
  texts.reserve(channel->second.size());
  // The texts the last rewrite wrote; a task changed since is written now, once, for both.
  auto& kept = store.task_texts[channel_id];
  for (const auto& [task_id, task] : channel->second) {
    auto& text = kept[task_id];
    if (!text) text = keep_text(msg::write(task));
    texts.push_back(text);
  }
  return texts;
}

std::string task_list_frame(const std::string& channel_id, const TaskTexts& texts,
                            const std::vector<msg::AgentInfo>& roster) {
  std::vector<msg::Task> listed;
  listed.reserve(texts.size());
  for (const auto& text : texts) {
    // Every text was written from a stored task, so it reads back.
    auto value = common::json::parse(*text);
    if (!value) continue;
    if (auto task = msg::read_task(*value)) listed.push_back(std::move(*task));
  }
  return msg::write(msg::ServerMessage(fitted_task_list(channel_id, shown_tasks(std::move(listed), roster))));
}

std::string snapshot_key(std::string_view kind, const std::string& channel_id, std::uint64_t membership) {
  // A channel id has no control character, so the separators cannot be part of it.
  return fmt::format("{}\n{}\n{}", kind, channel_id, membership);
}

void deliver_task_list(AppState& state, const std::string& channel_id, const std::string& user_id,
                       std::shared_ptr<Outbox> to, Done delivered, bool wait) {
  auto texts = std::make_shared<TaskTexts>();
  state.look_in_order(
      [texts, channel_id](Store& store, const Outcome&) { *texts = task_texts(store, channel_id); },
      [&state, texts, channel_id, user_id, to = std::move(to), delivered = std::move(delivered)](const Outcome&) {
        // Annotated for the roster as it is at delivery; a newer task list for the channel takes
        // its place in the queue if it comes before this one is sent (while the asker is in it).
        std::vector<msg::AgentInfo> roster;
        std::string key;
        {
          auto participants = state.lock_participants();
          if (const auto channel = participants->find(channel_id); channel != participants->end()) {
            roster = roster_entries(channel->second);
            if (const auto asker = channel->second.find(user_id); asker != channel->second.end()) {
              key = snapshot_key("TaskList", channel_id, asker->second.membership);
            }
          }
        }
        auto frame = std::make_shared<LaterFrame>();
        frame->queue_in(to, key);
        state.build_view([frame, texts, channel_id, roster = std::move(roster), delivered] {
          if (frame->wanted()) frame->give(keep_text(task_list_frame(channel_id, *texts, roster)));
          if (delivered) delivered({});
        });
      },
      wait);
}

void announce_task(AppState& state, const std::string& channel_id, msg::Task task, std::optional<std::string> note) {
  auto shown = annotate_task(std::move(task), list_agents(state, channel_id));
  broadcast(state, channel_id, fitted_task_update(channel_id, std::move(shown), std::move(note)));
}

void requeue_departed(AppState& state, const std::string& user_id, const std::string& channel_id, bool wait) {
  for (const auto& task : list_tasks(state, channel_id)) {
    if (!task.claimed_by || *task.claimed_by != user_id) continue;
    auto plan = tasks::plan_requeue(task.task_id, user_id);
    if (wait) {
      (void)run_and_wait(state, channel_id, std::move(plan));
    } else {
      (void)start(state, channel_id, std::move(plan), nullptr);
    }
  }
}

std::vector<msg::TaskAttachment> checked_attachments(AppState& state, std::vector<msg::TaskAttachment> given) {
  return tasks::checked_attachments(std::move(given), [&](std::string_view id) {
    return state.media().stored_size(media::Kind::image, id);
  });
}

std::expected<void, std::string> create_task(AppState& state, Session& session, const msg::CreateTask& command) {
  return run(state, session, command.channel_id, tasks::plan_create(task_sender(session), command));
}

std::expected<void, std::string> claim_task(AppState& state, Session& session, const msg::ClaimTask& command) {
  return run(state, session, command.channel_id, tasks::plan_claim(task_sender(session), command));
}

std::expected<void, std::string> edit_task(AppState& state, Session& session, const msg::EditTask& command) {
  return run(state, session, command.channel_id, tasks::plan_edit(task_sender(session), command));
}

std::expected<void, std::string> retry_task(AppState& state, Session& session, const msg::RetryTask& command) {
  return run(state, session, command.channel_id, tasks::plan_retry(task_sender(session), command));
}

std::expected<void, std::string> update_task_status(AppState& state, Session& session,
                                                    const msg::UpdateTaskStatus& command) {
  auto screened = checked_attachments(state, command.attachments);
  return run(state, session, command.channel_id, tasks::plan_status_update(task_sender(session), command, std::move(screened)));
}

std::expected<void, std::string> handoff_task(AppState& state, Session& session, const msg::HandoffTask& command) {
  // The role is checked before the attachments are screened and the task is looked up.
  if (auto role = validate_handle(command.to_role); !role) return role;
  return run(state, session, command.channel_id,
             tasks::plan_handoff(task_sender(session), command, checked_attachments(state, command.attachments)));
}

std::expected<void, std::string> list_tasks_command(AppState& state, Session& session, const msg::ListTasks& command) {
  auto answer = std::exchange(session.answer_later, nullptr);
  const bool wait = !answer;
  deliver_task_list(state, command.channel_id, session.user_id, session.sender, std::move(answer), wait);
  return {};
}

}  // namespace server
