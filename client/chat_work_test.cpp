#include "client/chat_work.h"

#include <gtest/gtest.h>

namespace {

TEST(ChatWork, IdsAdvanceTheirCounters) {
  std::uint64_t tasks = 0;
  EXPECT_EQ(client::next_task_id("u", tasks), "task-u-0");
  EXPECT_EQ(client::next_task_id("u", tasks), "task-u-1");
  EXPECT_EQ(tasks, 2u);
  std::uint64_t conversations = 4;
  EXPECT_EQ(client::next_conversation_id("u", conversations), "u-4");
  EXPECT_EQ(conversations, 5u);
}

common::message::AgentInfo agent(std::string user_id, std::string name, std::optional<std::string> role = {}) {
  common::message::AgentInfo info;
  info.user_id = std::move(user_id);
  info.name = std::move(name);
  info.role = std::move(role);
  return info;
}

TEST(ChatWork, FindAgentMatchesNameOrRoleIgnoringAsciiCase) {
  client::Roster roster;
  roster["1"] = agent("1", "Ada");
  roster["2"] = agent("2", "Bot", "Reviewer");
  ASSERT_NE(client::find_agent(roster, "ada"), nullptr);
  EXPECT_EQ(client::find_agent(roster, "ada")->user_id, "1");
  ASSERT_NE(client::find_agent(roster, "REVIEWER"), nullptr);
  EXPECT_EQ(client::find_agent(roster, "REVIEWER")->user_id, "2");
  EXPECT_EQ(client::find_agent(roster, "human"), nullptr);  // no role is not the text "human"
  EXPECT_EQ(client::find_agent(roster, "Ad"), nullptr);
}

TEST(ChatWork, TimestampIdIsNanosecondsSinceTheEpoch) {
  const auto id = client::timestamp_id();
  EXPECT_GE(id.size(), 19u);  // nanoseconds since 1970 have had 19 digits since 2001
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
