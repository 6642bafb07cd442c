/*
 * Feeds a Team the thread messages it would receive, then checks what it returns at once and what
 * its query methods say afterwards. Small builders fill in messages with fixed defaults, so a test
 * spells out just the fields it is about. State builds up inside a Team, so the order of calls
 * matters: a Welcome sets the own id before the roster is read, and `sent` must record a
 * conversation or task before `observe` can report answers or outcomes for it. The remaining
 * checks pin limits, sort orders and exact wording.
 */
#include "client/team_view.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "common/json.h"

namespace {

namespace msg = common::message;
namespace json = common::json;
using client::team_tools::quoted;
using client::team_tools::Team;
using client::team_tools::TeamUpdate;
using msg::MessageOrigin;
using msg::TaskStatus;

// `created` becomes the time of the single history entry, because a task's age is taken from its
// history and not from a field of its own. A test that needs a task of unknown age clears the
// history afterwards.
msg::Task task(std::string id, TaskStatus status, std::uint64_t created = 1, std::string title = "Write it") {
  msg::Task t;
  t.task_id = std::move(id);
  t.title = std::move(title);
  t.description = "d";
  t.owner_role = "tester";
  t.status = status;
  t.history.push_back(msg::TaskHistory{created, TaskStatus::Open, "tester", "created"});
  return t;
}

// Leaves `recipient_id` unset, which makes this a channel message; a test sets it to get a direct
// one. The sender name is built from `m.user_id` because the parameter `user` has already been
// moved from.
msg::Message said(std::string user, std::string conversation, std::string content = "done") {
  msg::Message m;
  m.user_id = std::move(user);
  m.sender_name = "name-" + m.user_id;
  m.conversation_id = std::move(conversation);
  m.content = std::move(content);
  m.timestamp = 5;
  return m;
}

msg::AgentInfo agent(std::string id, std::string name, std::optional<std::string> role, bool human = false) {
  msg::AgentInfo a;
  a.user_id = std::move(id);
  a.name = std::move(name);
  a.role = std::move(role);
  a.is_human = human;
  return a;
}

// Taking a ServerMessage by value lets a test pass a Welcome, a Message or a TaskUpdated as it is;
// the conversion happens at the call.
std::vector<TeamUpdate> observe(Team& team, msg::ServerMessage message) { return team.observe(message); }

// With 6,000 characters taking 12,000 bytes, a limit counted in bytes would cut far too early and
// fail the test.
std::string scalars(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "é";  // two bytes, one character
  return out;
}

TEST(Quoted, CutsAtSixThousandCharactersAndSaysSo) {
  struct Case {
    std::size_t length;
    bool cut;
  } cases[] = {{0, false}, {6000, false}, {6001, true}, {9000, true}};
  for (const auto& c : cases) {
    const std::string text = scalars(c.length);
    const std::string out = client::team_tools::quoted(text);
    if (c.cut) {
      // The note comes on top of the limit: 6,000 characters kept plus 49 for the note. Inputs of
      // 6,001 and 9,000 characters therefore give the same output.
      EXPECT_EQ(out, scalars(6000) + "\n[truncated; team_list_tasks has the full result]") << c.length;
    } else {
      EXPECT_EQ(out, text) << c.length;
    }
  }
  EXPECT_EQ(client::team_tools::kTruncationNote.size(), 49u);
}

TEST(TeamView, RosterNoteIsItsFixed795Bytes) {
  EXPECT_EQ(client::team_tools::kRosterNote.size(), 795u);
  Team team;
  // The own id has to be known for the roster to leave out "me"; otherwise "comp" would appear
  // among the connected.
  observe(team, msg::Welcome{"me", 2, {}});
  observe(team, msg::AgentList{"team",
                               {agent("me", "comp", std::nullopt), agent("a", "Tess", "Tester"),
                                agent("h", "Owner", std::nullopt, true)}});
  msg::SavedAgent saved{"tess", "tester", "claude", {}, true};
  msg::SavedAgent idle{"Wren", "writer", "codex", {}, false};
  const json::Value view = team.roster(std::vector<msg::SavedAgent>{saved, idle});
  // Entries keep the order of the AgentList, and a participant without a role is written with a
  // null role instead of losing the key.
  EXPECT_EQ(
      json::write_canonical(*view.find("connected")),
      R"([{"kind":"agent","name":"Tess","role":"Tester","state":"Ready"},)"
      R"({"kind":"human","name":"Owner","role":null,"state":"Ready"}])");
  const auto& list = view.find("saved_agents")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].find("running")->as_bool());  // name and role ignoring ASCII case
  EXPECT_FALSE(list[1].find("running")->as_bool());
  // A missing list and an empty one stay distinguishable: null here, an empty array on the next
  // line.
  EXPECT_TRUE(team.roster(std::nullopt).find("saved_agents")->is_null());
  EXPECT_TRUE(team.roster(std::vector<msg::SavedAgent>{}).find("saved_agents")->as_array().empty());
  // Another Welcome replaces the own id: the roster then leaves out that participant.
  observe(team, msg::Welcome{"a", 2, {}});
  // No new AgentList was sent, so the own id is applied when the roster is read. With "a" left
  // out, "comp" and "Owner" remain. `everyone` also drops the person, and gives "comp" by name
  // since it has no role.
  EXPECT_EQ(team.roster(std::nullopt).find("connected")->as_array().size(), 2u);
  EXPECT_EQ(team.everyone(), std::vector<std::string>{"comp"});
}

