/*
 * Checks the hub state end to end: numbering, handle checks, recorded history, group commit,
 * ordered answers, log lines and the store's text form. Plain tests run in memory, while the two
 * fixtures give the state a workspace in a temporary folder. The group commit tests follow one
 * pattern: arm the gated file system, start one record, wait until its rewrite is held, queue more
 * work, then open the gate and compare memory, file, log and delivery. Work queued while the gate
 * is shut must land in the next batch, so the order of these steps is what makes the results
 * repeatable.
 */
#include "server/app_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "server/channel_log.h"
#include "server/chat_commands.h"
#include "server/connection.h"
#include "server/delivery.h"
#include "server/store.h"
#include "server/workspace.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/temp_folder.h"
#include "tests/support/gated_file_system.h"

namespace server {
namespace {

namespace msg = common::message;
namespace fs = std::filesystem;

// Apart from id, content and recipient the fields are fixed, so two calls with equal arguments
// give the same JSON text; tests rely on this to compare a stored entry with a freshly made one.
msg::ServerMessage chat(std::string id, std::string content, std::optional<std::string> to = std::nullopt) {
  msg::Message m;
  m.message_id = std::move(id);
  m.timestamp = 1;
  m.user_id = "u1";
  m.sender_name = "Ada";
  m.recipient_id = std::move(to);
  m.conversation_id = "c";
  m.channel_id = "g";
  m.content = std::move(content);
  return m;
}

// Waits for the outcome, since `wait` defaults to true: when this returns, the rewrite has been
// synced or undone and the log line handled. On a state without a workspace path it succeeds at
// once.
std::expected<void, std::string> record(AppState& state, const msg::ServerMessage& message) {
  return state.record("g", message, msg::write(message));
}

// Messages and users draw from separate counters, so the first user gets 1 although two messages
// were numbered before it.
TEST(AppState, IdsCountFromOneAcrossChannels) {
  AppState state;
  EXPECT_EQ(state.next_message_id(), "msg-" + state.instance + "-1");
  EXPECT_EQ(state.next_message_id(), "msg-" + state.instance + "-2");
  EXPECT_EQ(state.next_user_id(), "user-" + state.instance + "-1");
  // The instance is a decimal count of milliseconds; the bound lies in September 2020, so a count
  // in seconds, or a clock set earlier, fails here.
  EXPECT_GT(std::stoull(state.instance), 1'600'000'000'000ULL);
}

TEST(AppState, HandlesAndChannelChecks) {
  // 64 characters is the longest handle accepted; the 65 in the next list is the first length
  // refused.
  for (std::string ok : {std::string("qa"), std::string("front-end_2"), std::string(64, 'a')}) {
    EXPECT_TRUE(validate_handle(ok)) << ok;
  }
  // The last entry holds a two-byte UTF-8 letter. The check goes byte by byte, and neither byte
  // falls in an ASCII range, so accented letters are refused.
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("q a"), std::string("q.a"),
                          std::string("r\xc3\xb4le")}) {
    auto refused = validate_handle(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Role must be a handle containing letters, numbers, '-' or '_'.");
  }
  // Channel ids are compared byte for byte: having joined "Ops" does not open "ops", and the error
  // repeats the id as it was asked for.
  Session session;
  session.joined_channels.insert("Ops");
  EXPECT_TRUE(session.require_channel("Ops"));
  EXPECT_EQ(session.require_channel("ops").error(), "Join 'ops' first.");
}

TEST(AppState, OnlyRecordedKindsAreKeptAndHistoryIsCapped) {
  AppState state;  // no workspace path: nothing is written
  // These kinds have no log text, so `record_with` passes them to `follow`, which leaves the store
  // alone: not even an empty list for "g" is created.
  ASSERT_TRUE(record(state, msg::Welcome{"u", 2, {}}));
  ASSERT_TRUE(record(state, msg::AgentList{"g", {}}));
  ASSERT_TRUE(record(state, msg::Error{"x"}));
  EXPECT_TRUE(state.lock_store()->history.empty());
  // One message more than the cap. The ids count from 1, so the last append pushes out "1",
  // leaving "2" in front and the cap plus one at the back.
  for (std::size_t i = 1; i <= kMaxChannelHistory + 1; ++i) ASSERT_TRUE(record(state, chat(std::to_string(i), "hi")));
  auto history = state.lock_store()->history_messages("g");
  ASSERT_EQ(history.size(), kMaxChannelHistory);
  EXPECT_EQ(std::get<msg::Message>(history.front().base()).message_id, "2");
  EXPECT_EQ(std::get<msg::Message>(history.back().base()).message_id, std::to_string(kMaxChannelHistory + 1));
}

class RecordedWorkspace : public qm_testing::TempFolderTest {
 protected:
  // The channel logs go to a "logs" folder beside the workspace file, which is where the tests
  // below look for "g.log".
  void SetUp() override { state_.use_workspace(dir_ / "workspace.json"); }

