/*
 * Keeps one member's picture of the team thread and turns it into updates and JSON views. Server
 * messages enter through observe, which stores agents, tasks and recent messages and returns the
 * answers and task outcomes worth reporting. Such an update arises only for a conversation or task
 * that sent has recorded, so a command has to be recorded before its reply is observed. Tasks that
 * wait for a role collect separately until take_needs_agent empties them. The roster, task,
 * message and progress views read the same state without changing it.
 */
#include "client/team_view.h"

#include <algorithm>
#include <tuple>

#include "common/unicode.h"

namespace client::team_tools {

namespace unicode = common::unicode;
using msg::TaskStatus;

// Goes out with every roster as its "note", so this wording is what the agent reads about
// mentions, saved agents and skills.
const std::string_view kRosterNote =
    "Agents answer when a message mentions their @role, or @team for all; a mention reaches the agents that are "
    "running. To have a saved agent that is not running do the work, assign its role a task: the desktop app then "
    "starts the agent of that role ticked in the owner's Home team, or the only saved agent with that role, and "
    "otherwise blocks the task and says why. Skills: desktop_screenshot captures and sees the whole screen, "
    "visible_browser acts in a browser, windows_apps uses the listed Windows apps (control: whether it may click "
    "and type), plugins calls the listed plugins, web_search searches the web. Give work that needs a skill only to "
    "a role whose saved agent has it. If none has it, do not delegate: tell the owner which agent to switch the "
    "skill on for in Agents (Edit, then Skills).";

// The truncation note is added after the cut, so a shortened text can end up longer than
// kQuotedLimit. Text within the limit comes back unchanged.
std::string quoted(std::string_view text) {
  const std::string_view head = unicode::cut(text, kQuotedLimit);
  std::string out(head);
  if (head.size() < text.size()) out += kTruncationNote;
  return out;
}

// Works for every kind of update as long as each alternative of the variant has an origin member.
msg::MessageOrigin TeamUpdate::origin() const {
  return std::visit([](const auto& update) { return update.origin; }, item);
}

namespace {

// Absent text becomes a default json::Value, so the key stays present in the object.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }
json::Value optional_quoted(const std::optional<std::string>& text) {
  return text ? json::Value(quoted(*text)) : json::Value();
}
// The first history entry stands for creation. A task without history counts as time 0, so it
// sorts as the oldest and is the first to fall off a full list.
std::uint64_t created_at(const msg::Task& task) { return task.history.empty() ? 0 : task.history.front().timestamp; }

// The first `count` characters of `text` that are not control characters.
std::string visible_prefix(std::string_view text, std::size_t count) {
  // Counts decoded characters, not bytes, and skipped control characters do not count: "a\nbc"
  // with a count of 2 gives "ab".
  std::string out;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < text.size() && taken < count;) {
    const auto decoded = unicode::decode(text, at);
    if (!unicode::is_control(decoded.scalar)) {
      out.append(text.substr(at, decoded.length));
      ++taken;
    }
    // Advances for skipped characters too, or the loop would never end on a control character.
    at += decoded.length;
  }
  return out;
}

// Lower ranks come first in the progress list: blocked, then in progress, then open. Done also
// falls into the default, but progress() drops such tasks before ranking.
int rank(TaskStatus status) {
  switch (status) {
    case TaskStatus::Blocked: return 0;
    case TaskStatus::InProgress: return 1;
    default: return 2;
  }
}

}  // namespace

// Feeds one server message into the stored state. Message kinds not named here change nothing and
// give no updates.
std::vector<TeamUpdate> Team::observe(const msg::ServerMessage& message) {
  std::vector<TeamUpdate> updates;
  if (const auto* welcome = std::get_if<msg::Welcome>(&message)) {
    // answer() and the views compare against this id to leave out the member itself, so the
    // welcome has to come before the messages they judge.
    own_id_ = welcome->user_id;
  } else if (const auto* list = std::get_if<msg::AgentList>(&message)) {
    // Each list replaces the last one whole, so agents missing from it are gone.
    agents_ = list->agents;
  } else if (const auto* updated = std::get_if<msg::TaskUpdated>(&message)) {
    if (auto update = task(updated->task)) updates.push_back(std::move(*update));
  } else if (const auto* tasks = std::get_if<msg::TaskList>(&message)) {
    // A full list runs through the same path as single updates, so an outcome first seen in a list
    // is still reported, and one already reported is not repeated.
    for (const auto& entry : tasks->tasks) {
      if (auto update = task(entry)) updates.push_back(std::move(*update));
    }
  } else if (const auto* history = std::get_if<msg::History>(&message)) {
    // Past messages are only remembered. Passing them to answer() would report old posts as new
    // answers.
    for (const auto& entry : history->messages) {
      if (const auto* kept = std::get_if<msg::Message>(&entry)) remember(*kept);
    }
  } else if (const auto* posted = std::get_if<msg::Message>(&message)) {
    remember(*posted);
    if (auto update = answer(*posted)) updates.push_back(std::move(*update));
  }
  return updates;
}

