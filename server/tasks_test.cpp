/*
 * Exercises the task commands on a plain map of channels to tasks, without a store, lock or
 * workspace. Most tests plan a command, pass it to `apply` and compare either the refusal sentence
 * or the resulting task fields. The fixture starts each of its tests with one open task, "t1" in
 * "general", owned by role "qa". Some tests write to that task directly to reach a state quickly.
 * The refusal sentences are compared in full, so rewording one in the code means changing it here
 * too.
 */
#include "server/tasks.h"

#include "common/digest.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace server;
using namespace server::tasks;
using common::message::Task;
using common::message::TaskAttachment;
using common::message::TaskStatus;
using Kind = TaskSender::Kind;
using TaskMaps = std::map<std::string, std::map<std::string, Task>>;

// The senders differ in kind and role, the two things the early checks look at. This one has no
// role, unlike the next human, because `plan_claim` answers the two differently.
const TaskSender human{"user-h", "Hana", std::nullopt, Kind::human};
const TaskSender human_with_role{"user-r", "Rui", "qa", Kind::human};
// The role is in capitals while the tasks say "qa", so a successful claim shows that roles match
// regardless of case.
const TaskSender agent_qa{"user-a", "Ada", "QA", Kind::agent};
const TaskSender agent_dev{"user-d", "Dev", "dev", Kind::agent};
const TaskSender agent_no_role{"user-n", "Nil", std::nullopt, Kind::agent};
const TaskSender companion{"user-c", "Cora", std::nullopt, Kind::companion};

// The plans do not read the first field; `apply` is given the channel separately. That is why a
// message saying "general" can be applied to another channel further down.
common::message::CreateTask create_message(std::string id = "t1", std::string role = "qa") {
  return {"general", std::move(id), "Title", "Describe", std::move(role)};
}

// Sees only the early checks, since nothing is applied. An empty string means the plan was
// accepted.
std::string error_of(const std::expected<Command, std::string>& plan) { return plan ? "" : plan.error(); }

// Plans and applies one command; gives the refusal text or "".
template <class Plan>
std::string run(TaskMaps& tasks, const Plan& plan) {
  // Early refusals and those made by the change come back in the same form, so a caller cannot
  // tell from the result which stage refused.
  if (!plan) return plan.error();
  auto applied = apply(tasks, "general", *plan);
  return applied ? "" : applied.error();
}

// Serves the plans that return a bare `Command`, which has no error to test. Overload resolution
// prefers this non-template function over the template when both match equally.
std::string run(TaskMaps& tasks, const Command& command) {
  auto applied = apply(tasks, "general", command);
  return applied ? "" : applied.error();
}

// Gives each test a fresh map holding one open task. The creation is asserted, so a broken
// `plan_create` shows up here rather than as odd failures later.
class TaskCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(run(tasks_, plan_create(human, create_message())), ""); }
  // Returns the live task, so tests can also set fields through it. `operator[]` inserts a default
  // task when "t1" is missing, so it cannot serve to test for absence.
  Task& task() { return tasks_["general"]["t1"]; }
  std::string claim(const TaskSender& who) { return run(tasks_, plan_claim(who, {"general", "t1"})); }
  TaskMaps tasks_;
};