  AppState state_;
};

TEST_F(RecordedWorkspace, RecordWritesTheFileAndTheLog) {
  // The line break in the content must not start a second log line, or a member could write a line
  // that looks like somebody else's. The history keeps the text unchanged; the log shows the break
  // as a backslash and an "n".
  ASSERT_TRUE(record(state_, chat("m1", "line one\nforged line")));
  auto loaded = load_workspace(*state_.workspace_path());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->history.at("g").size(), 1u);
  EXPECT_EQ(loaded->history.at("g")[0].joined(), msg::write(chat("m1", "line one\nforged line")));
  // The log can be read straight away: the append happens in the change's `finish`, which runs
  // before `done` is set and the waiting `record` returns.
  std::ifstream log(dir_ / "logs" / "g.log");
  std::string line;
  std::getline(log, line);
  EXPECT_TRUE(line.ends_with("] Ada: line one\\nforged line")) << line;
  EXPECT_FALSE(std::getline(log, line));
}

TEST_F(RecordedWorkspace, FailedWriteLeavesMemoryFileAndLogAsTheyWere) {
  ASSERT_TRUE(record(state_, chat("m1", "kept")));
  // A folder sitting where the temporary file belongs makes the rewrite fail, while the workspace
  // file with m1 stays readable.
  fs::create_directories(workspace_temp_path(*state_.workspace_path()));
  auto failed = record(state_, chat("m2", "lost"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not save task/history data: "));
  // m2 was in memory while its rewrite was tried; the undo popped it again, leaving m1 alone.
  EXPECT_EQ(state_.lock_store()->history.at("g").size(), 1u);
  auto loaded = load_workspace(*state_.workspace_path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->history.at("g").size(), 1u);
  std::ifstream log(dir_ / "logs" / "g.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("lost"), std::string::npos);
}

TEST_F(RecordedWorkspace, BroadcastStillDeliversWhenRecordingFails) {
  auto outbox = std::make_shared<Outbox>();
  {
    // The guard has to end with this block: taking the store lock on a thread that still holds the
    // participants lock aborts the process.
    auto participants = state_.lock_participants();
    Participant member;
    member.name = "Ada";
    member.sender = outbox;
    (*participants)["g"].emplace("u1", std::move(member));
  }
  fs::create_directories(workspace_temp_path(*state_.workspace_path()));
  broadcast(state_, "g", msg::UserJoined{"g", "u2", "Bob", false});
  // The member gets two frames in this order: the save error first, then the event itself, which
  // is passed on although the history could not keep it.
  auto first = outbox->try_pop();
  auto second = outbox->try_pop();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*first)->starts_with(R"({"type":"Error","message":"Could not save task/history data: )")) << **first;
  EXPECT_EQ(**second, R"({"type":"UserJoined","channel_id":"g","user_id":"u2","name":"Bob","is_human":false})");
  // A chat message, unlike an event, is not delivered when it cannot be recorded.
  auto routed = route_message(state_, "g", std::nullopt, chat("m1", "hi"));
  // The failure is told to the caller through the return value; the member's queue gets neither
  // the message nor an error frame.
  EXPECT_FALSE(routed);
  EXPECT_FALSE(outbox->try_pop());
}

// How many workspace rewrites the fake file system has seen begin.
int rewrites(const qm_testing::GatedFileSystem& files) {
  // A rewrite begins by opening its temporary file, so counting those calls counts rewrites,
  // failed ones included. Ask after the records have returned, when the writer is no longer adding
  // to the log.
  int count = 0;
  for (const auto& call : files.fake.log()) count += call == "open workspace.tmp";
  return count;
}

class GroupCommit : public qm_testing::TempFolderTest {
 protected:
  // The number of changes held back behind the first one. With 6, a run records m1 to m7.
  static constexpr int kWaiting = 6;

  void SetUp() override { state_.use_workspace(dir_ / "workspace.json", files_); }

  // Records "m<n>" and notes, in the order `finish` runs, its id and outcome.
  std::expected<void, std::string> record_noted(int n) {
    // The noted entry is in place once this returns, because the writer runs `finish` before it
    // marks the change done. The lock is needed since `finish` runs on the writer's thread; tests
    // read the list without it after their callers have ended.
    const auto message = chat("m" + std::to_string(n), "text " + std::to_string(n));
    return state_.record("g", message, msg::write(message), [this, n](const std::expected<void, std::string>& outcome) {
      std::lock_guard lock(finished_mutex_);
      finished_.emplace_back(n, outcome ? std::string() : outcome.error());
    });
  }

  // m1 is written with its rewrite held in flight; m2..m<1+kWaiting> arrive meanwhile and wait.
  // `while_held` runs before the gate opens. Returns each caller's outcome, by message number.
  std::vector<std::expected<void, std::string>> run_batches(const std::function<void()>& while_held) {
    // Eight slots for 6 waiting changes: index 0 stays unused and 1 to 7 match the message
    // numbers. The vector gets its full size first, so that each thread writes its own element and
    // nothing moves under it.
    std::vector<std::expected<void, std::string>> outcomes(kWaiting + 2);
    // Must come before the first caller starts, or m1's rewrite could pass the gate before it is
    // shut.
    files_.arm();
    std::vector<std::thread> callers;
    callers.emplace_back([&] { outcomes[1] = record_noted(1); });
    // Once the rewrite is held, the writer has already taken its batch and gathered its text, so
    // m2 and later cannot slip into it.
    files_.wait_until_held();
    // Each waiting message has its own thread because `record` blocks until its outcome. Which
    // thread gets the store lock first is open, so the tests compare orders with each other
    // instead of expecting m2, m3 and so on.
    for (int n = 2; n < kWaiting + 2; ++n) callers.emplace_back([&, n] { outcomes[n] = record_noted(n); });
    while (state_.waiting_changes() < static_cast<std::size_t>(kWaiting)) std::this_thread::yield();
    // By now the six changes are queued, so whatever the callback queues comes behind them.
    while_held();
    files_.open_gate();
    // The callers write to the local vector by reference, so they must end before it is returned.
    for (auto& caller : callers) caller.join();
    return outcomes;
  }

  // Expects chat messages alone: `std::get` throws on another kind, such as the UserJoined entry
  // that a join leaves in the history.
  std::vector<std::string> memory_ids() {
    std::vector<std::string> ids;
    for (const auto& message : state_.lock_store()->history_messages("g")) {
      ids.push_back(std::get<msg::Message>(message.base()).message_id);
    }
    return ids;
  }
  // Reads the file back from disk, so comparing it with `memory_ids` shows whether memory and disk
  // agree.
  std::vector<std::string> file_ids() {
    std::vector<std::string> ids;
    auto loaded = load_workspace(*state_.workspace_path());
    EXPECT_TRUE(loaded);
    if (!loaded) return ids;
    for (const auto& message : loaded->history_messages("g")) {
      ids.push_back(std::get<msg::Message>(message.base()).message_id);
    }
    return ids;
  }
  std::vector<std::string> log_lines() {
    std::ifstream log(dir_ / "logs" / "g.log");
    std::vector<std::string> lines;
    // Cuts each line after its first "] ", dropping the part that changes from run to run and
    // leaving text such as "Ada: text 1".
    for (std::string line; std::getline(log, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

  // Declared before the state so that it is destroyed after it: the state's destructor joins the
  // writer thread, which may still be using this file system.
  qm_testing::GatedFileSystem files_;
  AppState state_;
  std::mutex finished_mutex_;
  std::vector<std::pair<int, std::string>> finished_;
};

TEST_F(GroupCommit, WaitingChangesShareOneRewriteInOneOrder) {
  auto outcomes = run_batches([] {});
  for (int n = 1; n < kWaiting + 2; ++n) EXPECT_TRUE(outcomes[n]) << n;
  // One rewrite for the first change, one for all that waited behind it.
  EXPECT_EQ(rewrites(files_), 2);
  // History, file, log and delivery (the order `finish` ran in) are one order.
  const auto history = memory_ids();
  // Seven entries: m1, then the six that waited. Only m1's place is fixed; the rest are checked by
  // comparing the four orders.
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kWaiting + 1));
  EXPECT_EQ(history.front(), "m1");
  EXPECT_EQ(file_ids(), history);
  std::vector<std::string> delivered;
  std::vector<std::string> logged;
  for (const auto& [n, error] : finished_) {
    EXPECT_EQ(error, "") << n;
    delivered.push_back("m" + std::to_string(n));
    logged.push_back("Ada: text " + std::to_string(n));
  }
  EXPECT_EQ(delivered, history);
  EXPECT_EQ(log_lines(), logged);
}

TEST_F(GroupCommit, FailedBatchUndoesEveryChangeAndAnswersEveryCaller) {
  ASSERT_TRUE(record_noted(0));
  // Drops m0's entry, so that index 0 below is m1.
  finished_.clear();
  // The disk fills up after m1's rewrite: the batch behind it cannot be written.
  auto outcomes = run_batches([&] { files_.fake.stop_writing_after(0, "workspace.tmp"); });
  ASSERT_TRUE(outcomes[1]);
  // The system's own wording for a full disk, taken from `strerror` because it differs between
  // platforms.
  const std::string full = "Could not save task/history data: " + std::string(std::strerror(ENOSPC));
  for (int n = 2; n < kWaiting + 2; ++n) {
    ASSERT_FALSE(outcomes[n]) << n;
    EXPECT_EQ(outcomes[n].error(), full);
  }
  EXPECT_EQ(rewrites(files_), 3);  // m0, m1, then the whole failed batch once
  const std::vector<std::string> kept = {"m0", "m1"};
  EXPECT_EQ(memory_ids(), kept);
  EXPECT_EQ(file_ids(), kept);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Ada: text 0", "Ada: text 1"}));
  // Failed changes get their `finish` too: m1 with success, then six with the same error.
  ASSERT_EQ(finished_.size(), static_cast<std::size_t>(kWaiting + 1));
  EXPECT_EQ(finished_[0], std::make_pair(1, std::string()));
  for (std::size_t i = 1; i < finished_.size(); ++i) EXPECT_EQ(finished_[i].second, full);
  // The server goes on: with room again the next change is written after the kept ones.
  files_.fake.stop_writing_after(std::size_t{1} << 40, "workspace.tmp");
  // Goes through only if the undo left the list as it was: the file must read m0, m1, m9 with no
  // trace of m2 to m7.
  ASSERT_TRUE(record_noted(9));
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"m0", "m1", "m9"}));
}

