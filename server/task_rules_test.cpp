/*
 * Exercises the task rules on small tasks built in memory, comparing the returned or changed task
 * with the expected one. Helper functions supply tasks, senders, files and roster members, and
 * each test then sets only the fields its rule reads. The fitting tests measure with the same
 * message writer as the rules themselves, so their boundary cases can sit exactly on, or one byte
 * below, a size that matters.
 */
#include "server/task_rules.h"

#include "server/app_state.h"

#include <gtest/gtest.h>

namespace {

using namespace server;
using common::message::AgentInfo;
using common::message::AgentState;
using common::message::Task;
using common::message::TaskAttachment;
using common::message::TaskStatus;
using common::message::TaskWait;
using Kind = TaskSender::Kind;

// Fields not set here keep their defaults, and the tests rely on those describing an open,
// unclaimed task without history, files or attempts.
Task open_task(std::string role = "qa") {
  Task task;
  task.task_id = "t1";
  task.title = "T";
  task.description = "D";
  task.owner_role = std::move(role);
  return task;
}

// Name and role are fixed because the ownership checks read only the kind and the user id.
TaskSender sender(std::string user, Kind kind) { return TaskSender{std::move(user), "Name", std::nullopt, kind}; }

TEST(TaskRules, OwnerAndUpdateChecks) {
  Task held = open_task();
  held.status = TaskStatus::InProgress;
  held.claimed_by = "user-a";
  const Task free = open_task();
  const auto ok = [](const std::expected<void, std::string>& r) { return r.has_value(); };

  EXPECT_TRUE(ok(check_task_owner(free, sender("h", Kind::human))));
  EXPECT_TRUE(ok(check_task_owner(held, sender("user-a", Kind::agent))));
  EXPECT_FALSE(ok(check_task_owner(held, sender("user-b", Kind::agent))));
  // Differs from the holder only in case, which pins that ids are compared exactly although roles
  // are not.
  EXPECT_FALSE(ok(check_task_owner(held, sender("user-A", Kind::agent))));
  // The companion's exception lives in `check_task_update` alone, so the plain ownership check
  // refuses it even on a free task.
  EXPECT_FALSE(ok(check_task_owner(free, sender("c", Kind::companion))));
  EXPECT_EQ(check_task_owner(free, sender("a", Kind::agent)).error(), kTaskUpdateRefusal);

  // The companion may block an open task nobody holds, and nothing else.
  EXPECT_TRUE(ok(check_task_update(free, sender("c", Kind::companion), TaskStatus::Blocked)));
  // This and the following refusals each break part of the exception: here the requested status,
  // then the task's state, the claim and the sender's kind.
  EXPECT_FALSE(ok(check_task_update(free, sender("c", Kind::companion), TaskStatus::Done)));
  EXPECT_FALSE(ok(check_task_update(held, sender("c", Kind::companion), TaskStatus::Blocked)));
  // Still open but claimed, so the claim condition is tested by itself; `held` fails on both
  // status and claim.
  Task claimed_open = free;
  claimed_open.claimed_by = "user-x";
  EXPECT_FALSE(ok(check_task_update(claimed_open, sender("c", Kind::companion), TaskStatus::Blocked)));
  EXPECT_FALSE(ok(check_task_update(free, sender("a", Kind::agent), TaskStatus::Blocked)));
  // The holder may set any status, Open included.
  EXPECT_TRUE(ok(check_task_update(held, sender("user-a", Kind::agent), TaskStatus::Open)));
}

TEST(TaskRules, HistoryShowsCurrentStatusAndRole) {
  Task task = open_task("dev");
  // Set before the call because the entry copies the status the task has at that moment.
  task.status = TaskStatus::Blocked;
  // The entry's time cannot be predicted, so it is bracketed between a reading taken before the
  // call and one taken after it.
  const auto before = server::timestamp();
  add_history(task, "Stuck");
  ASSERT_EQ(task.history.size(), 1u);
  EXPECT_EQ(task.history[0].status, TaskStatus::Blocked);
  EXPECT_EQ(task.history[0].owner_role, "dev");
  EXPECT_EQ(task.history[0].note, "Stuck");
  EXPECT_GE(task.history[0].timestamp, before);
  EXPECT_LE(task.history[0].timestamp, server::timestamp());
}

// The digest also names the file, so a single letter identifies an attachment; type and size stay
// constant unless a test changes them.
TaskAttachment file(std::string digest) { return TaskAttachment{digest + ".png", "image/png", 1, digest}; }

// Gives the digests in stored order, so the comparisons check position as well as membership.
std::vector<std::string> digests(const Task& task) {
  std::vector<std::string> out;
  for (const auto& a : task.attachments) out.push_back(a.sha256);
  return out;
}

TEST(TaskRules, AttachMergesByDigestAndKeepsFourNewest) {
  Task task = open_task();
  // Three files and then three more make six, so the two oldest, a and b, must go.
  attach(task, {file("a"), file("b"), file("c")});
  attach(task, {file("d"), file("e"), file("f")});
  EXPECT_EQ(digests(task), (std::vector<std::string>{"c", "d", "e", "f"}));

  Task two = open_task();
  attach(two, {file("a"), file("b")});
  // Same digest under another name: the new record must replace the old one entirely and move
  // behind b, not just keep the old place.
  TaskAttachment renamed = file("a");
  renamed.filename = "new.png";
  attach(two, {renamed});
  EXPECT_EQ(digests(two), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(two.attachments.back().filename, "new.png");

  Task same = open_task();
  // Two files with one digest in a single call. The differing byte size tells which of them
  // survived, and it must be the later one.
  TaskAttachment first = file("x"), second = file("x");
  second.byte_size = 2;
  attach(same, {first, second});
  ASSERT_EQ(same.attachments.size(), 1u);
  EXPECT_EQ(same.attachments[0].byte_size, 2u);

  // An empty list still trims a task read with too many files.
  Task many = open_task();
  // Assigned directly because `attach` itself would never leave five files behind.
  many.attachments = {file("1"), file("2"), file("3"), file("4"), file("5")};
  attach(many, {});
  EXPECT_EQ(digests(many), (std::vector<std::string>{"2", "3", "4", "5"}));
}

// `annotate_task` reads only the role, the human flag and the state; the name and id just make the
// entry complete.
AgentInfo member(std::string name, std::optional<std::string> role, bool human, AgentState state) {
  AgentInfo info;
  info.user_id = "user-" + name;
  info.name = name;
  info.role = std::move(role);
  info.is_human = human;
  info.state = state;
  return info;
}

TEST(TaskRules, WaitingReasonsFollowTheRoster) {
  // Each case pairs an attempt count and a roster with the expected wait. The task's role is "QA"
  // while rosters say "qa" or "Qa", so matching must ignore case, yet the text must repeat the
  // task's own spelling.
  struct Case {
    const char* label;
    std::uint64_t attempts;
    std::vector<AgentInfo> roster;
    std::optional<TaskWait> waiting;
    std::optional<std::string> reason;
  } cases[] = {
      {"nobody", 0, {}, TaskWait::Role, "Waiting for role: QA"},
      {"role-less agent", 0, {member("a", std::nullopt, false, AgentState::Ready)}, TaskWait::Role,
       "Waiting for role: QA"},
      {"busy agent", 0, {member("a", "qa", false, AgentState::Thinking)}, TaskWait::Worker,
       "Waiting for an available QA worker"},
      {"ready agent", 0, {member("a", "qa", false, AgentState::Ready)}, std::nullopt, std::nullopt},
      {"exhausted agent", 0, {member("a", "Qa", false, AgentState::Exhausted)}, std::nullopt, std::nullopt},
      {"people only", 0, {member("h", "qa", true, AgentState::Ready)}, TaskWait::Human, "Awaiting human role: QA"},
      {"person and busy agent", 0,
       {member("h", "qa", true, AgentState::Ready), member("a", "qa", false, AgentState::Paused)}, TaskWait::Worker,
       "Waiting for an available QA worker"},
      {"budget wins", 12, {member("a", "qa", false, AgentState::Ready)}, TaskWait::Budget,
       "Handoff budget reached. Review and Retry."},
      {"role with a space is another role", 0, {member("a", "qa ", false, AgentState::Ready)}, TaskWait::Role,
       "Waiting for role: QA"},
  };
  for (const auto& c : cases) {
    Task task = open_task("QA");
    task.attempts = c.attempts;
    // A leftover reason shows that the rule overwrites it when the task waits and clears it when
    // an agent is available; without it, a rule that never touched the field would pass the
    // available cases.
    task.blocked_reason = "stale";
    const Task shown = annotate_task(task, c.roster);
    EXPECT_EQ(shown.waiting, c.waiting) << c.label;
    EXPECT_EQ(shown.blocked_reason, c.reason) << c.label;
    EXPECT_EQ(shown.title, task.title);
  }

  Task blocked = open_task();
  blocked.status = TaskStatus::Blocked;
  blocked.blocked_reason = "Needs keys";
  blocked.waiting = TaskWait::Role;
  // For an open task an empty roster would give a Role wait, so the unset value shows that a
  // blocked task never reaches the roster check and keeps its own reason.
  const Task shown = annotate_task(blocked, {});
  EXPECT_EQ(shown.waiting, std::nullopt);
  EXPECT_EQ(shown.blocked_reason, "Needs keys");
}

TEST(TaskRules, OrderByFirstHistoryEntryStable) {
  std::vector<Task> tasks(4, open_task());
  tasks[0].task_id = "late";
  tasks[0].history = {{300, TaskStatus::Open, "qa", "Created"}};
  tasks[1].task_id = "early";
  // The second entry, at 900, is later than any other time here; sorting by the last entry would
  // put this task at the end instead of before the 300s.
  tasks[1].history = {{100, TaskStatus::Open, "qa", "Created"}, {900, TaskStatus::Done, "qa", "x"}};
  // Without history the key is 0, which puts this task ahead of the one at 100.
  tasks[2].task_id = "no history";
  tasks[3].task_id = "tie";
  // Shares the time 300 with "late" and comes after it in the input, so only a stable sort is sure
  // to keep that order.
  tasks[3].history = {{300, TaskStatus::Open, "qa", "Created"}};
  order_tasks(tasks);
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"no history", "early", "late", "tie"}));
}