TEST(TaskPlans, CreateChecksInOrder) {
  const std::string limits = "Task needs an ID, title, and description within the supported limits.";
  const std::string role = "Role must be a handle containing letters, numbers, '-' or '_'.";
  // Sender, role, ID and texts are all wrong here, and the sender's refusal wins. The next line
  // repeats the message with a permitted sender, and then the role is reported before the limits.
  EXPECT_EQ(error_of(plan_create(agent_qa, {"g", "", "", "", "bad role"})),
            "Tasks must be created by a human participant or the companion.");
  EXPECT_EQ(error_of(plan_create(human, {"g", "", "", "", "bad role"})), role);
  EXPECT_EQ(error_of(plan_create(human, {"g", "t", "T", "D", std::string(65, 'r')})), role);
  // Takes the longest accepted ID, 128 bytes, and the longest accepted role, 64 characters,
  // together. The lines around it go one over each: 65 for the role and 129 for the ID.
  EXPECT_EQ(error_of(plan_create(human, {"g", std::string(128, 'i'), "T", "D", std::string(64, 'r')})), "");
  EXPECT_EQ(error_of(plan_create(companion, {"g", std::string(129, 'i'), "T", "D", "qa"})), limits);
  EXPECT_EQ(error_of(plan_create(human, {"g", "", "T", "D", "qa"})), limits);
  // Text made only of whitespace counts as blank, although its size is above zero.
  EXPECT_EQ(error_of(plan_create(human, {"g", "t", " \n ", "D", "qa"})), limits);
  EXPECT_EQ(error_of(plan_create(human, {"g", "t", "T", "\t", "qa"})), limits);
  // Both texts sit exactly on their limits, 512 and 131072 bytes, and pass; the next two lines add
  // a single byte to each in turn.
  EXPECT_EQ(error_of(plan_create(human, {"g", "t", std::string(512, 'x'), std::string(131072, 'd'), "qa"})), "");
  EXPECT_EQ(error_of(plan_create(human, {"g", "t", std::string(513, 'x'), "D", "qa"})), limits);
  EXPECT_EQ(error_of(plan_create(human, {"g", "t", "T", std::string(131073, 'd'), "qa"})), limits);

  // Padding around the ID and the title is accepted, because the checks reject blank text but do
  // not trim.
  const auto plan = plan_create(human, {"g", " t ", " Title ", "D", "qa"});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->created);
  EXPECT_EQ(plan->created->title, " Title ");  // kept as sent
  EXPECT_EQ(plan->created->status, TaskStatus::Open);
  ASSERT_EQ(plan->created->history.size(), 1u);
  EXPECT_EQ(plan->created->history[0].note, "Created");
  EXPECT_EQ(plan->note, "Created");
}

TEST_F(TaskCommands, CreateRefusesExistingIdOnlyInTheSameChannel) {
  // `SetUp` has already inserted "t1", so the plan itself succeeds and the refusal comes from
  // `apply`.
  EXPECT_EQ(run(tasks_, plan_create(human, create_message())), "Task ID already exists in this channel.");
  const auto plan = plan_create(human, create_message());
  ASSERT_TRUE(plan);
  // IDs are unique per channel only: the same ID goes into "other", which this call creates,
  // making two channels.
  EXPECT_TRUE(apply(tasks_, "other", *plan));
  EXPECT_EQ(tasks_.size(), 2u);
}

TEST_F(TaskCommands, ClaimRules) {
  EXPECT_EQ(claim(companion), "The companion assigns work to the team and cannot claim it.");
  EXPECT_EQ(claim(agent_no_role), "A task worker must have a role.");
  // Compare with the plain human below: having a role gets this sender past the role test and on
  // to the sentence for humans.
  EXPECT_EQ(claim(human_with_role), "Humans can update task status manually.");
  EXPECT_EQ(claim(human), "A task worker must have a role.");
  EXPECT_EQ(claim(agent_dev), "Task belongs to another role.");
  // Refused claims must not use up the pickup budget. The claims above stopped either in the plan
  // or in the change before its first write.
  EXPECT_EQ(task().attempts, 0u);

  ASSERT_EQ(claim(agent_qa), "");  // role QA matches a task for qa
  EXPECT_EQ(task().status, TaskStatus::InProgress);
  EXPECT_EQ(task().claimed_by, "user-a");
  EXPECT_EQ(task().attempts, 1u);
  EXPECT_EQ(task().history.back().note, "Picked up by Ada");
  // The entry carries the new status, which holds only if it is added after the status is set.
  EXPECT_EQ(task().history.back().status, TaskStatus::InProgress);
  // Even the current holder cannot claim again, so a repeated claim does not raise the attempts.
  EXPECT_EQ(claim(agent_qa), "Task already claimed or no longer open.");
  EXPECT_EQ(run(tasks_, plan_claim(agent_qa, {"general", "nope"})), "Task does not exist in this channel.");
}

