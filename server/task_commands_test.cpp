/*
 * Exercises the hub's task commands from two sides: the early tests call the command functions
 * directly on an `AppState` with hand-made sessions, and the later ones send JSON text through
 * `Connection` objects. Frames are read back from each member's `Outbox`, and the result is
 * compared with both the store in memory and the workspace file loaded again. Fake and gated file
 * systems make a rewrite fail or hold it on the disk, so that a test can place commands behind a
 * rewrite in flight. In those tests the order matters: arm the gate, start one change, wait until
 * it is held, send the rest, set the disk fault, open the gate, settle, and only then read the
 * frames.
 */
#include "server/task_commands.h"

#include "server/app_state.h"
#include "server/connection.h"
#include "server/outbox.h"

#include <gtest/gtest.h>

#include "server/workspace.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/gated_file_system.h"
#include "tests/support/temp_folder.h"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace msg = common::message;
using server::AppState;
using server::ParticipantKind;
using server::Session;

// A member of channel "general" whose frames land in its own outbox.
Session join(AppState& state, std::string user_id, std::string name, ParticipantKind kind,
             std::optional<std::string> role = std::nullopt) {
  // The session and the participant entry get the same outbox pointer, so what the hub sends to
  // the member through the roster is what `drain` later reads from the session. No connection is
  // involved, so nothing is queued by joining.
  Session session;
  session.user_id = std::move(user_id);
  session.name = std::move(name);
  session.role = std::move(role);
  session.kind = kind;
  session.sender = std::make_shared<server::Outbox>();
  session.joined_channels.insert("general");
  server::Participant member;
  member.name = session.name;
  member.role = session.role;
  member.kind = kind;
  member.sender = session.sender;
  member.state = msg::AgentState::Ready;
  (*state.lock_participants())["general"][session.user_id] = member;
  return session;
}

// Empties the outbox, so a second call sees only what was queued since the first. Text that does
// not parse as a server message is dropped without failing the test, which is why callers check
// the number of frames they expect.
std::vector<msg::ServerMessage> drain(const Session& session) {
  std::vector<msg::ServerMessage> frames;
  while (auto frame = session.sender->try_pop()) {
    auto message = msg::read_server_message(std::string_view(**frame));
    if (message) frames.push_back(std::move(*message));
  }
  return frames;
}

// Goes through `drain`, so frames of other kinds are lost as well. Call it once per step and keep
// the result if several checks need it.
std::vector<msg::TaskUpdated> updates(const Session& session) {
  std::vector<msg::TaskUpdated> found;
  for (auto& frame : drain(session)) {
    if (auto* update = std::get_if<msg::TaskUpdated>(&frame)) found.push_back(*update);
  }
  return found;
}

TEST(TaskCommandsOnHub, AnnouncesChangesAndRequeuesOnlyTheLeaversTasks) {
  AppState state;
  Session human = join(state, "user-h", "Hana", ParticipantKind::human);
  Session one = join(state, "user-1", "One", ParticipantKind::agent, "qa");
  Session two = join(state, "user-2", "Two", ParticipantKind::agent, "qa");

  // Three creations and three claims give the person six announcements: 0 to 2 are the creations
  // and 3 to 5 the claims, so `seen[3]` below is the claim of "a" by "user-1".
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(server::create_task(state, human, {"general", id, "T", "D", "qa"}));
  }
  ASSERT_TRUE(server::claim_task(state, one, {"general", "a"}));
  ASSERT_TRUE(server::claim_task(state, one, {"general", "b"}));
  ASSERT_TRUE(server::claim_task(state, two, {"general", "c"}));
  const auto seen = updates(human);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[3].note, "Picked up by One");
  EXPECT_EQ(seen[3].task.claimed_by, "user-1");

  // Uses the default `wait`, so the announcements can be read right after the call. Task "c"
  // belongs to "user-2" and must not appear among them.
  server::requeue_departed(state, "user-1", "general");
  const auto requeued = updates(human);
  ASSERT_EQ(requeued.size(), 2u);
  EXPECT_EQ(requeued[0].task.task_id, "a");
  EXPECT_EQ(requeued[1].task.task_id, "b");
  for (const auto& update : requeued) {
    EXPECT_EQ(update.note, "Worker disconnected");
    EXPECT_EQ(update.task.status, msg::TaskStatus::Open);
    EXPECT_EQ(update.task.claimed_by, std::nullopt);
    // The note of the announcement and the note added to the task's history are two different
    // texts, and both are checked.
    EXPECT_EQ(update.task.history.back().note, "Worker disconnected; assignment requeued.");
  }
  // The list is in creation order, so index 2 is "c", still held by the agent that stayed.
  const auto listed = server::list_tasks(state, "general");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].claimed_by, "user-2");
}