// A post counts as an answer when it is public, comes from another member not listed as human, and
// belongs to a conversation this side has posted in. The update carries the origin of the latest
// own post there.
std::optional<TeamUpdate> Team::answer(const msg::Message& message) const {
  if (message.user_id == own_id_) return std::nullopt;
  // A sender missing from the agent list passes this check and is treated as an agent.
  for (const auto& agent : agents_) {
    if (agent.user_id == message.user_id && agent.is_human) return std::nullopt;
  }
  // Messages to one recipient are left out here and in remember(), so they reach neither the
  // updates nor the recent messages.
  if (message.recipient_id) return std::nullopt;
  const auto conversation = conversations_.find(message.conversation_id);
  if (conversation == conversations_.end()) return std::nullopt;
  return TeamUpdate{TeamUpdate::Answer{message.sender_name, message.content, conversation->second}};
}

void Team::remember(const msg::Message& message) {
  if (message.recipient_id) return;
  messages_.push_back(Posted{message.timestamp, message.sender_name, message.content});
  // One message is added at a time, so dropping one from the front is enough to hold the limit.
  if (messages_.size() > kKeptMessages) messages_.pop_front();
}

// Stores the incoming task, queues it if it newly waits for a role, and returns an outcome when an
// assigned task has come to rest. The queueing applies to any task, the outcome only to those in
// assigned_.
std::optional<TeamUpdate> Team::task(const msg::Task& incoming) {
  std::optional<msg::Task> previous;
  if (auto known = tasks_.find(incoming.task_id); known != tasks_.end()) {
    // The old version is moved out before being overwritten, because the check below compares the
    // two.
    previous = std::move(known->second);
    known->second = incoming;
  } else {
    tasks_.emplace(incoming.task_id, incoming);
  }
  const auto waits_for_role = [](const msg::Task& task) {
    return task.status == TaskStatus::Open && task.waiting == msg::TaskWait::Role;
  };
  if (waits_for_role(incoming)) {
    // The same wait may be seen many times, so it is queued again only if the role or the history
    // length changed. With history length 1 seen twice, the second is skipped; if the task comes
    // back waiting with length 3, it is queued once more.
    const bool already = previous && waits_for_role(*previous) && previous->owner_role == incoming.owner_role &&
                         previous->history.size() == incoming.history.size();
    if (!already) needs_agent_.push_back(incoming);
  }
  auto assigned = assigned_.find(incoming.task_id);
  if (assigned == assigned_.end()) return std::nullopt;
  // Being open or in progress again re-arms the report. Blocked, blocked, open, done therefore
  // gives two outcomes: the first blocked and the done.
  if (incoming.status == TaskStatus::Open || incoming.status == TaskStatus::InProgress) {
    assigned->second.reported = false;
    return std::nullopt;
  }
  if (assigned->second.reported) return std::nullopt;
  assigned->second.reported = true;
  return TeamUpdate{TeamUpdate::Outcome{incoming, assigned->second.origin}};
}

// Records who asked for what, so later answers and outcomes carry the right origin. Other commands
// need no record.
void Team::sent(const msg::ClientMessage& message, msg::MessageOrigin origin) {
  if (const auto* post = std::get_if<msg::SendMessage>(&message)) {
    // The latest post wins: if the desktop and then the phone post in one conversation, answers go
    // out with the phone's origin.
    conversations_[post->conversation_id] = origin;
  } else if (const auto* create = std::get_if<msg::CreateTask>(&message)) {
    assigned_[create->task_id] = Assigned{false, origin};
  } else if (const auto* retry = std::get_if<msg::RetryTask>(&message)) {
    // A fresh entry clears the reported flag, and it also takes on tasks this side did not create,
    // so their outcome is reported from now on.
    assigned_[retry->task_id] = Assigned{false, origin};
  }
}