TEST(TaskRules, RestartRequeueOnlyTouchesTasksInProgress) {
  Task running = open_task();
  running.status = TaskStatus::InProgress;
  running.claimed_by = "user-old-3";
  // Attempts and the partial result are set so the checks below can show that a requeue leaves
  // them alone.
  running.attempts = 2;
  running.result = "half";
  EXPECT_TRUE(requeue_after_restart(running));
  EXPECT_EQ(running.status, TaskStatus::Open);
  EXPECT_EQ(running.claimed_by, std::nullopt);
  EXPECT_EQ(running.attempts, 2u);
  EXPECT_EQ(running.result, "half");
  ASSERT_EQ(running.history.size(), 1u);
  EXPECT_EQ(running.history[0].note, "Worker disconnected; assignment requeued after restart.");
  EXPECT_EQ(running.history[0].status, TaskStatus::Open);

  for (TaskStatus status : {TaskStatus::Open, TaskStatus::Blocked, TaskStatus::Done}) {
    Task other = open_task();
    other.status = status;
    // A claim on each of these tasks would reveal a requeue that cleared claims without looking at
    // the status first.
    other.claimed_by = "user-x";
    const Task before = other;
    EXPECT_FALSE(requeue_after_restart(other));
    EXPECT_EQ(other, before);
  }
}