TEST(TaskCommandsOnHub, FailedWorkspaceWriteRefusesAndChangesNothing) {
  const qm_testing::TempFolder folder("qm-task-commands");
  const fs::path data = folder.path();
  AppState state;
  state.use_workspace(data / "workspace.json");
  Session human = join(state, "user-h", "Hana", ParticipantKind::human);
  Session agent = join(state, "user-a", "Ada", ParticipantKind::agent, "qa");
  ASSERT_TRUE(server::create_task(state, human, {"general", "t1", "T", "D", "qa"}));
  const auto before = server::list_tasks(state, "general");
  // Throws away the announcement of the creation, so that the check for no updates further down
  // speaks only about the two refused commands.
  drain(human);

  fs::create_directory(data / "workspace.tmp");  // the rewrite cannot create its temporary file
  const auto claimed = server::claim_task(state, agent, {"general", "t1"});
  ASSERT_FALSE(claimed);
  // Only the prefix is compared, because the rest is the reason of the real file system, which
  // this test does not choose.
  EXPECT_TRUE(claimed.error().starts_with("Could not save task/history data: ")) << claimed.error();
  const auto created = server::create_task(state, human, {"general", "t2", "T", "D", "qa"});
  ASSERT_FALSE(created);
  EXPECT_EQ(server::list_tasks(state, "general"), before);
  EXPECT_TRUE(updates(human).empty());

  // With the path free again the very same claim passes, which shows that a failed write does not
  // leave the state refusing later changes.
  fs::remove(data / "workspace.tmp");
  EXPECT_TRUE(server::claim_task(state, agent, {"general", "t1"}));
}

// A task change and its recorded announcement reach the disk in one rewrite; when that rewrite
// fails the change is refused with the write error, nothing is announced, and memory and file
// stay as they were, so that the next change is written after the last one that was kept.
TEST(TaskCommandsOnHub, ChangeAndAnnouncementShareOneRewriteAndFailTogether) {
  const qm_testing::TempFolder folder("qm-task-commands");
  const fs::path data = folder.path();
  // Declared before the state that writes through it, so it is destroyed after the state.
  qm_testing::FakeFileSystem files;
  AppState state;
  state.use_workspace(data / "workspace.json", files);
  Session human = join(state, "user-h", "Hana", ParticipantKind::human);
  // Counts the attempts to open the temporary file, failed ones included, so each attempted
  // rewrite adds one whether or not it succeeds.
  const auto rewrites = [&] {
    int count = 0;
    for (const auto& call : files.log()) count += call == "open workspace.tmp";
    return count;
  };
  // Reads the file afresh on each call instead of trusting memory. When loading fails, the failure
  // is recorded and an empty store is returned so that the lambda still has a value.
  const auto stored = [&] {
    auto loaded = server::load_workspace(data / "workspace.json");
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : server::Store{};
  };

  ASSERT_TRUE(server::create_task(state, human, {"general", "t1", "T", "D", "qa"}));
  EXPECT_EQ(rewrites(), 1);
  auto first = stored();
  EXPECT_EQ(first.tasks.at("general").size(), 1u);
  ASSERT_EQ(first.history.at("general").size(), 1u);
  // A recorded entry is kept in pieces, so it has to be joined before its text can be looked at as
  // one frame.
  EXPECT_TRUE(first.history.at("general")[0].joined().starts_with(R"({"type":"TaskUpdated")"));
  EXPECT_EQ(updates(human).size(), 1u);

  // The fault is spent on a single open: the creation further down succeeds without anything being
  // reset. A second attempt made for the refused change would therefore have gone through and
  // shown up as an extra rewrite.
  files.fail(qm_testing::FakeFileSystem::Call::open, ENOSPC, "workspace.tmp");
  const auto refused = server::create_task(state, human, {"general", "t2", "T", "D", "qa"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not save task/history data: " + std::string(std::strerror(ENOSPC)));
  EXPECT_EQ(rewrites(), 2);  // the one shared rewrite, never tried again on its own
  auto second = stored();
  EXPECT_EQ(second.tasks.at("general").size(), 1u);
  EXPECT_EQ(second.history.at("general").size(), 1u);
  EXPECT_TRUE(updates(human).empty());
  {
    // The inner block ends the hold on the store lock before the next command, which has to change
    // the same store.
    auto store = state.lock_store();
    EXPECT_EQ(store->tasks.at("general").size(), 1u);
    EXPECT_EQ(store->history.at("general").size(), 1u);
  }

  // The same id "t2" is accepted now, which it would not be if the refused creation had left the
  // task behind. This is the third attempt: one written, one failed, one written.
  ASSERT_TRUE(server::create_task(state, human, {"general", "t2", "T", "D", "qa"}));
  EXPECT_EQ(rewrites(), 3);
  auto third = stored();
  EXPECT_EQ(third.tasks.at("general").size(), 2u);
  EXPECT_EQ(third.history.at("general").size(), 2u);
  // The outbox was emptied after each earlier step, so the single update here comes from the
  // creation that was written.
  const auto announced = updates(human);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].task.task_id, "t2");
}