// Lists the other connected members and, if given, the saved agents.
json::Value Team::roster(const std::optional<std::vector<msg::SavedAgent>>& saved) const {
  json::Array connected;
  for (const auto& agent : agents_) {
    if (agent.user_id == own_id_) continue;
    connected.push_back(json::Object{{"kind", json::Value(agent.is_human ? "human" : "agent")},
                                     {"name", json::Value(agent.name)},
                                     {"role", optional_text(agent.role)},
                                     {"state", msg::to_json(agent.state)}});
  }
  // Stays a default value when no saved agents were passed, which keeps "not known" apart from an
  // empty list.
  json::Value saved_agents;
  if (saved) {
    json::Array list;
    for (const auto& entry : *saved) {
      // A saved agent counts as running when a connected agent matches both name and role,
      // ignoring ASCII case. A human or an agent without a role never matches.
      const bool running = std::any_of(agents_.begin(), agents_.end(), [&](const msg::AgentInfo& agent) {
        return !agent.is_human && agent.role && unicode::ascii_iequals(agent.name, entry.name) &&
               unicode::ascii_iequals(*agent.role, entry.role);
      });
      list.push_back(json::Object{{"in_home_team", json::Value(entry.in_home_team)},
                                  {"name", json::Value(entry.name)},
                                  {"provider", json::Value(entry.provider)},
                                  {"role", json::Value(entry.role)},
                                  {"running", json::Value(running)},
                                  {"skills", msg::to_json(entry.skills)}});
    }
    saved_agents = json::Value(std::move(list));
  }
  return json::Object{{"connected", json::Value(std::move(connected))},
                      {"note", json::Value(kRosterNote)},
                      {"saved_agents", std::move(saved_agents)}};
}

json::Value Team::task_list() const {
  // Pointers avoid copying the tasks; they stay valid because nothing changes tasks_ during this
  // call.
  std::vector<const msg::Task*> all;
  all.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) all.push_back(&task);
  // Tasks with equal creation times keep their order from tasks_, so repeated listings agree.
  std::stable_sort(all.begin(), all.end(),
                   [](const msg::Task* a, const msg::Task* b) { return created_at(*a) < created_at(*b); });
  // The newest tasks are kept, oldest of them first. With three tasks over kListedTasks, the loop
  // starts at index 3 and the reply says 3 were left out.
  const std::size_t skipped = all.size() > kListedTasks ? all.size() - kListedTasks : 0;
  json::Array shown;
  for (std::size_t i = skipped; i < all.size(); ++i) {
    const msg::Task& task = *all[i];
    shown.push_back(json::Object{
        {"assigned_by_you", json::Value(assigned_by_me(task.task_id))},
        {"blocked_reason", optional_text(task.blocked_reason)},
        {"result", optional_quoted(task.result)},
        {"role", json::Value(task.owner_role)},
        {"status", msg::to_json(task.status)},
        {"task_id", json::Value(task.task_id)},
        {"title", json::Value(task.title)},
        {"waiting", task.waiting ? msg::to_json(*task.waiting) : json::Value()},
    });
  }
  return json::Object{{"older_tasks_not_shown", json::Value(static_cast<std::uint64_t>(skipped))},
                      {"tasks", json::Value(std::move(shown))}};
}

// Returns nothing for an unknown id. The "why" sentence is derived from status, wait and claim, so
// that the reader learns what has to happen next.
std::optional<json::Value> Team::task_detail(std::string_view task_id) const {
  const auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return std::nullopt;
  const msg::Task& task = found->second;
  json::Array history;
  // Keeps the last kDetailHistory entries in their original order; a shorter history is shown
  // whole.
  const std::size_t first = task.history.size() > kDetailHistory ? task.history.size() - kDetailHistory : 0;
  for (std::size_t i = first; i < task.history.size(); ++i) {
    const auto& entry = task.history[i];
    history.push_back(json::Object{{"note", json::Value(quoted(entry.note))},
                                   {"role", json::Value(entry.owner_role)},
                                   {"status", msg::to_json(entry.status)}});
  }
  const std::string& role = task.owner_role;
  std::string why;
  switch (task.status) {
    case TaskStatus::Done: why = "Done."; break;
    case TaskStatus::Blocked:
      why = "Blocked: " + task.blocked_reason.value_or("no reason given") +
            ". Once the cause is dealt with, team_retry_task reopens it.";
      break;
    case TaskStatus::InProgress: {
      // Three cases: no claim gives "an agent", a claim by someone not in the current agent list
      // gives "an agent that left", and a listed claimant is named.
      std::string who = "an agent";
      if (task.claimed_by) {
        who = "an agent that left";
        for (const auto& agent : agents_) {
          if (agent.user_id == *task.claimed_by) {
            who = agent.name;
            break;
          }
        }
      }
      why = "In progress with " + who + ".";
      break;
    }
    case TaskStatus::Open:
      // Without a wait reason the task is simply ready to be picked up. The wait is read only for
      // open tasks.
      if (!task.waiting) {
        why = "Waiting for an agent with the role " + role + " to pick it up.";
      } else {
        switch (*task.waiting) {
          case msg::TaskWait::Role:
            why = "Nobody in the team holds the role " + role +
                  ". The desktop app starts that role's saved agent, or blocks the task and says why.";
            break;
          case msg::TaskWait::Human: why = "Only people hold the role " + role + "; the task waits for them."; break;
          case msg::TaskWait::Worker:
            why = "The agents with the role " + role +
                  " are busy, paused or out of replies; the task waits for one of them.";
            break;
          case msg::TaskWait::Budget: why = "The task was handed on too often. team_retry_task reopens it."; break;
        }
      }
      break;
  }
  return json::Value(json::Object{{"assigned_by_you", json::Value(assigned_by_me(task.task_id))},
                                  {"history", json::Value(std::move(history))},
                                  {"result", optional_quoted(task.result)},
                                  {"role", json::Value(role)},
                                  {"status", msg::to_json(task.status)},
                                  {"task_id", json::Value(task.task_id)},
                                  {"title", json::Value(task.title)},
                                  {"untrusted", json::Value(true)},
                                  {"why", json::Value(std::move(why))}});
}

