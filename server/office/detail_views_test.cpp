/*
 * Runs the read views against a store that holds one team, and compares their JSON with rows the
 * tests have just written. The fixture stores the team before each test, and its helpers add tasks
 * at chosen times and reduce a page to its ids. Paging is tested by feeding next_before back as
 * before, up to and past the last row. The remaining tests cover limits, literal search, exact
 * error texts and the lookup of single records and profile revisions.
 */
#include "server/office/detail_views.h"

#include <gtest/gtest.h>

#include "server/office/actions.h"
#include "server/office/team_commands.h"
#include "tests/support/office_store_fixture.h"

namespace server::office {
namespace {

using common::json::Value;

class DetailViewsTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    OfficeStoreTest::SetUp();
    ASSERT_TRUE(put_team(store(), team()));
  }

  // Stores a task at `at` whose title is `title`.
  void task_at(std::string id, std::uint64_t at, std::string title = "Title") {
    // The time is the caller's because items sorts by it; the id breaks ties.
    auto t = task(std::move(id), "open", at);
    t.title = std::move(title);
    ASSERT_TRUE(put_task(store(), t));
  }

  // Keeps the order of the page, so comparing the result checks sorting as well as content. The
  // page must have "items", since the pointer from find is used unchecked.
  static std::vector<std::string> ids(const Value& page) {
    std::vector<std::string> out;
    for (const Value& v : page.find("items")->as_array()) out.push_back(v.find("id")->as_string());
    return out;
  }
};

TEST_F(DetailViewsTest, ItemsPagesByCursorUntilAnEmptyPage) {
  // Integer division gives t0 and t1 the time 100, t2 and t3 101, and t4 102. With two rows a
  // page, the first cut falls between t3 and t2, which share a time.
  for (int i = 0; i < 5; ++i) task_at("t" + std::to_string(i), 100 + i / 2);  // two pairs share an `at`
  requests::Items r{"team-1", "task", "", std::nullopt, 2};
  std::vector<std::string> seen;
  std::vector<Value> cursors;
  // Four rounds are enough for three filled pages and the empty one; the bound also ends the loop
  // if a cursor never advances.
  for (int page = 0; page < 4; ++page) {
    auto got = items(store(), r);
    ASSERT_TRUE(got) << got.error();
    for (auto& id : ids(*got)) seen.push_back(id);
    cursors.push_back(*got->find("next_before"));
    if (got->find("next_before")->is_null()) break;
    r.before = got->find("next_before")->as_string();
  }
  // Newest first, equal times by id descending; the third page is exactly full of one, then empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"t4", "t3", "t2", "t1", "t0"}));
  ASSERT_EQ(cursors.size(), 4u);
  EXPECT_EQ(cursors[0].as_string(), "101|t3");
  EXPECT_EQ(cursors[2].as_string(), "100|t0");
  EXPECT_TRUE(cursors[3].is_null());
}

TEST_F(DetailViewsTest, ItemsLimitsCursorsAndRefusals) {
  // Numbering from 1000 keeps all ids the same length, so text order agrees with time order. The
  // newest is t1119 at 219, and 120 rows are more than the page cap of 100.
  for (int i = 0; i < 120; ++i) task_at("t" + std::to_string(1000 + i), 100 + i);
  auto count = [&](std::size_t limit, std::optional<std::string> before = std::nullopt) {
    return ids(items(store(), {"team-1", "task", "", before, limit}).value()).size();
  };
  EXPECT_EQ(count(0), 1u);
  EXPECT_EQ(count(100), 100u);
  EXPECT_EQ(count(500), 100u);
  // A cursor without a bar starts from the newest.
  EXPECT_EQ(ids(items(store(), {"team-1", "task", "", "12345", 1}).value()), std::vector<std::string>{"t1119"});
  EXPECT_EQ(items(store(), {"team-1", "tasks", "", std::nullopt, 1}).error(), "Unsupported record category");
  EXPECT_EQ(items(store(), {"team-1", "task", std::string(201, 'q'), std::nullopt, 1}).error(),
            "Search must contain 0\u2013200 characters");
  // This cursor names the oldest task, so nothing lies below it.
  EXPECT_EQ(count(5, "100|t1000"), 0u);
  EXPECT_EQ(ids(items(store(), {"team-2", "task", "", std::nullopt, 5}).value()).size(), 0u);
}