TEST_F(TaskCommands, ClaimBudgetHandoffAndRetry) {
  // Sets the status back to Open, which drops the claim but keeps the attempts, so each round of
  // the loop costs one pickup.
  const auto release = [&] {
    return run(tasks_, plan_status_update(agent_qa, {"general", "t1", TaskStatus::Open, {}, {}, {}}, {}));
  };
  // Makes 12 claims with 11 releases between them. The last claim is kept, because the agent has
  // to hold the task for the handoff that follows.
  for (int i = 1; i <= 12; ++i) {
    ASSERT_EQ(claim(agent_qa), "") << i;
    if (i < 12) {
      ASSERT_EQ(release(), "");
    }
  }
  EXPECT_EQ(task().attempts, 12u);
  ASSERT_EQ(run(tasks_, plan_handoff(agent_qa, {"general", "t1", "review", std::nullopt, "draft", {}}, {})), "");
  // A handoff normally leaves the task Open; with 12 attempts against the budget it ends up
  // Blocked, while the new owner and the result are still stored.
  EXPECT_EQ(task().status, TaskStatus::Blocked);
  EXPECT_EQ(task().blocked_reason, "Handoff budget reached. Review the task and Retry.");
  EXPECT_EQ(task().owner_role, "review");
  EXPECT_EQ(task().claimed_by, std::nullopt);
  EXPECT_EQ(task().result, "draft");
  EXPECT_EQ(task().history.back().note, "Handed off");
  // The entry shows the new owner and the final Blocked status, so it was added after both were
  // settled.
  EXPECT_EQ(task().history.back().owner_role, "review");
  EXPECT_EQ(task().history.back().status, TaskStatus::Blocked);

  // Back to qa by a human; the budget still refuses the claim until a retry.
  ASSERT_EQ(run(tasks_, plan_handoff(human, {"general", "t1", "qa", "back", std::nullopt, {}}, {})), "");
  // The human's handoff found 12 attempts and blocked the task again. The claim therefore fails on
  // the status test, which runs before the budget test, and the sentence is not the one about the
  // budget.
  EXPECT_EQ(claim(agent_qa), "Task already claimed or no longer open.");  // still blocked by the budget
  ASSERT_EQ(run(tasks_, plan_retry(companion, {"general", "t1"})), "");
  EXPECT_EQ(task().status, TaskStatus::Open);
  EXPECT_EQ(task().attempts, 0u);
  EXPECT_EQ(task().blocked_reason, std::nullopt);
  // Retry clears the attempts and the reason but leaves the work delivered so far.
  EXPECT_EQ(task().result, "draft");
  EXPECT_EQ(claim(agent_qa), "");
}

TEST_F(TaskCommands, OpenTaskAtBudgetRefusesClaim) {
  // Set directly so that the task is Open and unclaimed at its limit. Only then does a claim pass
  // the status and role tests and reach the budget test.
  task().attempts = 12;
  EXPECT_EQ(claim(agent_qa), "Task reached its handoff budget. Review it and use Retry.");
  EXPECT_EQ(task().attempts, 12u);
  // Only the "Created" entry from `SetUp` is there, so the refused claim logged nothing.
  EXPECT_EQ(task().history.size(), 1u);
}