// A task with `entries` history entries of about 100 bytes each, noted "n0", "n1", ... oldest first.
Task task_with_history(std::string id, TaskStatus status, std::size_t entries) {
  Task task = open_task();
  task.task_id = std::move(id);
  task.status = status;
  for (std::size_t i = 0; i < entries; ++i) {
    // Up to ten entries come out equally long, since stamps 1000 to 1009 and notes n0 to n9 have
    // the same number of digits. The exact size sums in the next test depend on this.
    task.history.push_back(common::message::TaskHistory{1000 + i, status, "qa", "n" + std::to_string(i) + std::string(90, '.')});
  }
  return task;
}

// A `TaskList` or `TaskUpdated` passed here is converted to a `ServerMessage`, so the size covers
// the whole frame and not just its contents.
std::size_t written(const common::message::ServerMessage& message) { return common::message::write(message).size(); }

TEST(TaskFitting, ATaskTooLongForItsRoomKeepsItsNewestHistory) {
  const Task whole = task_with_history("t1", TaskStatus::Open, 10);
  const std::size_t size = common::message::write(whole).size();
  std::string last_entry;
  common::message::append(last_entry, whole.history.back());
  const std::size_t without_history = size - 10 * last_entry.size() - 9;  // ten entries, nine commas
  struct Case {
    std::size_t room;
    std::size_t kept;
  };
  // The rooms sit on the edges: an exact fit keeps all ten entries, one byte less costs one. A
  // lone entry needs no comma, so `without_history` plus one entry keeps exactly one, and a byte
  // less keeps none.
  for (const auto& c : {Case{size + 50, 10}, Case{size, 10}, Case{size - 1, 9}, Case{without_history + last_entry.size(), 1},
                        Case{without_history + last_entry.size() - 1, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.room);
    const Task fitted = fitted_task(whole, c.room);
    ASSERT_EQ(fitted.history.size(), c.kept);
    // Once the history is gone nothing more can be cut, so with room 0 the task is still longer
    // than its room and the length is not checked.
    if (c.kept > 0) {
      EXPECT_LE(common::message::write(fitted).size(), c.room);
    }
    // The survivors must be the tail of the original: with nine kept, the first one is original
    // entry 1.
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(fitted.history[i], whole.history[10 - c.kept + i]);
    // Nothing else of the task changes.
    Task rest = fitted;
    // Putting the full history back lets one comparison cover all the other fields.
    rest.history = whole.history;
    EXPECT_EQ(rest, whole);
  }
}

TEST(TaskFitting, ATaskListTooLongLeavesOutFinishedTasksFirstThenTheOldest) {
  // t1..t6, oldest first; t2, t4 and t5 are done. All the same size.
  std::vector<Task> tasks;
  for (int i = 1; i <= 6; ++i) {
    const bool done = i == 2 || i == 4 || i == 5;
    tasks.push_back(task_with_history("t" + std::to_string(i), done ? TaskStatus::Done : TaskStatus::Open, 3));
  }
  const std::size_t one = common::message::write(tasks[0]).size();
  const std::size_t empty = written(common::message::TaskList{"general", {}});
  // Counts one comma between neighbours, so `count` must be at least 1 or the unsigned subtraction
  // would wrap.
  const auto frame_of = [&](std::size_t count) { return empty + count * one + (count - 1); };
  struct Case {
    std::size_t limit;
    std::vector<std::string> kept;
  };
  // Missing the limit by one byte costs a whole task, because each task fits the frame alone and
  // so keeps its history. With room for four, dropping t2 and t4 is enough and t5 stays although
  // it is done.
  const Case cases[] = {
      {frame_of(6), {"t1", "t2", "t3", "t4", "t5", "t6"}},
      {frame_of(6) - 1, {"t1", "t3", "t4", "t5", "t6"}},  // the oldest finished one goes first
      {frame_of(4), {"t1", "t3", "t5", "t6"}},
      {frame_of(3), {"t1", "t3", "t6"}},  // every finished one is gone
      {frame_of(2), {"t3", "t6"}},        // then the oldest of the rest
      {frame_of(1), {"t6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto fitted = fitted_task_list("general", tasks, c.limit);
    EXPECT_EQ(fitted.channel_id, "general");
    std::vector<std::string> ids;
    for (const auto& task : fitted.tasks) ids.push_back(task.task_id);
    EXPECT_EQ(ids, c.kept);
    EXPECT_LE(written(fitted), c.limit);
    for (const auto& task : fitted.tasks) EXPECT_EQ(task.history.size(), 3u);  // whole tasks fit
  }
  // A single task too long for the whole frame keeps its newest history instead.
  std::vector<Task> alone = {task_with_history("big", TaskStatus::Open, 50)};
  // This limit was measured for a task with three entries, so one with fifty has to lose history.
  // It must be shortened to fit, not left out of the list.
  const auto fitted = fitted_task_list("general", alone, frame_of(1));
  ASSERT_EQ(fitted.tasks.size(), 1u);
  EXPECT_EQ(fitted.tasks[0].history.back(), alone[0].history.back());
  EXPECT_LT(fitted.tasks[0].history.size(), 50u);
  EXPECT_LE(written(fitted), frame_of(1));
}

TEST(TaskFitting, ATaskUpdateFitsWithItsNote) {
  const Task whole = task_with_history("t1", TaskStatus::InProgress, 40);
  // A long note takes a real share of the frame, so a fit that ignored it would exceed the limits
  // below.
  const std::string note(500, 'n');
  // This limit is far above what forty entries need, so nothing is cut. The result also supplies
  // the full frame size, and one byte less than that is the mildest limit tried.
  const auto full = fitted_task_update("general", whole, note, 1u << 20);
  EXPECT_EQ(full.task, whole);
  for (const std::size_t limit : {std::size_t{2000}, std::size_t{3000}, written(full) - 1}) {
    SCOPED_TRACE(limit);
    const auto fitted = fitted_task_update("general", whole, note, limit);
    EXPECT_EQ(fitted.note, note);
    EXPECT_EQ(fitted.channel_id, "general");
    EXPECT_LE(written(fitted), limit);
    // Stops the test here on an empty history, since the next check calls `back()` on it.
    ASSERT_FALSE(fitted.task.history.empty());
    EXPECT_EQ(fitted.task.history.back(), whole.history.back());
    // One more entry would not have fitted.
    auto one_more = fitted;
    // Puts back the newest entry that was dropped: with 30 of 40 kept, that is original entry 9.
    // The frame must then be too long, which proves that no more history was cut than needed.
    one_more.task.history.insert(one_more.task.history.begin(), whole.history[40 - fitted.task.history.size() - 1]);
    EXPECT_GT(written(one_more), limit);
  }
}

}  // namespace