// The announcement is built from the stored task itself: it carries the annotation for the
// roster and the task's whole history, while the stored task (in memory and in the file) keeps
// its own fields and never the annotation.
TEST(TaskCommandsOnHub, AnnouncementIsAnnotatedWhileTheStoredTaskStaysAsItWas) {
  const qm_testing::TempFolder folder("qm-task-commands");
  AppState state;
  state.use_workspace(folder.path() / "workspace.json");
  Session human = join(state, "user-h", "Hana", ParticipantKind::human);
  ASSERT_TRUE(server::create_task(state, human, {"general", "t1", "T", "D", "qa"}));
  // One creation and forty edits make 41 announcements and 41 history entries, and the last edit,
  // with `i` at 39, leaves the title "T39".
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(server::edit_task(state, human, {"general", "t1", "T" + std::to_string(i), "D"}));
  }
  const auto announced = updates(human);
  ASSERT_EQ(announced.size(), 41u);
  const auto& last = announced.back().task;
  // Nobody in the channel has the role "qa".
  EXPECT_EQ(last.waiting, msg::TaskWait::Role);
  EXPECT_EQ(last.blocked_reason, "Waiting for role: qa");
  ASSERT_EQ(last.history.size(), 41u);
  EXPECT_EQ(last.history.front().note, "Created");
  EXPECT_EQ(last.title, "T39");

  // The waiting reason depends on who is in the channel at the moment, so a stored copy would go
  // stale when the roster changes. `blocked_reason` can also be a stored field, but only a blocked
  // task has reason to carry one, and this task is open.
  const auto check = [&](const msg::Task& stored, const char* where) {
    EXPECT_FALSE(stored.waiting) << where;
    EXPECT_FALSE(stored.blocked_reason) << where;
    EXPECT_EQ(stored.title, "T39") << where;
    EXPECT_EQ(stored.history, last.history) << where;
  };
  // The lock returned by `lock_store` is a temporary that lives until the end of this full
  // statement, so the task stays locked while `check` reads it by reference.
  check(state.lock_store()->tasks.at("general").at("t1"), "memory");
  auto loaded = server::load_workspace(folder.path() / "workspace.json");
  ASSERT_TRUE(loaded);
  check(loaded->tasks.at("general").at("t1"), "file");
}