TEST(TeamView, AnswersComeOnlyFromAgentsInTheCompanionsConversations) {
  Team team;
  observe(team, msg::Welcome{"me", 2, {}});
  observe(team, msg::AgentList{"team", {agent("a", "Tess", "tester"), agent("h", "Owner", std::nullopt, true)}});
  // The two origins differ on purpose. The answers below are expected to carry Phone, so the
  // origin passed to `sent` counts and not the one inside the message.
  team.sent(msg::SendMessage{"team", std::nullopt, "conv", "@tester go", MessageOrigin::Desktop}, MessageOrigin::Phone);
  msg::Message direct = said("a", "conv");
  direct.recipient_id = "me";
  struct Case {
    const char* what;
    msg::Message message;
    bool answers;
    bool kept;
  } cases[] = {
      {"agent in the conversation", said("a", "conv"), true, true},
      {"again in the same conversation", said("a", "conv"), true, true},
      {"sender missing from the roster", said("stranger", "conv"), true, true},
      {"a person", said("h", "conv"), false, true},
      {"the link itself", said("me", "conv"), false, true},
      {"a direct message", direct, false, false},
      {"another conversation", said("a", "other"), false, true},
  };
  // All cases share one Team, which is how the second shows that a conversation stays open after
  // its first answer.
  for (const auto& c : cases) {
    // Kept messages pile up from case to case, so the check compares growth and not a fixed size.
    const std::size_t before = team.messages().size();
    auto updates = observe(team, c.message);
    EXPECT_EQ(updates.size(), c.answers ? 1u : 0u) << c.what;
    EXPECT_EQ(team.messages().size(), before + (c.kept ? 1 : 0)) << c.what;
    if (c.answers && !updates.empty()) {
      EXPECT_EQ(updates[0], (TeamUpdate{TeamUpdate::Answer{c.message.sender_name, "done", MessageOrigin::Phone}}));
    }
  }
  // History fills the thread but yields no updates.
  auto history = observe(team, msg::History{"team", {msg::ServerMessage(said("a", "conv"))}});
  // The same message received live gave an update in the first case above.
  EXPECT_TRUE(history.empty());
}