// A client's history is taken behind the changes waiting when it asks and delivered once their
// fate is known: with them when their rewrite is synced, and, when it fails, as the file holds
// it (the oldest entries they pushed out past the cap back in place). Never before either.
class GroupCommitHistory : public GroupCommit, public testing::WithParamInterface<bool> {};

TEST_P(GroupCommitHistory, ListHistoryHoldsTheWaitingChangesOnlyOnceTheyAreDurable) {
  const bool fails = GetParam();
  {
    // Fills the history to its cap straight in the store, without queueing a change, so these
    // entries first reach the disk with m1's rewrite. From here on each new message pushes out one
    // old entry, which a failed rewrite has to put back.
    auto store = state_.lock_store();
    for (std::size_t i = 0; i < kMaxChannelHistory; ++i) {
      store->append_history("g", std::make_shared<const std::string>(msg::write(chat("old" + std::to_string(i), "x"))));
    }
  }
  Session asker;
  asker.user_id = "user-9";
  asker.joined_channels.insert("g");
  asker.sender = std::make_shared<Outbox>();
  // Atomic because the answer can be given on the writer's thread while this one reads it. `early`
  // is used on this thread alone and starts true, so the test fails if the callback is never run.
  std::atomic<bool> answered = false;
  bool early = true;
  run_batches([&] {
    // m1's rewrite is in flight, m2.. wait behind it; with `fails` their rewrite cannot be written.
    if (fails) files_.fake.stop_writing_after(0, "workspace.tmp");
    asker.answer_later = [&](const std::expected<void, std::string>& outcome) {
      // Success is expected in both runs: the request writes nothing itself, so a failed rewrite
      // changes what the history holds, not whether it is answered.
      EXPECT_TRUE(outcome);
      answered = true;
    };
    // Returns while the rewrite is still held, which is why the next line can look for an answer
    // that came too soon.
    EXPECT_TRUE(list_history(state_, asker, msg::ListHistory{"g"}));
    early = asker.sender->try_pop().has_value() || answered;
  });
  // The threads joined so far are those of the recorded messages; this also waits for the delivery
  // of the history.
  state_.settle();
  EXPECT_FALSE(early) << "the history was answered before the changes it follows were durable";
  EXPECT_TRUE(answered);
  auto frame = asker.sender->try_pop();
  ASSERT_TRUE(frame);
  auto answer = msg::read_server_message(std::string_view(**frame));
  ASSERT_TRUE(answer);
  std::vector<std::string> ids;
  for (const auto& entry : std::get<msg::History>(answer->base()).messages) {
    ids.push_back(std::get<msg::Message>(entry.base()).message_id);
  }
  // When synced, 7 new messages push out old0 to old6 and the history starts at "old7". When the
  // second rewrite fails, its six are undone and their old entries return, so it starts at "old1".
  const std::size_t kept = fails ? 1 : kWaiting + 1;  // m1 alone, or m1 and every waiting one
  ASSERT_EQ(ids.size(), kMaxChannelHistory);
  EXPECT_EQ(ids.front(), "old" + std::to_string(kept));
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const std::string& id) { return id[0] == 'm'; }),
            static_cast<std::ptrdiff_t>(kept));
  EXPECT_EQ(ids, memory_ids());
  EXPECT_EQ(ids, file_ids());
}