// Task commands of many connections at once, with a rewrite held on the disk: none of them holds
// the thread that handles them (one thread takes them all) nor its connection (each lets it read
// on at once), no answer comes before the rewrite is synced, each connection's answers keep the
// order of its requests, every member sees the announcements in one order, and the outcome of
// the shared rewrite (written, failed once, disk full) reaches every caller.
TEST(TaskCommandsOnHub, CommandsInFlightTogetherHoldNoThreadAndKeepTheirOrder) {
  constexpr int kPeers = 6;
  const std::string full = "Could not save task/history data: " + std::string(std::strerror(ENOSPC));
  struct Case {
    const char* name;
    std::function<void(qm_testing::FakeFileSystem&)> disk;  // set while the rewrite is held
    bool stored;
    std::optional<std::string> error;
  };
  // The two failing cases differ in what a second attempt would meet. The open fault is used up by
  // one attempt, so changes written again on their own would succeed and be answered without an
  // error; the expected error rules that out.
  const Case cases[] = {
      {"written", [](qm_testing::FakeFileSystem&) {}, true, std::nullopt},
      {"shared rewrite fails once",
       [](qm_testing::FakeFileSystem& fake) {
         fake.fail(qm_testing::FakeFileSystem::Call::open, ENOSPC, "workspace.tmp");
       },
       false, full},
      {"disk full", [](qm_testing::FakeFileSystem& fake) { fake.stop_writing_after(0, "workspace.tmp"); }, false,
       full},
  };
  // Puts a command into a `Request` envelope. The id comes back in the `CommandResult`, which ties
  // an answer to its command.
  const auto wrapped = [](const std::string& id, const std::string& inner) {
    return R"({"type":"Request","request_id":")" + id + R"(","message":)" + inner + "}";
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const qm_testing::TempFolder folder("qm-task-commands");
    qm_testing::GatedFileSystem files;
    AppState state;
    state.use_workspace(folder.path() / "workspace.json", files);
    std::vector<std::shared_ptr<server::Outbox>> outboxes;
    // Declared after the state the connections are made with, so they are destroyed before it.
    std::vector<std::unique_ptr<server::Connection>> peers;
    for (int i = 0; i < kPeers; ++i) {
      outboxes.push_back(std::make_shared<server::Outbox>());
      peers.push_back(std::make_unique<server::Connection>(state, outboxes.back()));
      peers.back()->handle_text(R"({"type":"RegisterAgent","name":"P)" + std::to_string(i) + R"(","is_human":true})");
      peers.back()->handle_text(R"({"type":"JoinChannel","channel_id":"general"})");
    }
    // The answers to registering and joining must have arrived before the outboxes are emptied, or
    // a late one would look like a frame sent too early in the check made while the disk is held.
    state.settle();
    for (auto& outbox : outboxes) {
      while (outbox->try_pop()) {
      }
    }

    // A chat message's rewrite is held; everything below waits behind it.
    files.arm();
    peers[0]->handle_text(R"({"type":"SendMessage","channel_id":"general","conversation_id":"c","content":"hi"})");
    // Without this wait the creations could be sent before the chat message's rewrite has begun
    // and be written together with it, and nothing would be waiting behind a held rewrite.
    files.wait_until_held();
    // Counts the callbacks with which `handle` lets a connection read its next message. It is
    // atomic because the commands run on another thread than the one that reads the count.
    std::atomic<int> done{0};
    // One extra thread sends the commands of all six peers in turn. If one command waited for the
    // disk, the loop would stop there and the timed wait below would report it, while this thread
    // stays free to open the gate.
    auto sent = std::async(std::launch::async, [&] {
      for (int i = 0; i < kPeers; ++i) {
        const std::string id = "t" + std::to_string(i);
        auto message = peers[i]->read_text(wrapped(
            "c" + std::to_string(i),
            R"({"type":"CreateTask","channel_id":"general","task_id":")" + id + R"(","title":"T","description":"D",)"
            R"("owner_role":"qa"})"));
        ASSERT_TRUE(message);
        peers[i]->handle(std::move(*message), [&] { ++done; });
      }
    });
    const bool returned = sent.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a task command held its thread while the disk was busy";
    EXPECT_EQ(done.load(), kPeers) << "a task command held its connection while the disk was busy";
    for (auto& outbox : outboxes) EXPECT_FALSE(outbox->try_pop()) << "a frame came before its rewrite was synced";
    // Set before the gate opens and while the creations are still waiting, so the fault meets
    // their rewrite. Setting it earlier could hit the chat message's rewrite instead.
    test.disk(files.fake);
    files.open_gate();
    sent.wait();
    state.settle();

    // The test does not prescribe which order the announcements take. The order seen by peer 0
    // becomes the reference that the other five must match.
    std::vector<std::string> first_order;
    for (int i = 0; i < kPeers; ++i) {
      std::vector<std::string> announced;
      std::vector<msg::CommandResult> results;
      bool announced_before_answer = false;
      while (auto frame = outboxes[i]->try_pop()) {
        auto message = msg::read_server_message(std::string_view(**frame));
        ASSERT_TRUE(message);
        if (const auto* update = std::get_if<msg::TaskUpdated>(&message->base())) {
          announced.push_back(update->task.task_id);
          // Looks only at the announcement of this peer's own task: "t2" for peer 2, for example.
          // It turns true if no answer has been read by then, and stays false if that announcement
          // does not come at all.
          if (update->task.task_id == "t" + std::to_string(i)) announced_before_answer = results.empty();
        }
        if (const auto* result = std::get_if<msg::CommandResult>(&message->base())) results.push_back(*result);
      }
      // Exactly one answer each, also when the write failed, so a change that shares a failed
      // rewrite is neither left without an answer nor answered twice.
      ASSERT_EQ(results.size(), 1u) << i;
      EXPECT_EQ(results[0], (msg::CommandResult{"c" + std::to_string(i), test.error})) << i;
      if (!test.stored) {
        EXPECT_TRUE(announced.empty()) << i;
        continue;
      }
      EXPECT_TRUE(announced_before_answer) << i;
      ASSERT_EQ(announced.size(), static_cast<std::size_t>(kPeers)) << i;
      if (i == 0) first_order = announced;
      EXPECT_EQ(announced, first_order) << i;
    }
    const std::size_t expected = test.stored ? kPeers : 0;
    EXPECT_EQ(server::list_tasks(state, "general").size(), expected);
    auto loaded = server::load_workspace(folder.path() / "workspace.json");
    ASSERT_TRUE(loaded);
    // After a failed write the file may have no task entry for the channel at all, which counts as
    // zero.
    const auto in_file = loaded->tasks.contains("general") ? loaded->tasks.at("general").size() : 0;
    EXPECT_EQ(in_file, expected);
    // If a command held its thread once, the remaining cases would most likely just spend the same
    // five seconds again.
    if (!returned) break;
  }
}