TEST(TeamView, KeepsTheLast200ChannelMessages) {
  Team team;
  for (int i = 0; i < 250; ++i) observe(team, said("a", "c", std::to_string(i)));
  ASSERT_EQ(team.messages().size(), 200u);
  // Messages 0 to 49 were dropped from the front when 50 more than the limit had arrived.
  EXPECT_EQ(team.messages().front().content, "50");
  // A limit above the number kept is no error; it gives all 200.
  const json::Value recent = team.recent(1000);
  EXPECT_EQ(recent.find("messages")->as_array().size(), 200u);
  EXPECT_TRUE(recent.find("untrusted")->as_bool());
  EXPECT_EQ(json::write_canonical(team.recent(1)),
            R"({"messages":[{"content":"249","sender":"name-a","time_ms":5}],"untrusted":true})");
  EXPECT_TRUE(team.recent(0).find("messages")->as_array().empty());
}

TEST(TeamView, TaskListShowsTheFiftyNewestOldestFirst) {
  Team team;
  msg::TaskList list{"team", {}};
  // Creation times run against the numbering: t0 gets 151 and is the newest, t50 gets 101 and is
  // the oldest. A list left in id order or in arrival order would fail the checks below.
  for (int i = 0; i < 51; ++i) list.tasks.push_back(task(fmt::format("t{}", i), TaskStatus::Open, 100 + 51 - i));
  msg::Task no_history = task("zz", TaskStatus::Open);
  no_history.history.clear();
  observe(team, list);
  json::Value view = team.task_list();
  EXPECT_EQ(view.find("older_tasks_not_shown")->as_uint(), 1u);
  const auto& shown = view.find("tasks")->as_array();
  ASSERT_EQ(shown.size(), 50u);
  EXPECT_EQ(shown.front().find("task_id")->as_string(), "t49");  // t50 is the oldest: left out
  EXPECT_EQ(shown.back().find("task_id")->as_string(), "t0");
  // A task without history sorts as the oldest.
  observe(team, msg::TaskUpdated{"team", no_history, std::nullopt});
  view = team.task_list();
  // There are now 52 tasks for 50 places. "zz" joins t50 among those left out, so the first task
  // shown is still t49.
  EXPECT_EQ(view.find("older_tasks_not_shown")->as_uint(), 2u);
  EXPECT_EQ(view.find("tasks")->as_array().front().find("task_id")->as_string(), "t49");
}

TEST(TeamView, OutcomesOfAssignedTasks) {
  struct Case {
    const char* what;
    std::vector<TaskStatus> statuses;
    std::size_t outcomes;
  } cases[] = {
      {"blocked then done", {TaskStatus::Blocked, TaskStatus::Done}, 1},
      {"blocked, reopened, done", {TaskStatus::Blocked, TaskStatus::Open, TaskStatus::Done}, 2},
      {"done repeated", {TaskStatus::Done, TaskStatus::Done}, 1},
      {"in progress, then done", {TaskStatus::InProgress, TaskStatus::Done}, 1},
  };
  // A reported outcome silences later ones until the task is open again. Blocked then Done gives
  // 1, since the report of Blocked still stands; with Open in between, the mark is cleared and
  // Done is reported too, giving 2. Each case needs a fresh Team so that no mark carries over.
  for (const auto& c : cases) {
    Team team;
    team.sent(msg::CreateTask{"team", "t1", "Write it", "d", "tester"}, MessageOrigin::Scheduled);
    std::size_t outcomes = 0;
    for (auto status : c.statuses) {
      for (const auto& update : observe(team, msg::TaskUpdated{"team", task("t1", status), std::nullopt})) {
        ++outcomes;
        EXPECT_EQ(update.origin(), MessageOrigin::Scheduled) << c.what;
      }
    }
    EXPECT_EQ(outcomes, c.outcomes) << c.what;
  }
  // A task list that repeats a reported outcome yields nothing; one nobody assigned, nothing.
  Team team;
  // A retry counts as an assignment just as a creation does, even for a task this Team has not yet
  // seen.
  team.sent(msg::RetryTask{"team", "t1"}, MessageOrigin::Desktop);
  // Both tasks are done, but t2 was never assigned by the companion, so t1 alone is reported.
  EXPECT_EQ(observe(team, msg::TaskList{"team", {task("t1", TaskStatus::Done), task("t2", TaskStatus::Done)}}).size(),
            1u);
  EXPECT_TRUE(observe(team, msg::TaskList{"team", {task("t1", TaskStatus::Done)}}).empty());
  // An edit is not an assignment.
  team.sent(msg::EditTask{"team", "t3", "x", "y"}, MessageOrigin::Desktop);
  EXPECT_TRUE(observe(team, msg::TaskUpdated{"team", task("t3", TaskStatus::Done), std::nullopt}).empty());
}

