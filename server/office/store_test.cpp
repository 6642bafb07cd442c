/*
 * Exercises opening, writing and transactions on a real database file in a temporary folder.
 * Writes go through the store, while most checks read the file through a separate connection, so
 * they see only what was committed. Tests about opening close the store, or the raw connection
 * that prepared the file, by leaving a block before the next open. Tests with exact stamp or
 * outbox times hold a fixed clock for as long as they write.
 */
#include "server/office/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "server/office/clock.h"
#include "tests/support/temp_folder.h"

namespace server::office::store {
namespace {

using common::office::Job;
using common::office::OfficeTask;
using common::office::Team;
using common::sqlite::Db;

// The helpers share one path, `file()`: `open_store` and `raw` both open it, so a test can prepare
// or inspect the file without going through the store.
class StoreTest : public qm_testing::TempFolderTest {
 protected:
  std::filesystem::path file() const { return dir_ / "office.sqlite3"; }

  Store open_store() {
    auto store = Store::open(file());
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
  }

  // A second, plain connection to the same file: what another process would see.
  Db raw() {
    auto db = Db::open(file());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }

  std::string scalar(std::string_view sql, const std::vector<std::string>& params = {}) {
    auto db = raw();
    auto rows = db.query(sql, params);
    EXPECT_TRUE(rows) << rows.error();
    return rows && !rows->empty() ? rows->front().front() : std::string("<none>");
  }

  // Only the id, the occurrence and the time vary, so two calls with equal arguments give equal
  // records and therefore the same payload.
  static Job job(std::string id, std::string occurrence, std::uint64_t due_at = 10) {
    Job j;
    j.id = std::move(id);
    j.occurrence_key = std::move(occurrence);
    j.team_id = "team-1";
    j.member_id = "m1";
    j.kind = "task";
    j.status = "queued";
    j.due_at = due_at;
    return j;
  }