// Each announcement of a task carries its whole history; the history in memory shares the
// blocks of that long history between the announcements instead of keeping every one whole,
// while what the file holds and what the members got stay the same texts; a restart shares them
// again.
TEST(TaskCommandsOnHub, AnnouncementsOfALongHistoryShareTheirBlocksInMemory) {
  const qm_testing::TempFolder folder("qm-task-commands");
  AppState state;
  state.use_workspace(folder.path() / "workspace.json");
  Session human = join(state, "user-h", "Hana", ParticipantKind::human);
  {
    // The long history is placed straight into the store, not made through commands, so it leaves
    // no announcements behind and the channel's history holds just the twenty edits that follow.
    msg::Task task{"t1", "T", "D", "qa"};
    for (std::uint64_t i = 0; i < 300; ++i)
      task.history.push_back({1700000000000 + i, msg::TaskStatus::Open, "qa", "Earlier step " + std::to_string(i)});
    auto store = state.lock_store();
    store->tasks["general"]["t1"] = std::move(task);
  }
  // Every edit adds one step, so the announcements carry from 301 to 320 history entries, nearly
  // all of them the same text.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(server::edit_task(state, human, {"general", "t1", "T" + std::to_string(i), "D"}));
  }
  const auto announced = updates(human);
  ASSERT_EQ(announced.size(), 20u);

  auto loaded = server::load_workspace(folder.path() / "workspace.json");
  ASSERT_TRUE(loaded);
  const auto& file = loaded->history.at("general");
  // The lock is kept to the end of the test because `kept` refers into the store.
  auto store = state.lock_store();
  const auto& kept = store->history.at("general");
  ASSERT_EQ(kept.size(), 20u);
  ASSERT_EQ(file.size(), 20u);
  // Read back after a restart, the announcements share their blocks again.
  std::size_t reloaded = 0;
  // Blocks are told apart by address, not by content: one block used by many entries is counted
  // once, while equal text held in two separate blocks is counted twice. That makes the sums below
  // a measure of real sharing.
  std::set<const std::string*> seen;
  for (const auto& entry : file)
    for (const auto& piece : entry.pieces())
      if (seen.insert(piece.get()).second) reloaded += piece->size();
  // The second count starts afresh for the blocks in memory. `whole` adds up the full length of
  // each announcement, and `distinct` adds each block once.
  seen.clear();
  std::size_t whole = 0;
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_GT(kept[i].pieces().size(), 2u) << i;
    EXPECT_EQ(kept[i].joined(), file[i].joined()) << i;
    auto read = msg::read_server_message(kept[i].joined());
    ASSERT_TRUE(read) << i;
    const auto* update = std::get_if<msg::TaskUpdated>(&read->base());
    ASSERT_TRUE(update) << i;
    EXPECT_EQ(update->task.title, announced[i].task.title);
    EXPECT_EQ(update->task.history, announced[i].task.history);
    whole += kept[i].size();
    for (const auto& piece : kept[i].pieces())
      if (seen.insert(piece.get()).second) distinct += piece->size();
  }
  // The bound is 20 × 300 × 60 = 360000 characters, which makes sure the texts really hold the
  // long history before their sharing is judged.
  EXPECT_GT(whole, 20u * 300u * 60u);
  // Without sharing, `distinct` would equal `whole`. For a `whole` of 400000 the distinct blocks
  // must stay below 100000, both in memory and after loading the file.
  EXPECT_LT(distinct * 4, whole) << distinct << " of " << whole;
  EXPECT_LT(reloaded * 4, whole) << reloaded << " of " << whole;
}