TEST_F(TaskCommands, EditAndRetryRefusedWhileClaimed) {
  // These three refusals come from the plan alone, before any task is looked up.
  EXPECT_EQ(error_of(plan_edit(agent_qa, {"general", "t1", "T", "D"})),
            "Only a human or the companion can edit the assignment.");
  EXPECT_EQ(error_of(plan_edit(human, {"general", "t1", "", "D"})), "Task needs a title and description.");
  EXPECT_EQ(error_of(plan_retry(agent_qa, {"general", "t1"})), "Only a human or the companion can retry an assignment.");
  ASSERT_EQ(claim(agent_qa), "");
  // A full copy, history included, so the comparison below catches a refused change that left
  // anything behind.
  const Task before = task();
  EXPECT_EQ(run(tasks_, plan_edit(human, {"general", "t1", "New", "New D"})),
            "Stop or finish the active worker before editing.");
  EXPECT_EQ(run(tasks_, plan_retry(human, {"general", "t1"})), "Task is already running.");
  EXPECT_EQ(task(), before);

  // Done ends the claim, which is what lets the edit and the retry below go through.
  ASSERT_EQ(run(tasks_, plan_status_update(agent_qa, {"general", "t1", TaskStatus::Done, {}, "ok", {}}, {})), "");
  ASSERT_EQ(run(tasks_, plan_edit(companion, {"general", "t1", "New", "New D"})), "");
  EXPECT_EQ(task().title, "New");
  // An edit touches the texts and the history only; reopening finished work takes the retry below.
  EXPECT_EQ(task().status, TaskStatus::Done);
  EXPECT_EQ(task().history.back().note, "Assignment edited");
  ASSERT_EQ(run(tasks_, plan_retry(human, {"general", "t1"})), "");
  EXPECT_EQ(task().status, TaskStatus::Open);
  EXPECT_EQ(task().result, "ok");
  EXPECT_EQ(task().history.back().note, "Retry requested");
}

TEST_F(TaskCommands, StatusUpdates) {
  ASSERT_EQ(claim(agent_qa), "");
  // Another agent and the companion cannot touch a held task.
  EXPECT_EQ(run(tasks_, plan_status_update(agent_dev, {"general", "t1", TaskStatus::Done, {}, {}, {}}, {})),
            kTaskUpdateRefusal);
  // The companion is turned away because an agent holds the task; at the end of this test it may
  // block one that nobody holds.
  EXPECT_EQ(run(tasks_, plan_status_update(companion, {"general", "t1", TaskStatus::Blocked, {}, {}, {}}, {})),
            kTaskUpdateRefusal);

  auto blocked = plan_status_update(agent_qa, {"general", "t1", TaskStatus::Blocked, "Need access", {}, {}}, {});
  // The note is on the command before it is applied, ready for the announcement.
  EXPECT_EQ(blocked.note, "Need access");
  ASSERT_TRUE(apply(tasks_, "general", blocked));
  EXPECT_EQ(task().blocked_reason, "Need access");
  EXPECT_EQ(task().history.back().note, "Need access");
  // Blocking also releases the worker, so a new pickup is needed once the task is reopened.
  EXPECT_EQ(task().claimed_by, std::nullopt);

  // Only people can act on it now; the result stays when none is given.
  task().result = "partial";
  auto done = plan_status_update(human, {"general", "t1", TaskStatus::Done, std::nullopt, std::nullopt, {}}, {});
  // No note was sent, so the announcement has none, yet the history entry further down gets the
  // default text.
  EXPECT_EQ(done.note, std::nullopt);
  ASSERT_TRUE(apply(tasks_, "general", done));
  EXPECT_EQ(task().blocked_reason, std::nullopt);
  EXPECT_EQ(task().result, "partial");
  EXPECT_EQ(task().history.back().note, "Status updated");

  // Keeping the claim: a worker reporting progress stays the holder.
  task().status = TaskStatus::Open;
  ASSERT_EQ(claim(agent_qa), "");
  ASSERT_TRUE(apply(tasks_, "general",
                    plan_status_update(agent_qa, {"general", "t1", TaskStatus::InProgress, "halfway", {}, {}}, {})));
  EXPECT_EQ(task().claimed_by, "user-a");
  // The note "halfway" goes to the history only; a note becomes the blocked reason just when the
  // status is Blocked.
  EXPECT_EQ(task().blocked_reason, std::nullopt);

  // The companion may block an open task nobody holds.
  ASSERT_EQ(run(tasks_, plan_create(human, create_message("t2"))), "");
  ASSERT_TRUE(apply(tasks_, "general",
                    plan_status_update(companion, {"general", "t2", TaskStatus::Blocked, "Waiting on legal", {}, {}},
                                       {})));
  EXPECT_EQ(tasks_["general"]["t2"].status, TaskStatus::Blocked);
}