TEST(TeamView, NeedsAgentTasksAreQueuedOncePerHandoffOrRole) {
  Team team;
  msg::Task waiting = task("t1", TaskStatus::Open);
  waiting.waiting = msg::TaskWait::Role;
  // Repeated updates with the same role and history queue the task once.
  for (int i = 0; i < 3; ++i) observe(team, msg::TaskUpdated{"team", waiting, std::nullopt});
  EXPECT_EQ(team.take_needs_agent().size(), 1u);
  // A longer history marks a new handoff, so the task is queued again although its id and role are
  // unchanged.
  waiting.history.push_back(msg::TaskHistory{9, TaskStatus::Open, "tester", "handed on"});
  observe(team, msg::TaskUpdated{"team", waiting, std::nullopt});
  EXPECT_EQ(team.take_needs_agent().size(), 1u);
  // This time the history stays as it was and the new role alone queues the task.
  waiting.owner_role = "writer";
  observe(team, msg::TaskUpdated{"team", waiting, std::nullopt});
  EXPECT_EQ(team.take_needs_agent().size(), 1u);
  waiting.waiting = msg::TaskWait::Worker;
  observe(team, msg::TaskUpdated{"team", waiting, std::nullopt});
  // Waiting for a busy worker needs no new agent. The empty result also shows that the earlier
  // calls emptied the queue.
  EXPECT_TRUE(team.take_needs_agent().empty());
}

TEST(TeamView, ProgressOrderAndCut) {
  Team team;
  msg::TaskList list{"team", {}};
  // Gives 5 blocked tasks, 28 in progress and 27 open. Titles count down while ids count up, so
  // t100 is "title 159" and t104 is "title 155"; sorting by id would give the reverse order.
  for (int i = 0; i < 60; ++i) {
    const TaskStatus status = i < 5 ? TaskStatus::Blocked : (i % 2 ? TaskStatus::InProgress : TaskStatus::Open);
    list.tasks.push_back(task(fmt::format("t{}", 100 + i), status, 1, fmt::format("title {}", 100 + (59 - i))));
  }
  list.tasks.push_back(task("done", TaskStatus::Done));
  // Nothing printable is left of this title, so the task is expected to be missing from the list.
  list.tasks.push_back(task("blank", TaskStatus::Blocked, 1, " \x01\t\x7f "));
  list.tasks.push_back(task("lines", TaskStatus::Blocked, 1, "two\nlines"));
  observe(team, list);
  const auto progress = team.progress();
  // 61 entries qualify: the 60 numbered tasks and "lines". The 6 blocked and 28 in progress leave
  // room for 16 of the 27 open ones.
  ASSERT_EQ(progress.size(), 50u);
  // Blocked first (the line-broken title among them, shown as one line), sorted by title.
  std::vector<std::string> first;
  for (int i = 0; i < 6; ++i) first.push_back(progress[i].title);
  // The line break is removed without a space in its place, and "twolines" follows the others
  // because "w" sorts after "i".
  EXPECT_EQ(first,
            (std::vector<std::string>{"title 155", "title 156", "title 157", "title 158", "title 159", "twolines"}));
  EXPECT_TRUE(progress[0].waiting_for_owner);
  EXPECT_EQ(progress[6].state, msg::ProgressState::InProgress);
  EXPECT_FALSE(progress[6].waiting_for_owner);
  // Being blocked, "blank" would stand among the first entries, so the cut at 50 cannot be what
  // hides it.
  for (const auto& entry : progress) EXPECT_NE(entry.id, "blank");
  // The written form keeps the record's key order.
  EXPECT_EQ(
      msg::write(msg::ClientEvent(msg::TeamProgressEvent{{progress[0]}})),
      R"({"type":"TeamProgress","tasks":[{"id":"t104","title":"title 155","role":"tester","state":"blocked",)"
      R"("waitingForOwner":true}]})");
}