// One connection's task changes, sent while the rewrite of its first change is held on the disk:
// the connection is never held, the changes (with a refusal at once among them) share the next
// rewrite, and the answers keep the order of the requests. When the disk fills up in the middle
// of that rewrite, every change of the batch is refused with the save error, memory and file are
// as they were after the first change, and that acknowledged change stays.
TEST(TaskCommandsOnHub, PipelinedChangesOfOneConnectionShareARewriteAndFailTogether) {
  const std::string full = "Could not save task/history data: " + std::string(std::strerror(ENOSPC));
  const std::string missing = "Task does not exist in this channel.";
  struct Case {
    const char* name;
    bool disk_fills;
  };
  for (const Case test : {Case{"written", false}, Case{"disk fills mid-batch", true}}) {
    SCOPED_TRACE(test.name);
    const qm_testing::TempFolder folder("qm-task-commands");
    qm_testing::GatedFileSystem files;
    AppState state;
    state.use_workspace(folder.path() / "workspace.json", files);
    auto outbox = std::make_shared<server::Outbox>();
    server::Connection connection(state, outbox);
    connection.handle_text(R"({"type":"RegisterAgent","name":"Hana","is_human":true})");
    connection.handle_text(R"({"type":"JoinChannel","channel_id":"general"})");
    connection.handle_text(
        R"({"type":"CreateTask","channel_id":"general","task_id":"t1","title":"T","description":"D","owner_role":"qa"})");
    state.settle();
    while (outbox->try_pop()) {
    }
    const auto rewrites = [&] {
      int count = 0;
      for (const auto& call : files.fake.log()) count += call == "open workspace.tmp";
      return count;
    };
    // The setup causes rewrites of its own, so only the difference from this count is checked
    // later.
    const int before = rewrites();

    const auto request = [](const std::string& id, const std::string& inner) {
      return R"({"type":"Request","request_id":")" + id + R"(","message":)" + inner + "}";
    };
    const auto edit = [](const std::string& task, const std::string& title) {
      return R"({"type":"EditTask","channel_id":"general","task_id":")" + task + R"(","title":")" + title +
             R"(","description":"D"})";
    };
    files.arm();
    connection.handle_text(request("r0", edit("t1", "First")));
    files.wait_until_held();
    // The held rewrite is past its writing, since its change "r0" is expected to be acknowledged
    // in both cases. The limit therefore strikes the next rewrite, the one shared by the commands
    // sent below.
    if (test.disk_fills) files.fake.stop_writing_after(100, "workspace.tmp");
    auto sent = std::async(std::launch::async, [&] {
      connection.handle_text(request("r1", edit("t1", "Second")));
      // No such task exists, so this is refused without needing the disk. Its answer must still
      // wait for its turn between those of "r1" and "r3".
      connection.handle_text(request("r2", edit("nope", "X")));
      connection.handle_text(request(
          "r3", R"({"type":"UpdateTaskStatus","channel_id":"general","task_id":"t1","status":"Blocked","note":"n3"})"));
      connection.handle_text(request(
          "r4",
          R"({"type":"CreateTask","channel_id":"general","task_id":"t2","title":"T","description":"D","owner_role":"qa"})"));
      // Edits a task whose creation in "r4" is still waiting for the disk, so it passes only if
      // commands are judged against memory. It has no `Request` envelope: success brings no
      // `CommandResult`, and failure comes as a plain `Error` frame.
      connection.handle_text(edit("t2", "Bare"));
    });
    const bool returned = sent.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the connection waited for the disk";
    EXPECT_FALSE(outbox->try_pop()) << "a frame came before the first change was durable";
    files.open_gate();
    sent.wait();
    state.settle();
    // One rewrite for "r0" and one for the four accepted changes behind it. The count is the same
    // when the disk fills up, so the failed batch is not written again.
    EXPECT_EQ(rewrites(), before + 2) << "the changes behind the held rewrite did not share one";

    // Each frame becomes one line of text, so that kind, content and order are compared in a
    // single check.
    std::vector<std::string> frames;
    while (auto frame = outbox->try_pop()) {
      auto message = msg::read_server_message(std::string_view(**frame));
      ASSERT_TRUE(message);
      if (const auto* update = std::get_if<msg::TaskUpdated>(&message->base())) {
        frames.push_back("TaskUpdated " + update->task.task_id + " " + update->task.title);
      } else if (const auto* result = std::get_if<msg::CommandResult>(&message->base())) {
        frames.push_back("CommandResult " + result->request_id + " " + result->error.value_or("ok"));
      } else if (const auto* error = std::get_if<msg::Error>(&message->base())) {
        frames.push_back("Error " + error->message);
      }
    }
    std::vector<std::string> expected = {"TaskUpdated t1 First", "CommandResult r0 ok"};
    if (test.disk_fills) {
      // No `TaskUpdated` appears here: four commands get the write error, while "r2" keeps its own
      // refusal because its task does not exist whatever the disk does.
      for (const std::string& line : std::vector<std::string>{"CommandResult r1 " + full, "CommandResult r2 " + missing,
                                     "CommandResult r3 " + full, "CommandResult r4 " + full, "Error " + full}) {
        expected.push_back(line);
      }
    } else {
      // The second "TaskUpdated t1 Second" belongs to "r3", which changes the status and leaves
      // the title alone. The last line has no result after it because that edit came without an
      // envelope.
      for (const std::string& line : std::vector<std::string>{"TaskUpdated t1 Second", "CommandResult r1 ok", "CommandResult r2 " + missing, "TaskUpdated t1 Second",
            "CommandResult r3 ok", "TaskUpdated t2 T", "CommandResult r4 ok", "TaskUpdated t2 Bare"}) {
        expected.push_back(line);
      }
    }
    EXPECT_EQ(frames, expected);

    // Memory and file agree: every change of the failed batch undone, the acknowledged one kept.
    auto loaded = server::load_workspace(folder.path() / "workspace.json");
    ASSERT_TRUE(loaded);
    auto store = state.lock_store();
    // The same checks run on the store in memory and on the one loaded from the file, so a change
    // undone in only one of them is noticed.
    for (const server::Store* where : {&*store, &*loaded}) {
      const auto& tasks = where->tasks.at("general");
      const auto& t1 = tasks.at("t1");
      std::vector<std::string> notes;
      for (const auto& entry : t1.history) notes.push_back(entry.note);
      std::vector<std::string> titles;
      // Takes the titles from the recorded announcements, which must have been undone together
      // with the tasks they announce.
      for (const auto& frame : where->history_messages("general")) {
        if (const auto* update = std::get_if<msg::TaskUpdated>(&frame.base())) titles.push_back(update->task.title);
      }
      if (test.disk_fills) {
        EXPECT_EQ(tasks.size(), 1u);
        EXPECT_EQ(t1.title, "First");
        EXPECT_EQ(t1.status, msg::TaskStatus::Open);
        EXPECT_EQ(notes, (std::vector<std::string>{"Created", "Assignment edited"}));
        EXPECT_EQ(titles, (std::vector<std::string>{"T", "First"}));
      } else {
        ASSERT_EQ(tasks.size(), 2u);
        EXPECT_EQ(t1.title, "Second");
        EXPECT_EQ(t1.status, msg::TaskStatus::Blocked);
        EXPECT_EQ(t1.blocked_reason, "n3");
        // One note for each change to "t1": the creation, the edits "r0" and "r1", and the status
        // change, whose own note "n3" is stored as it was given.
        EXPECT_EQ(notes, (std::vector<std::string>{"Created", "Assignment edited", "Assignment edited", "n3"}));
        EXPECT_EQ(tasks.at("t2").title, "Bare");
        // In order: the setup's creation, "r0", "r1", "r3" with an unchanged title, then the
        // creation and the edit of "t2".
        EXPECT_EQ(titles, (std::vector<std::string>{"T", "First", "Second", "Second", "T", "Bare"}));
      }
    }
    if (!returned) break;
  }
}