json::Value Team::recent(std::uint64_t limit) const {
  // The minimum is taken in 64 bits before narrowing, so a huge limit cannot wrap to a small one.
  // With 10 messages kept and a limit of 2, indexes 8 and 9 are listed; a limit of 0 lists none.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, messages_.size()));
  json::Array list;
  for (std::size_t i = messages_.size() - count; i < messages_.size(); ++i) {
    const Posted& posted = messages_[i];
    list.push_back(json::Object{{"content", json::Value(quoted(posted.content))},
                                {"sender", json::Value(posted.sender_name)},
                                {"time_ms", posted.timestamp ? json::Value(*posted.timestamp) : json::Value()}});
  }
  return json::Object{{"messages", json::Value(std::move(list))}, {"untrusted", json::Value(true)}};
}

// Gives one entry for each other agent, its role if it has one and its name otherwise. Two agents
// with the same role give that role twice.
std::vector<std::string> Team::everyone() const {
  std::vector<std::string> names;
  for (const auto& agent : agents_) {
    if (agent.is_human || agent.user_id == own_id_) continue;
    names.push_back(agent.role ? *agent.role : agent.name);
  }
  return names;
}

std::vector<msg::ProgressTask> Team::progress() const {
  // Runs after every message of the thread over every task ever seen, so the keys are views
  // into the tasks and only the entries kept are built.
  struct Entry {
    int rank;
    std::string_view title;
    std::string_view id;
    const msg::Task* task;
  };
  // Must be a deque: adding at its end leaves existing strings in place, while a growing vector
  // would move them and break the views held in entries.
  std::deque<std::string> cleaned;  // titles that held control characters, without them
  std::vector<Entry> entries;
  entries.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) {
    if (task.status == TaskStatus::Done) continue;
    std::string_view title = unicode::cut(task.title, 200);
    // Cleans the full title rather than the cut one, so control characters do not use up the 200
    // characters.
    if (unicode::has_control(title)) title = cleaned.emplace_back(visible_prefix(task.title, 200));
    // Checked after cleaning, so a title made up of nothing but control characters is dropped as
    // well.
    if (unicode::is_blank(title)) continue;
    entries.push_back(Entry{rank(task.status), title, unicode::cut(task.task_id, 128), &task});
  }
  // Orders by rank, then title, then the shortened id, so the list does not depend on the order in
  // which updates arrived.
  const auto before = [](const Entry& a, const Entry& b) {
    return std::tie(a.rank, a.title, a.id) < std::tie(b.rank, b.title, b.id);
  };
  // Bounds the partial sort, which needs its middle position to lie within the entries.
  const std::size_t kept = std::min(entries.size(), kProgressEntries);
  // Only the first entries are kept, so a partial sort suffices; entries tie only when their ids
  // share the first 128 characters and their titles are equal.
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end(), before);
  std::vector<msg::ProgressTask> list;
  list.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const msg::Task& task = *entries[i].task;
    // Done tasks were filtered out above, so whatever is neither blocked nor in progress is open.
    msg::ProgressState state = msg::ProgressState::Open;
    if (task.status == TaskStatus::Blocked) state = msg::ProgressState::Blocked;
    if (task.status == TaskStatus::InProgress) state = msg::ProgressState::InProgress;
    // The views are copied into strings here because cleaned ends with this call.
    list.push_back(msg::ProgressTask{std::string(entries[i].id), std::string(entries[i].title),
                                     std::string(unicode::cut(task.owner_role, 64)), state,
                                     task.status == TaskStatus::Blocked});
  }
  return list;
}

// Hands out a copy, so later updates to the stored task do not reach the caller.
std::optional<msg::Task> Team::find_task(std::string_view task_id) const {
  const auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return std::nullopt;
  return found->second;
}

// The swap leaves the stored list empty, so each queued task is handed over once.
std::vector<msg::Task> Team::take_needs_agent() {
  std::vector<msg::Task> out;
  out.swap(needs_agent_);
  return out;
}

}  // namespace client::team_tools