TEST_F(TaskCommands, HandoffChecksRoleBeforeTheTask) {
  // The task "missing" does not exist, but the role is reported, because it is checked in the plan
  // before any lookup.
  EXPECT_EQ(error_of(plan_handoff(human, {"general", "missing", "bad role", {}, {}, {}}, {})),
            "Role must be a handle containing letters, numbers, '-' or '_'.");
  // Having the owner's role is not enough for an agent: the same handoff succeeds below once it
  // has claimed the task.
  EXPECT_EQ(run(tasks_, plan_handoff(agent_qa, {"general", "t1", "dev", {}, {}, {}}, {})), kTaskUpdateRefusal);
  ASSERT_EQ(claim(agent_qa), "");
  ASSERT_EQ(run(tasks_, plan_handoff(agent_qa, {"general", "t1", "dev", "your turn", {}, {}}, {})), "");
  EXPECT_EQ(task().status, TaskStatus::Open);
  EXPECT_EQ(task().owner_role, "dev");
  // The count survives the change of owner, so pickups by different roles draw on one budget.
  EXPECT_EQ(task().attempts, 1u);
  EXPECT_EQ(task().history.back().note, "your turn");
}

TEST_F(TaskCommands, RequeueOnlyWhileTheLeaverHoldsTheTask) {
  ASSERT_EQ(claim(agent_qa), "");
  // The same agent id reclaiming is fine; another holder keeps its claim.
  task().claimed_by = "user-other";
  const Task before = task();
  // `apply` answers a refusal with `restore`, so the comparison that follows also covers the
  // copying aside and putting back of the history.
  EXPECT_EQ(run(tasks_, plan_requeue("t1", "user-a")), kNotHeld);
  EXPECT_EQ(task(), before);

  task().claimed_by = "user-a";
  const auto plan = plan_requeue("t1", "user-a");
  EXPECT_EQ(plan.note, "Worker disconnected");
  ASSERT_TRUE(apply(tasks_, "general", plan));
  EXPECT_EQ(task().status, TaskStatus::Open);
  EXPECT_EQ(task().claimed_by, std::nullopt);
  // A disconnect does not refund the pickup: the one claim made above still counts.
  EXPECT_EQ(task().attempts, 1u);
  EXPECT_EQ(task().history.back().note, "Worker disconnected; assignment requeued.");

  // A blocked task still held by the leaver (status not looked at) is reopened too.
  task().status = TaskStatus::Blocked;
  task().claimed_by = "user-a";
  ASSERT_TRUE(apply(tasks_, "general", plan_requeue("t1", "user-a")));
  EXPECT_EQ(task().status, TaskStatus::Open);
}

