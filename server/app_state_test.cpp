#include "server/app_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "server/channel_log.h"
#include "server/delivery.h"
#include "server/store.h"
#include "server/workspace.h"
#include "tests/support/temp_folder.h"

namespace server {
namespace {

namespace msg = common::message;
namespace fs = std::filesystem;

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

std::expected<void, std::string> record(AppState& state, const msg::ServerMessage& message) {
  return state.record("g", message, msg::write(message));
}

TEST(AppState, IdsCountFromOneAcrossChannels) {
  AppState state;
  EXPECT_EQ(state.next_message_id(), "msg-" + state.instance + "-1");
  EXPECT_EQ(state.next_message_id(), "msg-" + state.instance + "-2");
  EXPECT_EQ(state.next_user_id(), "user-" + state.instance + "-1");
  EXPECT_GT(std::stoull(state.instance), 1'600'000'000'000ULL);
}

TEST(AppState, HandlesAndChannelChecks) {
  for (std::string ok : {std::string("qa"), std::string("front-end_2"), std::string(64, 'a')}) {
    EXPECT_TRUE(validate_handle(ok)) << ok;
  }
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("q a"), std::string("q.a"),
                          std::string("r\xc3\xb4le")}) {
    auto refused = validate_handle(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Role must be a handle containing letters, numbers, '-' or '_'.");
  }
  Session session;
  session.joined_channels.insert("Ops");
  EXPECT_TRUE(session.require_channel("Ops"));
  EXPECT_EQ(session.require_channel("ops").error(), "Join 'ops' first.");
}

TEST(AppState, OnlyRecordedKindsAreKeptAndHistoryIsCapped) {
  AppState state;  // no workspace path: nothing is written
  ASSERT_TRUE(record(state, msg::Welcome{"u", 2, {}}));
  ASSERT_TRUE(record(state, msg::AgentList{"g", {}}));
  ASSERT_TRUE(record(state, msg::Error{"x"}));
  EXPECT_TRUE(state.lock_store()->history.empty());
  for (std::size_t i = 1; i <= kMaxChannelHistory + 1; ++i) ASSERT_TRUE(record(state, chat(std::to_string(i), "hi")));
  auto history = state.lock_store()->history_messages("g");
  ASSERT_EQ(history.size(), kMaxChannelHistory);
  EXPECT_EQ(std::get<msg::Message>(history.front().base()).message_id, "2");
  EXPECT_EQ(std::get<msg::Message>(history.back().base()).message_id, std::to_string(kMaxChannelHistory + 1));
}

class RecordedWorkspace : public qm_testing::TempFolderTest {
 protected:
  void SetUp() override { state_.use_workspace(dir_ / "workspace.json"); }

  AppState state_;
};

TEST_F(RecordedWorkspace, RecordWritesTheFileAndTheLog) {
  ASSERT_TRUE(record(state_, chat("m1", "line one\nforged line")));
  auto loaded = load_workspace(*state_.workspace_path());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->history.at("g").size(), 1u);
  EXPECT_EQ(loaded->history.at("g")[0], msg::write(chat("m1", "line one\nforged line")));
  std::ifstream log(dir_ / "logs" / "g.log");
  std::string line;
  std::getline(log, line);
  EXPECT_TRUE(line.ends_with("] Ada: line one\\nforged line")) << line;
  EXPECT_FALSE(std::getline(log, line));
}

TEST_F(RecordedWorkspace, FailedWriteLeavesMemoryFileAndLogAsTheyWere) {
  ASSERT_TRUE(record(state_, chat("m1", "kept")));
  fs::create_directories(workspace_temp_path(*state_.workspace_path()));
  auto failed = record(state_, chat("m2", "lost"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not save task/history data: "));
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
    auto participants = state_.lock_participants();
    Participant member;
    member.name = "Ada";
    member.sender = outbox;
    (*participants)["g"].emplace("u1", std::move(member));
  }
  fs::create_directories(workspace_temp_path(*state_.workspace_path()));
  broadcast(state_, "g", msg::UserJoined{"g", "u2", "Bob", false});
  auto first = outbox->try_pop();
  auto second = outbox->try_pop();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*first)->starts_with(R"({"type":"Error","message":"Could not save task/history data: )")) << **first;
  EXPECT_EQ(**second, R"({"type":"UserJoined","channel_id":"g","user_id":"u2","name":"Bob","is_human":false})");
  // A chat message, unlike an event, is not delivered when it cannot be recorded.
  auto routed = route_message(state_, "g", std::nullopt, chat("m1", "hi"));
  EXPECT_FALSE(routed);
  EXPECT_FALSE(outbox->try_pop());
}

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
  store.tasks["team \"a\""]["t1"] = task;
  store.append_history("team \"a\"", msg::write(chat("m1", "hi")));
  std::string text = write_store(store);
  auto back = read_store(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->tasks.at("team \"a\"").at("t1"), task);
  EXPECT_EQ(back->history.at("team \"a\""), store.history.at("team \"a\""));
  EXPECT_EQ(write_store(*back), text);

  EXPECT_EQ(write_store(Store{}), R"({"tasks":{},"history":{}})");
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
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
    if (!c.ok && !read) {
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << " -> " << read.error();
    }
  }
}

}  // namespace
}  // namespace server