// A refusal judged against a change still waiting for the disk is given once that change's fate
// is known: it stands when the change is written, and when the change is undone the command is
// judged again against what is stored (here it would pass, so it gets the write error as the
// change did). Two connections: a person and an agent of role qa.
TEST(TaskCommandsOnHub, ARefusalByAChangeThatIsUndoneIsJudgedAgain) {
  const std::string full = "Could not save task/history data: " + std::string(std::strerror(ENOSPC));
  struct Case {
    const char* name;
    bool first_by_agent;
    std::string first;
    bool second_by_agent;
    std::string second;
    std::string refusal;  // the second's answer when the first is written
  };
  const std::string create_t2 =
      R"({"type":"CreateTask","channel_id":"general","task_id":"t2","title":"T","description":"D","owner_role":"qa"})";
  const std::string claim_t1 = R"({"type":"ClaimTask","channel_id":"general","task_id":"t1"})";
  // In each pair the second command is refused only because of the first. Take "claim then edit":
  // with the claim in memory "t1" has an active worker and the edit is refused; once the claim is
  // undone the task is open again and the edit would be allowed.
  const Case cases[] = {
      {"create twice", false, create_t2, false, create_t2, "Task ID already exists in this channel."},
      {"claim then edit", true, claim_t1, false,
       R"({"type":"EditTask","channel_id":"general","task_id":"t1","title":"E","description":"D"})",
       "Stop or finish the active worker before editing."},
      {"claim then retry", true, claim_t1, false, R"({"type":"RetryTask","channel_id":"general","task_id":"t1"})",
       "Task is already running."},
  };
  for (const Case& test : cases) {
    for (const bool disk_fills : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (disk_fills ? ", disk fills" : ", written"));
      const qm_testing::TempFolder folder("qm-task-commands");
      qm_testing::GatedFileSystem files;
      AppState state;
      state.use_workspace(folder.path() / "workspace.json", files);
      auto person_box = std::make_shared<server::Outbox>();
      auto agent_box = std::make_shared<server::Outbox>();
      server::Connection person(state, person_box);
      server::Connection agent(state, agent_box);
      person.handle_text(R"({"type":"RegisterAgent","name":"Hana","is_human":true})");
      person.handle_text(R"({"type":"JoinChannel","channel_id":"general"})");
      agent.handle_text(R"({"type":"RegisterAgent","name":"Ada","role":"qa"})");
      agent.handle_text(R"({"type":"JoinChannel","channel_id":"general"})");
      person.handle_text(
          R"({"type":"CreateTask","channel_id":"general","task_id":"t1","title":"T","description":"D","owner_role":"qa"})");
      state.settle();
      // Keeps the answers and drops other frames. It is also called once on each outbox before the
      // commands are sent, to clear what the setup left there.
      const auto answers = [](const std::shared_ptr<server::Outbox>& box) {
        std::vector<std::string> found;
        while (auto frame = box->try_pop()) {
          auto message = msg::read_server_message(std::string_view(**frame));
          if (!message) continue;
          if (const auto* result = std::get_if<msg::CommandResult>(&message->base())) {
            found.push_back(result->request_id + " " + result->error.value_or("ok"));
          }
        }
        return found;
      };
      (void)answers(person_box);
      (void)answers(agent_box);
      const auto request = [](const std::string& id, const std::string& inner) {
        return R"({"type":"Request","request_id":")" + id + R"(","message":)" + inner + "}";
      };
      // A rewrite in flight, so that both commands are judged before the first is written.
      files.arm();
      person.handle_text(R"({"type":"SendMessage","channel_id":"general","recipient_id":null,)"
                         R"("conversation_id":"c","content":"held"})");
      // Once the chat message's rewrite is held, the first command can change memory but cannot be
      // written, which is the state in which the second one has to be judged.
      files.wait_until_held();
      if (disk_fills) files.fake.stop_writing_after(0, "workspace.tmp");
      auto sent = std::async(std::launch::async, [&] {
        (test.first_by_agent ? agent : person).handle_text(request("first", test.first));
        (test.second_by_agent ? agent : person).handle_text(request("second", test.second));
      });
      ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      files.open_gate();
      state.settle();
      std::vector<std::string> got = answers(person_box);
      for (auto& line : answers(agent_box)) got.push_back(line);
      // The answers may come from two outboxes, between which there is no order to check. Sorting
      // puts "first" before "second" whichever box they came from.
      std::sort(got.begin(), got.end());
      // With a full disk the second command must report the write error and not the refusal, since
      // the task or claim that refusal spoke of no longer exists.
      const std::vector<std::string> expected =
          disk_fills ? std::vector<std::string>{"first " + full, "second " + full}
                     : std::vector<std::string>{"first ok", "second " + test.refusal};
      EXPECT_EQ(got, expected);
      // What is stored agrees: the first change there exactly when it was acknowledged.
      auto loaded = server::load_workspace(folder.path() / "workspace.json");
      ASSERT_TRUE(loaded);
      const auto& tasks = loaded->tasks.at("general");
      // The creating pair is checked by the presence of "t2". The claiming pairs work on "t1",
      // which exists either way, so its holder is what tells whether the claim was kept.
      if (test.first == create_t2) {
        EXPECT_EQ(tasks.contains("t2"), !disk_fills);
      } else {
        EXPECT_EQ(tasks.at("t1").claimed_by.has_value(), !disk_fills);
      }
      EXPECT_EQ(state.lock_store()->tasks.at("general").size(), tasks.size());
    }
  }
}

}  // namespace