  // Takes the columns from the record itself. A test that wants columns to disagree with the
  // payload calls `Store::put` directly.
  static std::expected<void, std::string> put(Store& s, const Job& j) {
    return s.put("job", j.id, j.team_id, j.status, j.due_at, j.occurrence_key, j);
  }
};

TEST_F(StoreTest, NewFileHasTheWholeSchemaAndOneStampOwnerOnly) {
  // The clock stays in force until the end of its scope, and the migration stamp checked below
  // takes its time from it.
  TestClock clock([] { return std::int64_t{1'700'000'000'000}; });
  { auto store = open_store(); }
  // The version kept in the database header must agree with the one in `schema_migrations`, which
  // is checked further down.
  EXPECT_EQ(scalar("PRAGMA user_version"), "3");
  // The inner query sorts the names, so the joined text does not depend on the order of creation.
  // Names starting with `sqlite_` are SQLite's own.
  EXPECT_EQ(scalar("SELECT group_concat(name,',') FROM (SELECT name FROM sqlite_master WHERE type='table' AND "
                   "name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "entities,metadata,outbox,records,schema_migrations");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"), "7");
  auto db = raw();
  auto columns = db.query("PRAGMA table_info(entities)");
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->size(), 8u);
  // `parent_id` is the last of the eight columns, the place where ALTER TABLE ADD COLUMN would put
  // it too.
  EXPECT_EQ(columns->back()[1], "parent_id");
  EXPECT_EQ(scalar("SELECT version||':'||applied_at FROM schema_migrations"), "3:1700000000000");
  EXPECT_EQ(scalar("SELECT count(*) FROM entities"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM records"), "0");

  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 means that the owner alone can read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second open, later, keeps the first stamp time and writes nothing.
  TestClock later([] { return std::int64_t{1'800'000'000'000}; });
  { auto store = open_store(); }
  // Joins all stamp rows, so a second row or the later time 1800000000000 would show up here.
  EXPECT_EQ(scalar("SELECT group_concat(version||':'||applied_at) FROM schema_migrations"), "3:1700000000000");
}

TEST_F(StoreTest, ALinkToNothingIsNotFollowedToCreateAFile) {
  const auto target = dir_ / "elsewhere.sqlite3";
  // The link exists but its target does not. An open that followed it and was allowed to create
  // would make the file at the target's place, which the `exists` check rules out.
  std::filesystem::create_symlink(target, file());
  auto store = Store::open(file());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "Office database path is a symbolic link to nothing");
  EXPECT_FALSE(std::filesystem::exists(target));
  // A link to an existing database is that database.
  { auto made = Store::open(target); ASSERT_TRUE(made) << made.error(); }
  // The same link is accepted once its target exists, so it is the dangling link that is refused,
  // not links in general.
  EXPECT_TRUE(Store::open(file()));
}

TEST_F(StoreTest, RefusedStampsLeaveTheFileAlone) {
  struct Case {
    const char* stamp;
    const char* error;
    const char* kept;
  };
  // The store's own schema is version 3, so 4 is the first stamp that is too new. 2147483647 is
  // the largest value `user_version` can hold, and a negative one gets its own error.
  const Case cases[] = {
      {"4", "This Office database needs a newer host; no downgrade was performed", "4"},
      {"2147483647", "This Office database needs a newer host; no downgrade was performed", "2147483647"},
      {"-1", "Invalid Office schema version", "-1"},
  };
  for (const Case& c : cases) {
    // Each case starts from no file, so the stamp and the empty schema checked at the end belong
    // to that case.
    std::filesystem::remove(file());
    {
      auto db = raw();
      ASSERT_TRUE(db.exec(std::string("PRAGMA user_version=") + c.stamp));
    }
    auto store = Store::open(file());
    ASSERT_FALSE(store) << c.stamp;
    EXPECT_EQ(store.error(), c.error);
    EXPECT_EQ(scalar("PRAGMA user_version"), c.kept);
    // No table or index was created before the stamp was refused.
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master"), "0") << c.stamp;
  }
}

TEST_F(StoreTest, ParentsAreBackFilledAtEveryOpen) {
  {
    // A file made before the parent column existed.
    auto db = raw();
    ASSERT_TRUE(db.exec("PRAGMA user_version=1"));
    ASSERT_TRUE(db.exec(
        "CREATE TABLE entities(kind TEXT NOT NULL,id TEXT NOT NULL,team_id TEXT NOT NULL,status TEXT NOT NULL,"
        "at INTEGER NOT NULL,occurrence TEXT NOT NULL,payload TEXT NOT NULL,PRIMARY KEY(kind,id),"
        "UNIQUE(kind,occurrence))"));
    // One kind per rule: a null meeting falls back to the workday, a meeting wins over the
    // workday, and a meeting that is a number counts as none. An artifact with neither has no
    // parent, and the meeting kind gets none even with a workday.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"job", R"({"meeting_id":null,"workday_id":"day-1"})"},
        {"task", R"({"meeting_id":"mtg-1","workday_id":"day-1"})"},
        {"review", R"({"meeting_id":7,"workday_id":"day-2"})"},
        {"artifact", R"({"meeting_id":null})"},
        {"meeting", R"({"workday_id":"day-3"})"},
    };
    for (const auto& [kind, payload] : rows) {
      // The values are given without column names, which fits because the old table has exactly
      // these seven columns.
      ASSERT_TRUE(db.exec("INSERT INTO entities VALUES(?,?,'t','s',0,?,?)", {kind, "x", kind + "-occ", payload}));
    }
  }
  { auto store = open_store(); }
  // An entity without a parent holds empty text rather than NULL; a NULL would drop its whole
  // entry from the joined text.
  EXPECT_EQ(scalar("SELECT group_concat(kind||'='||parent_id,' ') FROM (SELECT * FROM entities ORDER BY kind)"),
            "artifact= job=day-1 meeting= review=day-2 task=mtg-1");

