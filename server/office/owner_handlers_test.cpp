/*
 * Runs owner_request against a store fixture and real folders. One test saves a team, assigns a
 * task to its member and lists it, each step using ids from the one before. It then compares table
 * dumps around a refused update and checks that engine-served requests get no answer.
 */
#include "server/office/owner_handlers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "server/office/clock.h"
#include "tests/support/office_store_fixture.h"

namespace server::office {
namespace {

namespace fs = std::filesystem;
using common::office::OfficeRequest;
using common::office::Team;
namespace rq = common::office::requests;

class OwnerHandlersTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    OfficeStoreTest::SetUp();
    fs::create_directories(dir_.path() / "office");
    fs::create_directories(dir_.path() / "agent-profiles");
    fs::create_directories(dir_.path() / "workspace");
    // Creates an empty profile file, the one the member's profile_path names below. Its folder
    // must exist first, or the stream would fail without a word.
    std::ofstream(dir_.path() / "agent-profiles" / "worker.toml") << "";
  }
  std::optional<std::expected<common::json::Value, std::string>> run(const OfficeRequest& request) {
    OwnerScope scope{store(),           dir_.path() / "office", dir_.path() / "agent-profiles",
                     "local-owner:abc", std::string(64, 'k'),   false};
    return owner_request(scope, request);
  }
  // Joins the rows of four tables into one text, so a single comparison shows a change left in any
  // of them.
  std::string dump() {
    std::string out;
    for (std::string table : {"entities", "records", "metadata", "outbox"}) out += sql("SELECT * FROM " + table) + "\n";
    return out;
  }
  TestClock clock_{[] { return std::int64_t{1'800'000'000'000}; }};
};

TEST_F(OwnerHandlersTest, RoutesCommandsAndRollsBackRefusals) {
  Team t;
  t.name = "Research";
  t.mission = "Learn";
  t.workspace = (dir_.path() / "workspace").string();
  t.leader_id = "m1";
  t.schedule.timezone = "UTC";
  t.members = {member("m1", "Ada")};
  t.members[0].role = "Lead";
  t.members[0].profile_path = "worker.toml";
  auto saved = run(rq::SaveTeam(t));
  // Two layers are checked: the optional says the request was routed, the expected inside says the
  // handler accepted it.
  ASSERT_TRUE(saved && *saved) << (saved ? saved->error() : "unrouted");
  const std::string id = (*saved)->find("id")->as_string();

  auto assigned = run(rq::Assign{id, "m1", "Look", "Look around", std::nullopt});
  ASSERT_TRUE(assigned && *assigned) << (assigned ? assigned->error() : "unrouted");
  auto page = run(rq::Items{id, "task", "", std::nullopt, 10});
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->find("items")->size(), 1u);

  // A refusal after the handler's first writes leaves nothing behind: the reassignment cancels
  // the task's job before the decision is refused.
  const std::string before = dump();
  rq::TaskUpdate update{
      .task_id = (*assigned)->find("id")->as_string(), .member_id = "m1", .decision = "accept", .note = "n"};
  auto refused = run(update);
  // Tests the outer optional only; the refusal itself sits in the expected inside.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "Only a submitted result with no failed deterministic checks can be accepted");
  EXPECT_EQ(dump(), before);

  // An empty optional means no handler ran here, which differs from a handler that returned an
  // error.
  EXPECT_FALSE(run(rq::Dashboard{}).has_value());
  EXPECT_FALSE(run(rq::Events{}).has_value());
}

}  // namespace
}  // namespace server::office
