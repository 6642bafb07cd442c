/*
 * Checks the store's read queries, and the journal's append, against rows that each test writes
 * itself. Most rows go in through the typed helpers, while payloads and columns that the typed
 * path would not produce are written with raw SQL. Results are mostly reduced to one string of
 * ids, so a single comparison covers membership, order and error text. The order in which rows are
 * stored matters in several tests, because some queries break ties by it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/office/store.h"
#include "tests/support/office_store_fixture.h"

namespace server::office::store {
namespace {

using common::office::Job;
using common::office::OfficeTask;
using common::office::Team;

class StoreQueryTest : public qm_testing::OfficeStoreTest {
 protected:
  // Files the job under its own columns, with `due_at` as the time that queries sort by. An ASSERT
  // in a helper returns from the helper only, so the calling test goes on after a failure.
  void put_job(const Job& j) {
    ASSERT_TRUE(store().put("job", j.id, j.team_id, j.status, j.due_at, j.occurrence_key, j));
  }
  // The task's id doubles as its occurrence, which keeps occurrences distinct as long as the ids
  // are.
  void put_task(const OfficeTask& t) {
    ASSERT_TRUE(store().put("task", t.id, t.team_id, t.status, t.created_at, t.id, t));
  }
  // Joins the ids in result order, so "c b" and "b c" differ. A failed query becomes "error: ..."
  // text, which lets one EXPECT_EQ check either outcome.
  template <class R>
  static std::string ids(const std::expected<std::vector<R>, std::string>& list) {
    if (!list) return "error: " + list.error();
    std::string out;
    for (const R& r : *list) out += (out.empty() ? "" : " ") + r.id;
    return out;
  }
  // Stores valid JSON of the wrong shape, an `id` that is a number, directly in the table. It
  // passes a JSON validity check and fails only when decoded into a typed record.
  void poison(std::string_view kind, std::string_view id, std::string_view team = "team-1") {
    ASSERT_TRUE(store().db().exec("INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) "
                                  "VALUES(?,?,?,'queued',50,?,'{\"id\":3}')",
                                  {std::string(kind), std::string(id), std::string(team), std::string(id)}));
  }
};

TEST_F(StoreQueryTest, GetMaybeAndUndecodablePayloads) {
  // `get` treats a missing row as an error worded with the kind, while `maybe` succeeds with an
  // empty optional. Callers of `maybe` therefore have two levels to test.
  auto missing = store().get<OfficeTask>("task", "task-404");
  EXPECT_EQ(missing.error(), "task not found");
  EXPECT_EQ(store().get<Job>("job", "anything").error(), "job not found");
  auto absent = store().maybe<Job>("job", "job-404");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // Two rows, so that a `get` which ignored the id could return the wrong one.
  put_job(job("j1"));
  put_job(job("j2"));
  EXPECT_EQ(store().get<Job>("job", "j1").value(), job("j1"));
  poison("job", "bad");
  // The reader's text, after the row it came from.
  const std::string reader = "job bad: invalid type: integer `3`, expected a string at line 1 column 7";
  // In `{"id":3}` the 3 is the seventh character, hence column 7. A single read and a list give
  // the same text, and one unreadable row fails the whole list instead of being skipped.
  EXPECT_EQ(store().get<Job>("job", "bad").error(), reader);
  EXPECT_EQ(store().maybe<Job>("job", "bad").error(), reader);
  EXPECT_EQ(ids(store().list<Job>("job", "team-1", kAll)), "error: " + reader);
  EXPECT_EQ(ids(store().statuses<Job>("job", "queued")), "error: " + reader);
  // The same payload is any JSON document to a caller asking for a value.
  EXPECT_TRUE(store().get<Value>("job", "bad"));
}

// A statement that read into payloads in SQL failed: the row named is the first unreadable one
// among the rows that statement read (by its filter), never an unreadable row of another team or
// status stored before it; none among them gives the statement's own error back.
TEST_F(StoreQueryTest, TheUnreadableRowNamedIsOneTheStatementRead) {
  // The other team's job is stored first and so has the lowest rowid. A lookup that ignored the
  // filter would name it in the first case, where `j-mine` is expected.
  put_job(job("j-other", "cancelled", 10, "team-2"));
  put_job(job("j-mine", "queued", 20, "team-1"));
  put_job(job("j-fine", "queued", 30, "team-1"));
  for (const char* id : {"j-other", "j-mine"}) {
    // Only the payload changes, so the filters on status, team and id still find these rows, and
    // their storage order stays.
    ASSERT_TRUE(store().db().exec("UPDATE entities SET payload='{not json' WHERE kind='job' AND id=?", {id}));
  }
  const std::string reader = ": key must be a string at line 1 column 2";
  struct Case {
    const char* filter;
    std::vector<std::string> params;
    std::string named;
  };
  // The filter `1` accepts both broken rows and so shows the storage order. The last two cases
  // select no row at all and one readable row; both hand back the error passed in.
  const Case cases[] = {
      {"status='queued' AND team_id=?", {"team-1"}, "job j-mine" + reader},
      {"team_id=?", {"team-2"}, "job j-other" + reader},
      {"1", {}, "job j-other" + reader},
      {"status='queued' AND team_id=?", {"team-3"}, "statement error"},
      {"id=?", {"j-fine"}, "statement error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store().unreadable_or("job", c.filter, c.params, "statement error"), c.named) << c.filter;
  }
  // Another kind's rows are never looked at.
  EXPECT_EQ(store().unreadable_or("task", "1", {}, "statement error"), "statement error");
}

// `a` and `b` share time 20, and the higher id wins the tie, so `b` precedes `a`. `x` is the
// newest job but belongs to team-2, so it shows up only when no team is given.
TEST_F(StoreQueryTest, ListOrdersNewestFirstWithinOneTeam) {
  put_job(job("a", "queued", 20));
  put_job(job("b", "queued", 20));
  put_job(job("c", "queued", 30));
  put_job(job("d", "queued", 10));
  put_job(job("x", "queued", 99, "team-2"));
  EXPECT_EQ(ids(store().list<Job>("job", "team-1", kAll)), "c b a d");
  EXPECT_EQ(ids(store().list<Job>("job", "team-1", 2)), "c b");
  // Zero is taken literally here, unlike in the journal search, which raises it to one.
  EXPECT_EQ(ids(store().list<Job>("job", "team-1", 0)), "");
  EXPECT_EQ(ids(store().list<Job>("job", std::nullopt, kAll)), "x c b a d");
  // A limit past SQLite's range is its error, never "no limit".
  EXPECT_EQ(ids(store().list<Job>("job", "team-1", UINT64_MAX)), "error: datatype mismatch");
}

TEST_F(StoreQueryTest, RelatedStatusesAndOccurrences) {
  // `a` and `c` share time 20 but sit in different teams, and neither `related` nor `statuses` is
  // given a team.
  Job a = job("a", "queued", 20), b = job("b", "queued", 10), c = job("c", "queued", 20, "team-2");
  a.meeting_id = b.meeting_id = "meeting-1";
  c.workday_id = "meeting-1";  // a workday that happens to share the text is the same parent text
  // `c` goes in first on purpose: it gets the lowest rowid, which the two tie checks below depend
  // on.
  put_job(c);
  put_job(a);
  put_job(b);
  // Earliest first: `b` at 10 leads. `a` comes before `c` at the same time although `c` was stored
  // earlier, so this tie does not follow storage order.
  EXPECT_EQ(ids(store().related<Job>("job", "meeting-1")), "b a c");
  // Equal times: the entity stored first comes first, even after a later update.
  c.instruction = "changed";
  put_job(c);
  // Here the tie at 20 does follow storage order, which holds only because an update leaves the
  // rowid alone.
  EXPECT_EQ(ids(store().statuses<Job>("job", "queued")), "b c a");
  EXPECT_EQ(ids(store().statuses<Job>("job", "running")), "");

  // The key must match in full and under the same kind: "occ:" is merely a prefix of "occ:a", and
  // the task kind holds no such key.
  EXPECT_TRUE(store().occurrence("job", "occ:a").value());
  EXPECT_FALSE(store().occurrence("job", "occ:").value());
  EXPECT_FALSE(store().occurrence("task", "occ:a").value());
}

TEST_F(StoreQueryTest, OccurrencePrefixStopsBelowTilde) {
  struct Case {
    const char* key;
    bool inside;
  };
  // Keys compare byte by byte. `}` is 0x7d, just below `~` at 0x7e, so it is inside; 0x7f and the
  // UTF-8 lead byte 0xc3 lie above it and are outside. The bare prefix itself counts as a match.
  const Case cases[] = {
      {"day:t", true},          {"day:t:2026", true}, {"day:t-x", true},   {"day:t}", true},
      {"day:t~", false},        {"day:t~x", false},   {"day:t\x7f", false}, {"day:t\xc3\xa9", false},
      {"day:s", false},         {"day:u", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The case index serves as both id and time, so the order of the table is also the expected
    // order of the result.
    Job j = job("j" + std::to_string(n), "queued", static_cast<std::uint64_t>(n));
    j.occurrence_key = c.key;
    ++n;
    put_job(j);
  }
  auto found = store().occurrence_prefix<Job>("job", "day:t");
  ASSERT_TRUE(found) << found.error();
  std::string expected;
  n = 0;
  for (const Case& c : cases) {
    // With the table above this builds "j0 j1 j2 j3".
    if (c.inside) expected += (expected.empty() ? "j" : " j") + std::to_string(n);
    ++n;
  }
  EXPECT_EQ(ids(found), expected);
}

TEST_F(StoreQueryTest, TaskContextPutsOpenWorkFirst) {
  // Stored in mixed order, so neither insertion order nor time alone gives the expected list.
  // `other-team` has the earliest open time and would lead if the team filter were lost.
  put_task(task("done-new", "reported_done", 90));
  put_task(task("open-late", "open", 50));
  put_task(task("blocked-early", "blocked", 10));
  put_task(task("progress-mid", "in_progress", 30));
  put_task(task("open-mid-b", "open", 30));
  put_task(task("cancel-old", "cancelled", 5));
  put_task(task("done-tie", "reported_done", 90));
  put_task(task("other-team", "open", 1, "team-2"));
  // Open work runs 10, 30, 30, 50, and the tie at 30 goes to the higher id, `progress-mid`.
  // Finished work then runs 90, 90, 5, where `done-tie` beats `done-new` the same way.
  EXPECT_EQ(ids(store().task_context("team-1", 100)),
            "blocked-early progress-mid open-mid-b open-late done-tie done-new cancel-old");
  EXPECT_EQ(ids(store().task_context("team-1", 2)), "blocked-early progress-mid");
  // Four open tasks fit, leaving one place for the newest finished one.
  EXPECT_EQ(ids(store().task_context("team-1", 5)), "blocked-early progress-mid open-mid-b open-late done-tie");
}

TEST_F(StoreQueryTest, JournalSearchClampsBoundsAndFilters) {
  // Into an empty journal, so sequence, time and number in the id all agree from 1 to 250. Odd
  // records are responses, even ones notes, and the last ten have no meeting.
  ASSERT_TRUE(store().transaction([&](Store& s) -> std::expected<void, std::string> {
    for (int i = 1; i <= 250; ++i) {
      auto r = record("r" + std::to_string(i), i % 2 ? "response" : "note", i);
      if (i <= 240) r.meeting_id = "meeting-1";
      if (auto ok = s.append(r); !ok) return ok;
    }
    return {};
  }));
  auto count = [&](std::optional<std::string_view> meeting, std::optional<std::string_view> kind,
                   std::optional<std::uint64_t> before, std::uint64_t limit) {
    // EXPECT is used because ASSERT needs a function returning void; a failed search counts as 0.
    auto found = store().records_filtered("team-1", meeting, kind, "", before, limit);
    EXPECT_TRUE(found) << found.error();
    return found ? found->size() : 0;
  };
  // The limit is clamped to 1 at the bottom and 200 at the top, though 250 records match.
  EXPECT_EQ(count(std::nullopt, std::nullopt, std::nullopt, 0), 1u);
  EXPECT_EQ(count(std::nullopt, std::nullopt, std::nullopt, 500), 200u);
  EXPECT_EQ(count(std::nullopt, std::nullopt, 1, 200), 0u);
  // The bound is exclusive: before 11 leaves 1 to 10, and before 1 leaves nothing.
  EXPECT_EQ(count(std::nullopt, std::nullopt, 11, 200), 10u);
  EXPECT_EQ(count("", "", std::nullopt, 200), count(std::nullopt, std::nullopt, std::nullopt, 200));
  // Odd numbers below 101 run from 1 to 99, which makes 50.
  EXPECT_EQ(count("meeting-1", "response", 101, 200), 50u);
  EXPECT_EQ(count("meeting-2", std::nullopt, std::nullopt, 200), 0u);

  auto newest = store().records_filtered("team-1", std::nullopt, std::nullopt, "", std::nullopt, 3);
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)[0].seq, 250u);
  EXPECT_EQ((*newest)[2].seq, 248u);
  // Record 250 is one of the ten without a meeting.
  EXPECT_FALSE((*newest)[0].meeting_id);
  EXPECT_EQ((*newest)[0].timestamp, 250u);
  ASSERT_TRUE((*newest)[0].attribution);
  // `append` made this attribution, as the record brought none. No team is stored in this test, so
  // the revision is null.
  EXPECT_EQ(common::json::write_canonical(*(*newest)[0].attribution),
            R"({"member_id":null,"name":"Office runtime","principal":null,"team_revision":null,"type":"runtime"})");

  auto responses = store().meeting_responses("team-1", "meeting-1");
  ASSERT_TRUE(responses);
  ASSERT_EQ(responses->size(), 120u);  // every odd record up to 240
  // Oldest first, the reverse of what `records_filtered` returns.
  EXPECT_EQ(responses->front().seq, 1u);
  EXPECT_EQ(responses->back().seq, 239u);
}

TEST_F(StoreQueryTest, MeetingResponsesAreTheNewest200OldestFirst) {
  ASSERT_TRUE(store().transaction([&](Store& s) -> std::expected<void, std::string> {
    for (int i = 1; i <= 250; ++i) {
      auto r = record("r" + std::to_string(i), "response", i);
      r.meeting_id = "meeting-1";
      if (auto ok = s.append(r); !ok) return ok;
    }
    return {};
  }));
  auto responses = store().meeting_responses("team-1", "meeting-1");
  ASSERT_TRUE(responses);
  ASSERT_EQ(responses->size(), 200u);
  // Of 250 responses the oldest 50 fall away, so the list starts at r51. Taking the first 200 in
  // ascending order would have ended at r200 instead.
  EXPECT_EQ(responses->front().id, "r51");
  EXPECT_EQ(responses->back().id, "r250");
}

TEST_F(StoreQueryTest, JournalColumnsReadBackAsTheRecordSays) {
  // Rows written by older code or by hand: NULL and empty optional columns, odd times, no
  // attribution entity.
  const char* rows[] = {
      "INSERT INTO records(id,team_id,meeting_id,member_id,job_id,kind,at,content) "
      "VALUES('null','team-1',NULL,NULL,NULL,'k',NULL,'c')",
      "INSERT INTO records(id,team_id,meeting_id,member_id,job_id,kind,at,content) "
      "VALUES('empty','team-1','','','','k','','c')",
      "INSERT INTO records(id,team_id,kind,at,content) VALUES('negative','team-1','k',-1,'c')",
      "INSERT INTO records(id,team_id,kind,at,content) VALUES('fraction','team-1','k',1.5,'c')",
      "INSERT INTO records(id,team_id,kind,at,content) VALUES('word','team-1','k','soon','c')",
      "INSERT INTO records(id,team_id,meeting_id,member_id,job_id,kind,at,content) "
      "VALUES('full','team-1','m','p','j','k',7,'c')",
  };
  // Raw inserts bypass `append`, which is why no attribution entity exists for these records.
  for (const char* row : rows) ASSERT_TRUE(store().db().exec(row));
  auto found = store().records_filtered("team-1", std::nullopt, std::nullopt, "", std::nullopt, 200);
  ASSERT_TRUE(found) << found.error();
  // All six rows come back: an odd time or a missing attribution does not drop a record or fail
  // the search.
  ASSERT_EQ(found->size(), 6u);
  for (const auto& r : *found) {
    SCOPED_TRACE(r.id);
    EXPECT_FALSE(r.attribution);
    if (r.id == "full") {
      EXPECT_EQ(r.meeting_id, "m");
      EXPECT_EQ(r.member_id, "p");
      EXPECT_EQ(r.job_id, "j");
      EXPECT_EQ(r.timestamp, 7u);
    } else {
      // NULL, empty text, -1, 1.5 and a word all read as no time, and NULL and empty columns both
      // read as absent.
      EXPECT_FALSE(r.meeting_id || r.member_id || r.job_id || r.timestamp);
    }
  }
}

TEST_F(StoreQueryTest, HostileTextsAreStoredAndFoundLiterally) {
  // The text carries a quote, a semicolon and an SQL comment mark. It is used as id, kind, content
  // and search, so each of those paths has to bind it as a value.
  const std::string hostile = "'; DROP TABLE records;--";
  Job j = job(hostile);
  put_job(j);
  EXPECT_EQ(store().get<Job>("job", hostile).value().id, hostile);
  ASSERT_TRUE(store().append(record(hostile, hostile, 1, hostile)));
  auto found = store().records_filtered("team-1", std::nullopt, hostile, hostile, std::nullopt, 10);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().content, hostile);
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name='records'"), "1");
  // The NUL is at index 1 of the search but is reported at 2, because the pattern puts a `%` in
  // front.
  EXPECT_EQ(store().records_filtered("team-1", std::nullopt, std::nullopt, std::string("a\0b", 3), std::nullopt, 1)
                .error(),
            "nul byte found in provided data at position: 2");
}

// ---- the journal's write side -----------------------------------------------------------------

TEST_F(StoreQueryTest, AttributionByKindJobAndTeam) {
  ASSERT_TRUE(put_team(store(), team()));
  // The principal comes from the metadata, not from the team, so it is present even for a team
  // that is not stored.
  ASSERT_TRUE(store().set_meta("owner_principal", "owner-key-7"));
  Job mine = job("job-m2");
  mine.member_id = "m2";
  put_job(mine);
  Job stranger = job("job-x");
  // `m9` is not on the team's roster, so there is no display name to find for it.
  stranger.member_id = "m9";
  put_job(stranger);

  struct Case {
    const char* name;
    const char* kind;
    const char* team;
    const char* job;
    const char* member;
    const char* attribution;
  };
  // The kind picks the side, except that progress counts as AI work only when it names a job. The
  // member is the record's own, else the job's, and human entries carry none. A member outside the
  // roster is shown by id, an AI entry without a member as Worker, and an owner without a stored
  // team as Owner.
  const Case cases[] = {
      {"progress of a roster member's job", "progress", "team-1", "job-m2", nullptr,
       R"({"member_id":"m2","name":"AI · Bo","principal":null,"team_revision":3,"type":"ai"})"},
      {"progress without a job", "progress", "team-1", nullptr, "m1",
       R"({"member_id":"m1","name":"Office runtime","principal":null,"team_revision":3,"type":"runtime"})"},
      {"direction", "direction", "team-1", nullptr, nullptr,
       R"({"member_id":null,"name":"Human CEO · Grace","principal":"owner-key-7","team_revision":3,"type":"human"})"},
      {"owner record of a missing team", "owner", "team-404", nullptr, nullptr,
       R"({"member_id":null,"name":"Human CEO · Owner","principal":"owner-key-7","team_revision":null,"type":"human"})"},
      {"member outside the roster", "dissent", "team-1", "job-x", nullptr,
       R"({"member_id":"m9","name":"AI · m9","principal":null,"team_revision":3,"type":"ai"})"},
      {"job that is not stored", "response", "team-1", "job-gone", nullptr,
       R"({"member_id":null,"name":"AI · Worker","principal":null,"team_revision":3,"type":"ai"})"},
      {"record's own member wins over the job's", "blocker", "team-1", "job-m2", "m1",
       R"({"member_id":"m1","name":"AI · Ada","principal":null,"team_revision":3,"type":"ai"})"},
      {"neither side", "cancellation", "team-1", "job-m2", nullptr,
       R"({"member_id":"m2","name":"Office runtime","principal":null,"team_revision":3,"type":"runtime"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own id, since `append` keeps the first record stored under an id.
    auto r = record("rec-" + std::to_string(n++), c.kind);
    r.team_id = c.team;
    if (c.job) r.job_id = c.job;
    if (c.member) r.member_id = c.member;
    ASSERT_TRUE(store().append(r));
    // Reads the stored entity, which shares the record's id, so the exact canonical text is
    // compared.
    EXPECT_EQ(sql("SELECT payload FROM entities WHERE kind='record_attribution' AND id=?", {r.id}), c.attribution);
  }
}

TEST_F(StoreQueryTest, AppendKeepsTheFirstRecordAndItsOwnAttribution) {
  // The record has no time. It is stored as empty text rather than NULL, since NULL would turn the
  // whole concatenation below into NULL.
  auto r = record("rec-1", "progress", std::nullopt, "first");
  r.attribution = common::json::parse(R"({"custom":[1,2]})").value();
  ASSERT_TRUE(store().append(r));
  r.content = "second";
  // The second append has no attribution of its own, so a derived one would replace the custom one
  // if a repeat were not ignored.
  r.attribution.reset();
  ASSERT_TRUE(store().append(r));
  EXPECT_EQ(sql("SELECT at||'|'||content FROM records"), "|first");
  // The attribution and the outbox row use 0 where the record has no time. There is one outbox
  // row, so the repeat announced nothing.
  EXPECT_EQ(sql("SELECT at||'|'||payload FROM entities WHERE kind='record_attribution'"), R"(0|{"custom":[1,2]})");
  EXPECT_EQ(sql("SELECT kind||'|'||entity_id||'|'||at FROM outbox"), "record|rec-1|0");
}

TEST_F(StoreQueryTest, AppendUndoesItsRecordWhenTheTeamCannotBeRead) {
  // The stored revision is -1, which an unsigned field cannot hold, so decoding the team fails.
  ASSERT_TRUE(store().db().exec("INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) "
                                "VALUES('team','team-1','team-1','active',0,'team-1','{\"revision\":-1}')"));
  auto r = record("rec-1", "note");
  r.attribution = common::json::parse("{}").value();  // its own attribution does not spare the team read
  auto failed = store().append(r);
  ASSERT_FALSE(failed);
  // In `{"revision":-1}` the number ends at the fourteenth character, hence column 14.
  EXPECT_EQ(failed.error(), "team team-1: invalid value: integer `-1`, expected u64 at line 1 column 14");
  // All three counts are read in one statement; any of them above 0 would mean that part of the
  // failed append was kept.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM records)||'|'||(SELECT count(*) FROM outbox)||'|'||"
                "(SELECT count(*) FROM entities WHERE kind='record_attribution')"),
            "0|0|0");
}

}  // namespace
}  // namespace server::office::store