TEST(TeamView, TaskDetailSaysWhyTheTaskWaits) {
  Team team;
  // Tess is the one agent present, so a claim by "a" can be shown by name while a claim by "gone"
  // cannot.
  observe(team, msg::AgentList{"team", {agent("a", "Tess", "tester")}});
  const auto with = [](TaskStatus status, std::optional<msg::TaskWait> wait, std::optional<std::string> claimed,
                       std::optional<std::string> reason) {
    msg::Task t = task("t", status);
    t.waiting = wait;
    t.claimed_by = std::move(claimed);
    t.blocked_reason = std::move(reason);
    return t;
  };
  // The first case keeps a wait reason on a finished task: the status decides before the wait
  // reason is looked at.
  struct Case {
    msg::Task task;
    std::string why;
  } cases[] = {
      {with(TaskStatus::Done, msg::TaskWait::Role, {}, {}), "Done."},
      {with(TaskStatus::Blocked, {}, {}, {}),
       "Blocked: no reason given. Once the cause is dealt with, team_retry_task reopens it."},
      {with(TaskStatus::Blocked, {}, {}, "no key"),
       "Blocked: no key. Once the cause is dealt with, team_retry_task reopens it."},
      {with(TaskStatus::InProgress, {}, "a", {}), "In progress with Tess."},
      {with(TaskStatus::InProgress, {}, "gone", {}), "In progress with an agent that left."},
      {with(TaskStatus::InProgress, {}, {}, {}), "In progress with an agent."},
      {with(TaskStatus::Open, {}, {}, {}), "Waiting for an agent with the role tester to pick it up."},
      {with(TaskStatus::Open, msg::TaskWait::Role, {}, {}),
       "Nobody in the team holds the role tester. The desktop app starts that role's saved agent, or blocks the task "
       "and says why."},
      {with(TaskStatus::Open, msg::TaskWait::Human, {}, {}),
       "Only people hold the role tester; the task waits for them."},
      {with(TaskStatus::Open, msg::TaskWait::Worker, {}, {}),
       "The agents with the role tester are busy, paused or out of replies; the task waits for one of them."},
      {with(TaskStatus::Open, msg::TaskWait::Budget, {}, {}),
       "The task was handed on too often. team_retry_task reopens it."},
  };
  for (const auto& c : cases) {
    // Every case reuses the id "t", so each update must replace the stored task completely.
    observe(team, msg::TaskUpdated{"team", c.task, std::nullopt});
    const auto detail = team.task_detail("t");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->find("why")->as_string(), c.why);
    EXPECT_TRUE(detail->find("untrusted")->as_bool());
  }
  // Ids match exactly; neither letter case nor a leading space is forgiven.
  EXPECT_FALSE(team.task_detail("T"));
  EXPECT_FALSE(team.task_detail(" t"));
  // The last ten history entries, oldest first; a long result is quoted.
  msg::Task busy = task("h", TaskStatus::Done);
  // Together with the entry made by `task` there are 15. The last ten are the notes "4" to "13",
  // which is why the front is "4".
  for (int i = 0; i < 14; ++i)
    busy.history.push_back(msg::TaskHistory{std::uint64_t(i), TaskStatus::Open, "r", std::to_string(i)});
  busy.result = std::string(6001, 'x');
  observe(team, msg::TaskUpdated{"team", busy, std::nullopt});
  const auto detail = team.task_detail("h");
  const auto& history = detail->find("history")->as_array();
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front().find("note")->as_string(), "4");
  EXPECT_EQ(detail->find("result")->as_string(),
            std::string(6000, 'x') + std::string(client::team_tools::kTruncationNote));
}

}  // namespace
