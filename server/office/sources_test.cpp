/*
 * Checks the reference rule on plain strings and the source command against a store with two
 * teams. Command calls go through add(), which supplies the transaction the command relies on,
 * under a fixed clock and a fixed owner key. Outcomes are read from the returned JSON, from the
 * saved team and by SQL, and a refusal must leave a dump of the tables unchanged.
 */
#include "server/office/sources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>

#include "common/digest.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "tests/support/office_store_fixture.h"

namespace server::office {
namespace {

using common::json::Value;
namespace requests = common::office::requests;

constexpr std::int64_t kNow = 1'800'000'000'000;
const std::string kReference =
    "Use an HTTP source reference without embedded credentials or secret query parameters; retrieval is not "
    "performed automatically";

TEST(SourceReferences, CredentialFreeHttpOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/a?q=1", true},
      {"http://example.com/", true},
      {"HTTPS://example.com/", false},
      {"ftp://example.com/", false},
      {"https://user@example.com/", false},
      {"https://example.com/?api_KEY=1", false},
      {"https://example.com/?monkey=1", false},
      {"https://example.com/?Token=1", false},
      {"https://example.com/?signature=1", false},
      {"https://example.com/?password=", false},
      {"https://example.com/" + std::string(2000 - 20, 'a'), true},
      {"https://example.com/" + std::string(2000 - 19, 'a'), false},
  };
  for (const auto& [uri, ok] : cases)
    EXPECT_EQ(acceptable_reference(uri), ok) << uri.size() << " " << uri.substr(0, 40);
}

class SourcesTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    OfficeStoreTest::SetUp();
    ASSERT_TRUE(put_team(store(), team()));
    ASSERT_TRUE(put_team(store(), team("team-2")));
  }
  // Joins the rows of four tables into one text, so a stray journal or outbox row shows up as
  // surely as a changed entity.
  std::string dump() {
    std::string out;
    for (std::string table : {"entities", "records", "metadata", "outbox"}) out += sql("SELECT * FROM " + table) + "\n";
    return out;
  }
  std::expected<Value, std::string> add(requests::Source r) {
    // The key is 64 times "k", the same text the redaction test plants in its snapshot.
    SourceScope scope{store(), std::string(64, 'k')};
    return store().transaction([&](Store&) { return source(scope, r); });
  }
  static requests::Source plain(std::string team = "team-1") {
    return {.team_id = team, .title = "Notes", .content = "facts"};
  }
  Team stored_team(std::string id = "team-1") { return store().get<Team>("team", id).value(); }
  TestClock clock_{[] { return kNow; }};
};

TEST_F(SourcesTest, RefusalsChangeNothing) {
  // This source really exists, under team-2, so the case that supersedes it gets past the look-up
  // and reaches the ownership check.
  const std::string other = add(plain("team-2")).value().find("id")->as_string();
  struct Case {
    std::function<void(requests::Source&)> change;
    std::string sentence;
  };
  const Case cases[] = {
      {[](auto& r) { r.title = std::string(161, 't'); }, "Source title must contain 1\u2013160 characters"},
      {[](auto& r) { r.content = ""; }, "Source snapshot must contain 1\u201364000 characters"},
      {[](auto& r) { r.supersedes = "source-none"; }, "source not found"},
      {[&](auto& r) { r.supersedes = other; }, "Superseded source belongs to another team"},
      {[](auto& r) { r.uri = "https://example.com/?KEY=x"; }, kReference},
      {[](auto& r) { r.team_id = "team-9"; }, "team not found"},
  };
  for (const Case& c : cases) {
    // Starting from a valid request and breaking one field ties the expected sentence to one
    // check.
    requests::Source r = plain();
    c.change(r);
    const std::string before = dump();
    auto got = add(r);
    ASSERT_FALSE(got) << c.sentence;
    EXPECT_EQ(got.error(), c.sentence);
    EXPECT_EQ(dump(), before) << c.sentence;
  }
  requests::Source long_title = plain();
  // A title of 160 characters is the longest accepted; the table above refuses 161.
  long_title.title = std::string(160, 't');
  EXPECT_TRUE(add(long_title));
  // Read again after the accepted source, so the archived copy keeps the current revision and
  // approved list.
  Team t = stored_team();
  t.state = "archived";
  ASSERT_TRUE(put_team(store(), t));
  EXPECT_EQ(add(plain()).error(), "Retired team inputs cannot be changed");
}

TEST_F(SourcesTest, StoredSnapshotIsRedactedAndRaisesTheRevision) {
  ::setenv("QM_SOURCES_TEST_TOKEN", "hunter2", 1);
  requests::Source r = plain();
  // Two secrets leave by different ways: the run of "k" matches the scope's owner key, and
  // "hunter2" is the value of the environment variable set above.
  r.content = "key " + std::string(64, 'k') + " and pass hunter2";
  r.uri = "https://example.com/data";
  r.synthetic = true;
  auto got = add(r);
  ::unsetenv("QM_SOURCES_TEST_TOKEN");
  // The variable is already unset here, so a failed assertion, which leaves the test at once, does
  // not carry it into later tests.
  ASSERT_TRUE(got) << got.error();
  const std::string stored = "key [owner credential redacted] and pass [redacted]";
  EXPECT_EQ(got->find("content")->as_string(), stored);
  EXPECT_EQ(got->find("sha256")->as_string(), common::digest::sha256_hex(stored));
  EXPECT_EQ(got->find("retrieved_at")->as_uint(), static_cast<std::uint64_t>(kNow));
  const std::string id = got->find("id")->as_string();
  EXPECT_TRUE(id.starts_with("source-"));
  const Team t = stored_team();
  // The fixture's team is at revision 3, and one approved source raises it by one.
  EXPECT_EQ(t.revision, 4u);
  EXPECT_EQ(t.policy.source_ids, std::vector<std::string>{id});
  EXPECT_EQ(sql("SELECT status FROM entities WHERE kind='source'"), "approved_input");
  EXPECT_EQ(sql("SELECT content FROM records WHERE kind='input'"),
            "Human approved source " + id + " (synthetic: true)");
}

// Fills the list to its limit of 64, shows that a plain 65th is refused without a write, then that
// superseding the first entry makes room.
TEST_F(SourcesTest, SixtyFourApprovedOnlyWithSupersede) {
  std::string first;
  for (int i = 0; i < 64; ++i) {
    auto got = add(plain());
    ASSERT_TRUE(got) << i << ": " << got.error();
    if (i == 0) first = got->find("id")->as_string();
  }
  const std::string before = dump();
  EXPECT_EQ(add(plain()).error(), "Approved source limit reached; supersede an earlier source");
  EXPECT_EQ(dump(), before);
  requests::Source r = plain();
  r.supersedes = first;
  auto got = add(r);
  ASSERT_TRUE(got) << got.error();
  const auto ids = stored_team().policy.source_ids;
  // One id out and one in: 64 - 1 + 1 = 64, with the new id at the end.
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), first), 0);
  EXPECT_EQ(ids.back(), got->find("id")->as_string());
  // The superseded source itself stays stored.
  EXPECT_TRUE(store().get<common::office::Source>("source", first));
}

}  // namespace
}  // namespace server::office