TEST_F(DetailViewsTest, ItemsSearchIsLiteral) {
  task_at("exact", 10, "50%_x");
  // An unescaped percent sign would let "50ab_x" match as well, and an unescaped underscore would
  // let in "50%yx" below.
  task_at("shape", 11, "50ab_x");
  task_at("other", 12, "50%yx");
  task_at("slash", 13, "a\\b");
  EXPECT_EQ(ids(items(store(), {"team-1", "task", "50%_x", std::nullopt, 10}).value()),
            std::vector<std::string>{"exact"});
  // The stored payload escapes the backslash, so its JSON text holds two.
  EXPECT_EQ(ids(items(store(), {"team-1", "task", "a\\\\b", std::nullopt, 10}).value()),
            std::vector<std::string>{"slash"});
  // Blanks are searched for as they stand; if they were trimmed to an empty query, all four tasks
  // would match.
  EXPECT_EQ(ids(items(store(), {"team-1", "task", "   ", std::nullopt, 10}).value()).size(), 0u);
}

TEST_F(DetailViewsTest, RecordsAndRecordDetail) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(audit(store(), "team-1", std::nullopt, std::nullopt, std::nullopt, "owner", "note " + std::to_string(i),
                      10 + i));
  }
  auto page = records(store(), {"team-1", std::nullopt, "", std::nullopt, 2}).value();
  ASSERT_EQ(page.find("records")->size(), 2u);
  EXPECT_EQ(page.find("records")->as_array()[0].find("content")->as_string(), "note 2");
  // This is the number of "note 1", the last on the page. The bound excludes it, which leaves only
  // "note 0" for the next read.
  const std::uint64_t last = page.find("next_before")->as_uint();
  auto rest = records(store(), {"team-1", std::nullopt, "", last, 5}).value();
  ASSERT_EQ(rest.find("records")->size(), 1u);
  EXPECT_EQ(rest.find("records")->as_array()[0].find("content")->as_string(), "note 0");
  auto none = records(store(), {"team-1", std::nullopt, "", 1, 5}).value();
  EXPECT_EQ(none.find("records")->size(), 0u);
  EXPECT_TRUE(none.find("next_before")->is_null());

  const std::uint64_t seq = rest.find("records")->as_array()[0].find("seq")->as_uint();
  EXPECT_EQ(record_detail(store(), {seq}).value().find("content")->as_string(), "note 0");
  EXPECT_EQ(record_detail(store(), {999}).error(), "Source event not found");
  // The largest number checks the edge where adding one would wrap around.
  EXPECT_EQ(record_detail(store(), {UINT64_MAX}).error(), "Source event not found");
}

TEST_F(DetailViewsTest, TeamDetailRevokedAndProfileRevisions) {
  auto detail = team_detail(store(), {"team-1"});
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_FALSE(detail->find("revoked")->as_bool());
  EXPECT_TRUE(detail->find("facts")->is_object());
  // The value "5" is arbitrary here, as any stored tombstone marks the team revoked.
  ASSERT_TRUE(store().set_meta(tombstone_key("team-1"), "5"));
  EXPECT_TRUE(team_detail(store(), {"team-1"}).value().find("revoked")->as_bool());
  EXPECT_EQ(team_detail(store(), {"team-9"}).error(), "team not found");
  EXPECT_EQ(meeting_detail(store(), {"m-9"}).error(), "meeting not found");

  const std::string upper(64, 'A');
  Value payload = Value::object();
  payload.add("sha256", upper);
  // Stored under the bare digest, so the read below succeeds through the second lookup, after the
  // key with the team finds nothing. Upper case also shows that the digest is accepted in either
  // case.
  ASSERT_TRUE(store().put_value("profile_revision", upper, "team-1", "", 1, upper, payload));
  EXPECT_EQ(profile_revision(store(), {"team-1", upper}).value(), payload);
  // One digit short, one too long, and the right length with a last character outside the
  // hexadecimal range.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(profile_revision(store(), {"team-1", bad}).error(), "Invalid profile revision") << bad;
  }
  EXPECT_EQ(profile_revision(store(), {"team-1", std::string(64, 'b')}).error(), "Profile revision not found");
}

}  // namespace
}  // namespace server::office
