/*
 * Builds a small database file by hand, opens it through the store and checks what the opening did
 * to it. Expected teams are read back through the store, while journal rows, entity counts and the
 * version stamp are read by plain SQL. In both tests the store lives in an inner block, so it is
 * closed before scalar() opens its own connection to the file.
 */
#include "server/office/schema_upgrade.h"

#include <gtest/gtest.h>

#include "server/office/actions.h"
#include "tests/support/office_store_fixture.h"

namespace server::office {
namespace {

using common::sqlite::Db;

class SchemaUpgradeTest : public qm_testing::TempFolderTest {
 protected:
  std::filesystem::path file() const { return dir_ / "office.sqlite3"; }

  // A schema-2 file holding `teams` and nothing else.
  void make_v2(const std::vector<Team>& teams) {
    auto db = Db::open(file()).value();
    ASSERT_TRUE(db.exec("PRAGMA user_version=2"));
    ASSERT_TRUE(db.exec(
        "CREATE TABLE entities(kind TEXT NOT NULL,id TEXT NOT NULL,team_id TEXT NOT NULL,status TEXT NOT NULL,"
        "at INTEGER NOT NULL,occurrence TEXT NOT NULL,payload TEXT NOT NULL,PRIMARY KEY(kind,id),"
        "UNIQUE(kind,occurrence))"));
    for (const Team& t : teams) {
      // The team id also serves as the occurrence, which must be unique within a kind, so several
      // teams fit in one file.
      ASSERT_TRUE(db.exec("INSERT INTO entities VALUES('team',?,?,'active',0,?,?)",
                          {t.id, t.id, t.id, common::office::payload(t)}));
    }
  }
  std::string scalar(std::string_view sql) {
    auto db = Db::open(file()).value();
    auto rows = db.query(sql);
    return rows && !rows->empty() ? rows->front().front() : "<none>";
  }
};

TEST_F(SchemaUpgradeTest, TeamWithoutWorkStillGetsItsSaveAndMigrationRecord) {
  Team enabled = qm_testing::OfficeStoreTest::team("team-1");
  enabled.schedule.enabled = true;
  Team disabled = qm_testing::OfficeStoreTest::team("team-2");
  make_v2({enabled, disabled});
  TestClock clock([] { return std::int64_t{4242}; });
  {
    auto store = store::Store::open(file());
    ASSERT_TRUE(store) << store.error();
    const Team upgraded = store->get<Team>("team", "team-1").value();
    EXPECT_FALSE(upgraded.schedule.enabled);
    EXPECT_EQ(upgraded.revision, enabled.revision + 1);
    EXPECT_EQ(upgraded.updated_at, 4242u);
    // The fixture's team starts at revision 3, so the upgrade's snapshot is stored under
    // "team-1:4".
    EXPECT_EQ(store->get<Team>("team_revision", "team-1:4").value(), upgraded);
    EXPECT_EQ(store->get<Team>("team", "team-2").value(), disabled);
  }
  EXPECT_EQ(scalar("SELECT group_concat(team_id||'|'||kind||'|'||at,' ') FROM records"), "team-1|migration|4242");
  EXPECT_EQ(scalar("SELECT count(*) FROM entities WHERE kind='team_revision'"), "1");
  EXPECT_EQ(scalar("PRAGMA user_version"), "3");
}

TEST_F(SchemaUpgradeTest, RunsOnlyForStampTwo) {
  Team enabled = qm_testing::OfficeStoreTest::team("team-1");
  enabled.schedule.enabled = true;
  make_v2({enabled});
  // The same file stamped 3 is already upgraded: its schedule stays on.
  ASSERT_TRUE(Db::open(file()).value().exec("PRAGMA user_version=3"));
  {
    auto store = store::Store::open(file());
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->get<Team>("team", "team-1").value().schedule.enabled);
  }
  // The hand-made file had no records table; reading "0" here shows that opening created it and
  // wrote no migration entry.
  EXPECT_EQ(scalar("SELECT count(*) FROM records"), "0");
}

}  // namespace
}  // namespace server::office