TEST_F(TaskCommands, UndoRestoresChangedAndInsertedTasks) {
  const TaskMaps before = tasks_;
  auto claimed = apply(tasks_, "general", *plan_claim(agent_qa, {"general", "t1"}));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->task->status, TaskStatus::InProgress);
  // Undoing a change puts the old fields back and cuts the "Picked up by" entry, so the map
  // compares equal, history included.
  undo(tasks_, "general", "t1", *claimed);
  EXPECT_EQ(tasks_, before);

  // "fresh" does not exist yet, so `apply` creates the channel as well and notes that. Undo must
  // then remove the channel too, or an empty one would spoil the comparison.
  auto inserted = apply(tasks_, "fresh", *plan_create(human, create_message("t9")));
  ASSERT_TRUE(inserted);
  undo(tasks_, "fresh", "t9", *inserted);
  EXPECT_EQ(tasks_, before);

  // Here the channel was there before, so undo takes out "t9" alone and leaves "t1" in place.
  auto second = apply(tasks_, "general", *plan_create(human, create_message("t9")));
  ASSERT_TRUE(second);
  undo(tasks_, "general", "t9", *second);
  EXPECT_EQ(tasks_, before);

  // A refused create in a new channel leaves no empty channel behind.
  const Command duplicate{"t1", Task{}, {}, std::nullopt};
  tasks_["other"]["t1"] = Task{};
  const TaskMaps with_other = tasks_;
  EXPECT_FALSE(apply(tasks_, "other", duplicate));
  EXPECT_EQ(tasks_, with_other);
  // A claim looks the channel up with `find` and so adds nothing when it is missing, whereas an
  // insert goes through `operator[]`.
  EXPECT_FALSE(apply(tasks_, "new-channel", *plan_claim(agent_qa, {"new-channel", "t1"})));
  EXPECT_EQ(tasks_, with_other);
}

TEST(CheckedAttachments, KeepsStoredPngsWithTheirRealSize) {
  const std::string a = common::digest::sha256_hex("a"), b = common::digest::sha256_hex("b"),
                    c = common::digest::sha256_hex("c"), d = common::digest::sha256_hex("d"),
                    e = common::digest::sha256_hex("e");
  // The same digest in capitals, to show that only the lowercase form is accepted.
  std::string upper = a;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::map<std::string, std::uint64_t> stored = {{a, 10}, {b, 20}, {c, 30}, {d, 40}, {e, 50}};
  const auto lookup = [&](std::string_view id) -> std::optional<std::uint64_t> {
    const auto found = stored.find(std::string(id));
    if (found == stored.end()) return std::nullopt;
    return found->second;
  };
  const auto entry = [](std::string name, std::string mime, std::string sha) {
    // The size 999 matches none of the stored ones, so a kept entry that still had it would show
    // that the lookup result was not used.
    return TaskAttachment{std::move(name), std::move(mime), 999, std::move(sha)};
  };
  const std::vector<TaskAttachment> given = {
      entry("one.png", "image/png", a),
      entry("two.jpg", "image/png", b),                         // not a .png name
      entry("three.png", "image/png", common::digest::sha256_hex("not stored")),
      entry("four.png", "image/png", d),
      entry("five.png", "image/png", e),                        // fifth entry: never looked at
  };
  const auto kept = checked_attachments(given, lookup);
  // Of the first four entries, the second fails on its name and the third on the lookup, leaving
  // the first and the fourth. The fifth would pass but does not move up.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].filename, "one.png");
  EXPECT_EQ(kept[0].byte_size, 10u);
  EXPECT_EQ(kept[1].filename, "four.png");
  EXPECT_EQ(kept[1].byte_size, 40u);

  // Four entries, so each one is looked at. The last three use a stored digest and the right type,
  // so only their names can be what refuses them.
  const std::vector<TaskAttachment> refused = {
      entry("caps.png", "image/png", upper),
      entry("dir/x.png", "image/png", a),
      entry("c:x.png", "image/png", a),
      entry("tab\t.png", "image/png", a),
  };
  EXPECT_TRUE(checked_attachments(refused, lookup).empty());
  // The type is compared exactly, so a difference in case is enough to drop the entry.
  EXPECT_TRUE(checked_attachments({entry("x.png", "image/PNG", a)}, lookup).empty());
  // The limit includes the extension: 117 + 4 = 121 bytes is refused, while 116 + 4 = 120 on the
  // next line is kept.
  EXPECT_TRUE(checked_attachments({entry(std::string(117, 'n') + ".png", "image/png", a)}, lookup).empty());
  EXPECT_EQ(checked_attachments({entry(std::string(116, 'n') + ".png", "image/png", a)}, lookup).size(), 1u);
}

}  // namespace