  // A row that gained a parent-less payload later is looked at again by the next open.
  ASSERT_TRUE(raw().exec("INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) "
                         "VALUES('job','y','t','s',0,'y','{\"workday_id\":\"day-9\"}')"));
  { auto store = open_store(); }
  // The file already has the current schema by now, so the fill is not tied to an upgrade.
  EXPECT_EQ(scalar("SELECT parent_id FROM entities WHERE id='y'"), "day-9");
}

TEST_F(StoreTest, UnreadableParentlessPayloadFailsEveryOpenAndWritesNothing) {
  {
    // The file has the old table and no stamp, so an open has both a schema to complete and a
    // parent to fill.
    auto db = raw();
    ASSERT_TRUE(db.exec(
        "CREATE TABLE entities(kind TEXT NOT NULL,id TEXT NOT NULL,team_id TEXT NOT NULL,status TEXT NOT NULL,"
        "at INTEGER NOT NULL,occurrence TEXT NOT NULL,payload TEXT NOT NULL,PRIMARY KEY(kind,id),"
        "UNIQUE(kind,occurrence))"));
    ASSERT_TRUE(db.exec("INSERT INTO entities VALUES('task','t1','t','open',0,'t1','not json')"));
  }
  // The second attempt shows that the first left nothing behind, such as a raised stamp, that
  // would let a later open pass over the row.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto store = Store::open(file());
    ASSERT_FALSE(store);
    // The reader takes the `n` as the start of `null` and meets an `o` at column 2.
    EXPECT_EQ(store.error(), "task t1: expected ident at line 1 column 2");
  }
  // The stamp is still 0 and the old table is still the only one, so the schema work done for this
  // open was not kept either.
  EXPECT_EQ(scalar("PRAGMA user_version"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type='table'"), "1");
}

TEST_F(StoreTest, UnchangedPutWritesNothingAndAChangeKeepsTheRowid) {
  TestClock clock([] { return std::int64_t{5000}; });
  auto store = open_store();
  Job j = job("job-1", "occ-1");
  ASSERT_TRUE(put(store, j));
  // Same record, other columns: nothing is written.
  ASSERT_TRUE(store.put("job", j.id, "other-team", "running", 99, "occ-other", j));
  // Whether anything changed is decided by the payload alone: the other team, status, time and
  // occurrence passed above are ignored when the record is the same.
  EXPECT_EQ(scalar("SELECT team_id||'|'||status||'|'||at||'|'||occurrence FROM entities"), "team-1|queued|10|occ-1");
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox"), "1");
  const std::string rowid = scalar("SELECT rowid FROM entities WHERE id='job-1'");

  // A second job now holds the next rowid. If a change deleted and inserted again, `job-1` would
  // move behind it and the rowid check would fail.
  ASSERT_TRUE(put(store, job("job-0", "occ-0")));
  j.status = "running";
  ASSERT_TRUE(put(store, j));
  EXPECT_EQ(scalar("SELECT rowid FROM entities WHERE id='job-1'"), rowid);
  EXPECT_EQ(scalar("SELECT status FROM entities WHERE id='job-1'"), "running");
  // Three entries for four puts: the unchanged one announced nothing. The times come from the
  // clock, 5000, not from the jobs' own time of 10.
  EXPECT_EQ(scalar("SELECT group_concat(team_id||'/'||kind||'/'||entity_id||'/'||at,' ') FROM outbox"),
            "team-1/job/job-1/5000 team-1/job/job-0/5000 team-1/job/job-1/5000");
  // The payload is the record's canonical text.
  EXPECT_EQ(scalar("SELECT payload FROM entities WHERE id='job-1'"), common::office::payload(j));
}

TEST_F(StoreTest, ParentAndOutboxByKind) {
  auto store = open_store();
  struct Case {
    const char* kind;
    const char* payload;
    const char* parent;
    bool announced;
  };
  // A task AI review looks at `task_id` first and falls back to the meeting when that is not text.
  // A receipt gets a parent but no outbox row, so the two rules are independent. A payload that is
  // an array has no fields to look in and gets no parent, yet is still announced.
  const Case cases[] = {
      {"task", R"({"meeting_id":"m","workday_id":"d"})", "m", true},
      {"task", R"({"meeting_id":null,"workday_id":"d"})", "d", true},
      {"task_ai_review", R"({"meeting_id":"m","task_id":"t"})", "t", true},
      {"task_ai_review", R"({"meeting_id":"m","task_id":3})", "m", true},
      {"receipt", R"({"workday_id":"d"})", "d", false},
      {"profile_revision", R"({})", "", false},
      {"record_attribution", R"({})", "", false},
      {"lineage", R"([1,2])", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "e" + std::to_string(n++);
    auto value = common::json::parse(c.payload);
    ASSERT_TRUE(value);
    // The outbox grows from case to case, so the difference is compared and not the total.
    const std::string before = scalar("SELECT count(*) FROM outbox");
    ASSERT_TRUE(store.put_value(c.kind, id, "t", "s", 1, id, *value));
    EXPECT_EQ(scalar("SELECT parent_id FROM entities WHERE id=?", {id}), c.parent) << c.kind << c.payload;
    EXPECT_EQ(std::stoi(scalar("SELECT count(*) FROM outbox")) - std::stoi(before), c.announced ? 1 : 0) << c.kind;
  }
}

TEST_F(StoreTest, OccurrenceClashStoresNothing) {
  auto store = open_store();
  ASSERT_TRUE(put(store, job("job-1", "occ")));
  // Another id with the occurrence that `job-1` holds. Occurrences are unique within a kind, so
  // this is a constraint error and not an update of `job-1`.
  auto clash = put(store, job("job-2", "occ"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "UNIQUE constraint failed: entities.kind, entities.occurrence");
  EXPECT_EQ(scalar("SELECT count(*) FROM entities"), "1");
  // The outbox still has only the first job's entry, so the refused one was never announced.
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox"), "1");
}

TEST_F(StoreTest, TeamSaveWritesTheTeamAndItsRevision) {
  auto store = open_store();
  Team team;
  team.id = "team-1";
  team.revision = 4;
  team.created_at = 100;
  team.updated_at = 200;
  ASSERT_TRUE(put_team(store, team));
  ASSERT_TRUE(put_team(store, team));  // unchanged: nothing more
  // The revision entity is keyed by team and revision number, here `team-1:4`. It takes its time
  // from `updated_at`, while the team row uses `created_at`.
  EXPECT_EQ(scalar("SELECT group_concat(kind||'|'||id||'|'||status||'|'||at||'|'||occurrence,' ') FROM "
                   "(SELECT * FROM entities ORDER BY kind)"),
            "team|team-1|active|100|team-1 team_revision|team-1:4|saved|200|team-1:4");
  // One entry for each of the two entities; the repeated save added none.
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox"), "2");
  // A changed team under the same revision replaces that snapshot.
  team.name = "Renamed";
  ASSERT_TRUE(put_team(store, team));
  // The revision number did not change, so the key is the same and the snapshot is updated in
  // place rather than added.
  EXPECT_EQ(scalar("SELECT count(*) FROM entities WHERE kind='team_revision'"), "1");
  EXPECT_NE(scalar("SELECT payload FROM entities WHERE id='team-1:4'").find("Renamed"), std::string::npos);
}

TEST_F(StoreTest, InnerTransactionUndoesOnlyItself) {
  auto store = open_store();
  // The callback's value is passed through on success, while an error undoes the work and comes
  // back as the result.
  auto outer = store.transaction([&](Store& s) -> std::expected<int, std::string> {
    if (auto ok = put(s, job("job-1", "occ-1")); !ok) return std::unexpected(ok.error());
    // The inner failure is returned to the outer callback, which is free to ignore it and still
    // commit `job-1`.
    auto inner = s.transaction([&](Store& t) -> std::expected<void, std::string> {
      if (auto ok = put(t, job("job-2", "occ-2")); !ok) return ok;
      return std::unexpected("inner refused");
    });
    EXPECT_EQ(inner.error(), "inner refused");
    return 7;
  });
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, 7);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM entities"), "job-1");
  // The outbox row of `job-2` went with its entity, so nothing announces a job that does not
  // exist.
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox"), "1");

  auto failed = store.transaction([&](Store& s) -> std::expected<void, std::string> {
    if (auto ok = put(s, job("job-3", "occ-3")); !ok) return ok;
    return std::unexpected("outer refused");
  });
  // Returning an error from the outermost callback undoes `job-3`, and the earlier commit of
  // `job-1` stays.
  EXPECT_EQ(failed.error(), "outer refused");
  EXPECT_EQ(scalar("SELECT count(*) FROM entities"), "1");
}

TEST_F(StoreTest, MetadataKeepsTheLastValue) {
  auto store = open_store();
  // A key that was never set is a successful read of an empty optional, not an error.
  auto none = store.meta("owner_principal");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store.set_meta("owner_principal", "first"));
  ASSERT_TRUE(store.set_meta("owner_principal", "second"));
  EXPECT_EQ(store.meta("owner_principal").value(), "second");
  // Metadata changes are not announced, unlike most entity writes.
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox"), "0");
}

TEST_F(StoreTest, NulInAParameterIsRefusedBeforeAnythingRuns) {
  auto store = open_store();
  // The explicit length 5 keeps the NUL and the `x` in the id; without it the text would end at
  // "job". Positions count from 0, hence 3 in the message.
  auto refused = put(store, job(std::string("job\0x", 5), "occ"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nul byte found in provided data at position: 3");
  EXPECT_EQ(scalar("SELECT count(*) FROM entities"), "0");
}

// A record whose stored text would not read back (a text that is not UTF-8, which the JSON writer
// copies as it is) is refused with its row named, before anything is written: neither a new row,
// nor a change of a stored one, nor an outbox row, nor any other entity of the same bulk write.
TEST_F(StoreTest, ARecordThatWouldNotReadBackIsRefusedWithItsRowNamed) {
  auto store = open_store();
  Job stored = job("job-1", "occ-1");
  stored.instruction = "first";
  // A good version is stored first, so the change case has something to damage, and the counts
  // below start at one row rather than none.
  ASSERT_TRUE(put(store, stored));
  const std::string payload = scalar("SELECT payload FROM entities WHERE id='job-1'");

  Job broken = stored;
  // 0xE9 is a lead byte with no continuation byte after it, so the text is not valid UTF-8.
  broken.instruction = "caf\xE9";
  Job fresh = job("job-2", "occ-2");
  // The first two bytes of a four-byte character, followed by a space where the third should be.
  fresh.result = std::string("ok \xF0\x9F then");
  Value bad_value = Value::object();
  // A lead byte at the very end of the text, where its continuation byte is missing.
  bad_value.add("text", Value(std::string("\xC3")));
  const Value good_value = Value::object();
  struct Case {
    const char* label;
    std::function<std::expected<void, std::string>()> write;
    const char* row;
  };
  // The lambdas hold references to the locals above, which therefore have to outlive this list.
  std::vector<Case> cases = {
      {"a change of a stored job", [&] { return put(store, broken); }, "job job-1: "},
      {"a new job", [&] { return put(store, fresh); }, "job job-2: "},
      {"a value", [&] { return store.put_value("lineage", "l-1", "team-1", "linked", 1, "l-1", bad_value); },
       "lineage l-1: "},
      {"a bulk write", [&] {
         // The good entity comes first, so `l-0` would be left behind if the call wrote entities
         // before checking the later ones. The error still names `l-1`.
         const Store::NewEntity entities[] = {
             {"lineage", "l-0", "team-1", "linked", 1, "l-0", &good_value},
             {"lineage", "l-1", "team-1", "linked", 1, "l-1", &bad_value},
         };
         return store.put_all(entities);
       },
       "lineage l-1: "},
  };
  common::office::Record entry;
  entry.id = "rec-1";
  entry.team_id = "team-1";
  entry.kind = "progress";
  // 0xFF does not occur in valid UTF-8 at all. The refusal must leave neither the journal row nor
  // an attribution entity, which the counts below cover.
  entry.content = "step \xFF";
  cases.push_back({"a journal record", [&] { return store.append(entry); }, "record rec-1: "});
  for (const Case& c : cases) {
    auto refused = c.write();
    ASSERT_FALSE(refused) << c.label;
    EXPECT_TRUE(refused.error().starts_with(c.row)) << c.label << ": " << refused.error();
    // The reader's position follows the row name, which shows that the error comes from reading
    // the text back.
    EXPECT_NE(refused.error().find("line 1 column"), std::string::npos) << c.label << ": " << refused.error();
    EXPECT_EQ(scalar("SELECT count(*) FROM entities"), "1") << c.label;
    EXPECT_EQ(scalar("SELECT count(*) FROM outbox"), "1") << c.label;
    // The count alone would miss a damaged `job-1`, as a change adds no row.
    EXPECT_EQ(scalar("SELECT payload FROM entities WHERE id='job-1'"), payload) << c.label;
    EXPECT_EQ(scalar("SELECT count(*) FROM records"), "0") << c.label;
  }
  // The store reads every row it holds.
  auto read = store.get<Job>("job", "job-1");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, stored);
}

// `put_all` leaves the same entity rows (in the same rowid order) and outbox rows as `put_value`
// of each entity in turn, for every case a bulk write meets: new ids, an id given twice with the
// same and with a changed payload, ids stored before with the same or another payload, a kind
// without outbox rows and payloads that name a parent; and more rows than one statement holds.
// A constraint failure anywhere leaves nothing of the call.
TEST_F(StoreTest, PutAllWritesWhatPutValueWritesOneByOne) {
  TestClock clock([] { return std::int64_t{1'700'000'000'000}; });
  const auto value = [](std::string_view text) {
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed);
    return parsed ? std::move(*parsed) : Value();
  };
  // `a` names no parent; the others name a meeting, a workday and a task. `d` is used with the
  // task AI review kind, where `task_id` gives the parent.
  const Value a = value(R"({"n":1})"), b = value(R"({"n":2,"meeting_id":"meeting-1"})"),
              c = value(R"({"workday_id":"day-1","n":3})"), d = value(R"({"task_id":"task-9"})");
  struct Entity {
    const char* kind;
    std::string id;
    const Value* payload;
  };
  std::vector<Entity> before = {{"legacy_event", "kept", &a}, {"legacy_event", "changed", &a}};
  // `e1` repeats unchanged and `e2` changes from `b` to `c` within the call, while `kept` and
  // `changed` meet rows stored earlier. The `legacy_task` entry reuses the id `e1` under another
  // kind and must stay a separate entity.
  std::vector<Entity> bulk = {{"legacy_event", "e1", &a},      {"legacy_event", "e2", &b},
                              {"legacy_event", "e1", &a},      {"legacy_event", "e2", &c},
                              {"legacy_event", "kept", &a},    {"legacy_event", "changed", &b},
                              {"receipt", "r1", &a},           {"task_ai_review", "v1", &d},
                              {"legacy_task", "e1", &c}};
  for (int i = 0; i < 2100; ++i) bulk.push_back({"legacy_event", "many-" + std::to_string(i), i % 2 ? &a : &c});

  // Both tables are read in storage order with their outbox sequence included, so a row written at
  // another position shows up as a difference and not only a missing one.
  const auto dump = [](Store& store) {
    std::vector<std::string> out;
    for (const char* sql : {"SELECT kind,id,team_id,status,at,occurrence,payload,parent_id FROM entities ORDER BY rowid",
                            "SELECT seq,team_id,kind,entity_id,at FROM outbox ORDER BY seq"}) {
      auto rows = store.db().query(sql);
      EXPECT_TRUE(rows) << rows.error();
      if (!rows) continue;
      for (const auto& row : *rows) {
        std::string line;
        for (const auto& column : row) line += column + "|";
        out.push_back(std::move(line));
      }
    }
    return out;
  };
  // The team, the time and the occurrence follow from the id, so both runs get identical columns;
  // the bulk list below has to derive them in the same way.
  const auto put_one = [](Store& store, const Entity& e) {
    return store.put_value(e.kind, e.id, "team-" + e.id, "imported", e.id.size(), e.id, *e.payload);
  };
  std::vector<std::string> one_by_one, together;
  {
    auto store = Store::open(dir_ / "one.sqlite3");
    ASSERT_TRUE(store);
    for (const auto& e : before) ASSERT_TRUE(put_one(*store, e));
    // One transaction around the single puts gives the same all-or-nothing frame that `put_all`
    // provides by itself.
    auto written = store->transaction([&](Store& s) -> std::expected<void, std::string> {
      for (const auto& e : bulk) {
        if (auto put = put_one(s, e); !put) return put;
      }
      return {};
    });
    ASSERT_TRUE(written) << written.error();
    one_by_one = dump(*store);
  }
  {
    auto store = Store::open(dir_ / "all.sqlite3");
    ASSERT_TRUE(store);
    // The rows stored beforehand are written by single puts in both files, so only the bulk part
    // differs between the two runs.
    for (const auto& e : before) ASSERT_TRUE(put_one(*store, e));
    std::vector<Store::NewEntity> entities;
    for (const auto& e : bulk) {
      entities.push_back({e.kind, e.id, "team-" + e.id, "imported", e.id.size(), e.id, e.payload});
    }
    auto written = store->put_all(entities);
    ASSERT_TRUE(written) << written.error();
    together = dump(*store);

    // An occurrence that another id of the kind holds fails the whole call.
    entities = {{"legacy_event", "fresh-1", "t", "imported", 0, "fresh-1", &a},
                {"legacy_event", "fresh-2", "t", "imported", 0, "kept", &a}};
    auto refused = store->put_all(entities);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "UNIQUE constraint failed: entities.kind, entities.occurrence");
    EXPECT_EQ(dump(*store), together);
  }
  EXPECT_EQ(together, one_by_one);
  // The 2100 `many-` ids alone give an entity row and an outbox row each, 4200 in total. The floor
  // keeps two equally short dumps from passing as equal.
  EXPECT_GT(together.size(), 4200u);
}

}  // namespace
}  // namespace server::office::store