INSTANTIATE_TEST_SUITE_P(Rewrite, GroupCommitHistory, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Fails" : "Synced"; });

// A connection does not wait for the disk: while a rewrite is held, a chat message in a request,
// a repeat of it and another request are all taken at once; their answers come once the message
// is durable, in the order the requests came, after the message itself.
TEST_F(GroupCommit, RequestsAreAnsweredInOrderWithoutHoldingTheConnection) {
  auto outbox = std::make_shared<Outbox>();
  Connection connection(state_, outbox);
  // Polls for up to 30 seconds (3000 tries of 10 ms) and returns what it has, so a missing frame
  // shows up as a short list instead of a hang. It empties the queue on each try and may return
  // more than `count`.
  const auto frames_until = [&](std::size_t count) {
    std::vector<msg::ServerMessage> frames;
    for (int tries = 0; tries < 3000 && frames.size() < count; ++tries) {
      while (auto frame = outbox->try_pop()) frames.push_back(*msg::read_server_message(std::string_view(**frame)));
      if (frames.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return frames;
  };
  connection.handle_text(R"({"type":"JoinChannel","channel_id":"g"})");
  // Welcome, UserJoined, ChannelJoined, AgentList, TaskList.
  ASSERT_EQ(frames_until(5).size(), 5u);

  // Armed after the join has been answered, so that the gate holds m1's rewrite and not the one
  // for the join.
  files_.arm();
  std::thread held([&] { (void)record_noted(1); });
  files_.wait_until_held();
  // Runs on another thread so that a connection that does block is noticed by the timeout below
  // instead of stopping the test.
  auto handled = std::async(std::launch::async, [&] {
    const std::string say =
        R"({"type":"Request","request_id":"r1","message":{"type":"SendMessage","channel_id":"g","recipient_id":null,)"
        R"("conversation_id":"c","content":"hello"}})";
    connection.handle_text(say);
    // The same request id again: it must be answered a second time without recording the message
    // twice.
    connection.handle_text(say);
    connection.handle_text(R"({"type":"Request","request_id":"r2","message":{"type":"ListTasks","channel_id":"g"}})");
  });
  // Checked with EXPECT, not ASSERT: leaving the test here would skip opening the gate and destroy
  // `held` unjoined, which ends the process.
  const bool returned = handled.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the connection waited for the disk";
  EXPECT_FALSE(outbox->try_pop()) << "an answer came before the message was durable";
  files_.open_gate();
  held.join();
  handled.wait();

  // Five frames: the message, two results for r1, the task list and the result for r2.
  const auto frames = frames_until(5);
  std::string seen;
  for (const auto& frame : frames) seen += msg::write(frame) + "\n";
  ASSERT_EQ(frames.size(), 5u) << seen;
  ASSERT_TRUE(std::holds_alternative<msg::Message>(frames[0].base())) << seen;
  EXPECT_EQ(std::get<msg::Message>(frames[0].base()).content, "hello");
  const auto result = [&](std::size_t i) { return std::get<msg::CommandResult>(frames[i].base()); };
  EXPECT_EQ(result(1), (msg::CommandResult{"r1", std::nullopt}));
  EXPECT_EQ(result(2), (msg::CommandResult{"r1", std::nullopt}));
  EXPECT_TRUE(std::holds_alternative<msg::TaskList>(frames[3].base()));
  EXPECT_EQ(result(4), (msg::CommandResult{"r2", std::nullopt}));
  // The message is in the file, after the one whose rewrite was held.
  auto loaded = load_workspace(*state_.workspace_path());
  ASSERT_TRUE(loaded);
  std::vector<std::string> contents;
  for (const auto& entry : loaded->history_messages("g")) {
    // Skips the UserJoined entry that the join left in the history.
    if (const auto* chat = std::get_if<msg::Message>(&entry.base())) contents.push_back(chat->content);
  }
  // "hello" is there once although it was sent twice.
  EXPECT_EQ(contents, (std::vector<std::string>{"text 1", "hello"}));
}

// The frame of a view is made off the workspace writer: the writer goes on with the changes after
// it (another member's message is durable and answered while the view is still being made), and
// the view keeps its place in the asker's queue, which sends nothing behind it until it is made.
TEST_F(GroupCommit, AViewIsMadeOffTheWriterAndKeepsItsPlace) {
  std::mutex jobs_mutex;
  std::vector<AppState::BuildJob> jobs;
  // Collects the jobs instead of running them, so the test decides when a view is made. The mutex
  // is needed because the writer's thread can hand jobs over.
  state_.build_views_with([&](AppState::BuildJob job) {
    std::lock_guard lock(jobs_mutex);
    jobs.push_back(std::move(job));
  });
  const auto run_jobs = [&] {
    std::vector<AppState::BuildJob> held;
    {
      std::lock_guard lock(jobs_mutex);
      // Taken out under the lock but run after it is released, so a job that leads to another one
      // can add it without locking the same mutex twice.
      held.swap(jobs);
    }
    for (auto& job : held) job();
    return held.size();
  };
  const auto drain = [](Outbox& outbox) {
    std::vector<std::string> kinds;
    while (auto frame = outbox.try_pop()) kinds.push_back(std::string(msg::tag(*msg::read_server_message(**frame))));
    return kinds;
  };
  auto asker_queue = std::make_shared<Outbox>();
  auto writer_queue = std::make_shared<Outbox>();
  Connection asker(state_, asker_queue), writer(state_, writer_queue);
  for (auto* connection : {&asker, &writer}) connection->handle_text(R"({"type":"JoinChannel","channel_id":"g"})");
  // The order matters: settling lets the joins hand over their view jobs, running those completes
  // the frames, and draining then leaves both queues empty for the real check.
  state_.settle();
  run_jobs();
  drain(*asker_queue);
  drain(*writer_queue);

  asker.handle_text(R"({"type":"Request","request_id":"r1","message":{"type":"ListHistory","channel_id":"g"}})");
  // Gives the history its place in the delivery order before the other member's message is sent.
  state_.settle();
  writer.handle_text(R"({"type":"Request","request_id":"w1","message":{"type":"SendMessage","channel_id":"g",)"
                     R"("recipient_id":null,"conversation_id":"c","content":"after the view"}})");
  state_.settle();
  EXPECT_EQ(drain(*writer_queue), (std::vector<std::string>{"Message", "CommandResult"}))
      << "the writer waited for the view";
  // The asker is a member too, so the message is already in this queue, held back behind the
  // unfinished history.
  EXPECT_TRUE(drain(*asker_queue).empty()) << "a frame passed the view being made";

  // Exactly one job: the history asked for above. The chat message needs no view.
  EXPECT_EQ(run_jobs(), 1u);
  std::vector<msg::ServerMessage> frames;
  while (auto frame = asker_queue->try_pop()) frames.push_back(*msg::read_server_message(**frame));
  ASSERT_EQ(frames.size(), 3u);
  const auto& history = std::get<msg::History>(frames[0].base());
  EXPECT_EQ(msg::tag(history.messages.back()), "UserJoined");  // taken before the message
  EXPECT_EQ(std::get<msg::Message>(frames[1].base()).content, "after the view");
  // The result comes last, behind the message: it is sent once the history's frame is made, and
  // the message had been queued by then.
  EXPECT_EQ(std::get<msg::CommandResult>(frames[2].base()), (msg::CommandResult{"r1", std::nullopt}));
}

// A kind without log text gives nothing, and `record_with` uses that same answer to decide that a
// message is not recorded. Line breaks and carriage returns in names and titles come out as
// visible escapes, keeping each event on one line.
TEST(ChannelLog, LogLines) {
  msg::Task task;
  task.task_id = "t1";
  task.title = "Fix\nit";
  task.owner_role = "qa";
  task.status = msg::TaskStatus::InProgress;
  const std::pair<msg::ServerMessage, std::optional<std::string>> cases[] = {
      {chat("m", "hello"), "Ada: hello"},
      {chat("m", "psst", "user-1-2"), "Ada (to user-1-2): psst"},
      {msg::UserJoined{"g", "u", "Bob", true}, "* Bob joined"},
      {msg::UserLeft{"g", "u", "Bob\r"}, "* Bob\\r left"},
      {msg::TaskUpdated{"g", task, "Picked up"}, "* Task t1 [in progress] owned by qa: Fix\\nit (Picked up)"},
      {msg::TaskUpdated{"g", task, std::nullopt}, "* Task t1 [in progress] owned by qa: Fix\\nit"},
      {msg::Welcome{"u", 2, {}}, std::nullopt},
      {msg::TaskList{"g", {}}, std::nullopt},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(format_log_line(message), text) << msg::write(message);
}

TEST(Store, RewriteWritesAChangedTaskAgainAndKeepsTheOthers) {
  Store store;
  msg::Task task;
  task.task_id = "t1";
  task.title = "First";
  task.description = "D";
  task.owner_role = "qa";
  store.tasks["g"]["t1"] = task;
  task.task_id = "t2";
  store.tasks["g"]["t2"] = task;
  // This first write makes the store keep each task's text, which the later writes use again.
  const std::string first = write_store(store);
  // A reported change is written again; an unreported one (which the hub never makes) shows that
  // the other task's kept text is what gets written.
  store.tasks["g"]["t1"].title = "Changed";
  // Whoever changes a stored task has to report it like this; without the call the next write puts
  // out the old text, as t2 shows.
  store.task_changed("g", "t1");
  store.tasks["g"]["t2"].title = "Unreported";
  auto back = read_store(write_store(store));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tasks.at("g").at("t1").title, "Changed");
  EXPECT_EQ(back->tasks.at("g").at("t2").title, "First");
  // A removed task leaves nothing behind for a later task of the same id.
  store.tasks["g"].erase("t2");
  EXPECT_FALSE(read_store(write_store(store))->tasks.at("g").contains("t2"));
  task.title = "Again";
  store.tasks["g"]["t2"] = task;
  EXPECT_EQ(read_store(write_store(store))->tasks.at("g").at("t2").title, "Again");
  EXPECT_NE(first, write_store(store));
}

TEST(Store, RoundTripAndReadingForms) {
  Store store;
  msg::Task task;
  task.task_id = "t1";
  task.title = "T";
  task.description = "D";
  task.owner_role = "qa";
  task.status = msg::TaskStatus::InProgress;
  task.claimed_by = "user-1-1";
  task.history.push_back({5, msg::TaskStatus::InProgress, "qa", "Picked up by Ada"});
  // The quotes in the channel id check that map keys are escaped on writing and restored on
  // reading.
  store.tasks["team \"a\""]["t1"] = task;
  store.append_history("team \"a\"", std::make_shared<const std::string>(msg::write(chat("m1", "hi"))));
  std::string text = write_store(store);
  auto back = read_store(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->tasks.at("team \"a\"").at("t1"), task);
  ASSERT_EQ(back->history.at("team \"a\"").size(), 1u);
  EXPECT_EQ(back->history.at("team \"a\"")[0].joined(), store.history.at("team \"a\"")[0].joined());
  // Writing what was read gives the same bytes, so loading and saving an unchanged workspace does
  // not alter it.
  EXPECT_EQ(write_store(*back), text);

  EXPECT_EQ(write_store(Store{}), R"({"tasks":{},"history":{}})");
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  // Reading accepts missing fields, unknown fields and the array form, in which tasks come first
  // and history second. It refuses a repeated field, an unknown message type, a task without its
  // required fields and text after the end.
  const Case cases[] = {
      {R"({"history":{},"tasks":{},"other":[1]})", true, ""},
      {"[{}]", true, ""},
      {"[]", true, ""},
      {R"([{},{"g":[]}])", true, ""},
      {"{}", true, ""},
      {R"({"tasks":{},"tasks":{}})", false, "duplicate field `tasks`"},
      {R"({"history":{"g":[{"type":"Nope"}]}})", false, "Nope"},
      {R"({"tasks":{"g":{"t":{"task_id":"t"}}}})", false, "title"},
      {R"({"tasks":{}} x)", false, "trailing"},
      {"null", false, "null"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto read = read_store(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    // The error is looked at only when reading did fail: asking an `expected` that holds a value
    // for its error is undefined behaviour.
    if (!c.ok && !read) {
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << " -> " << read.error();
    }
  }
}

}  // namespace
}  // namespace server
