/*
 * Runs backup and restore against a real store and real folders, with the clock held at one
 * instant so timestamps can be compared exactly. The first fixture seeds archived files together
 * with their records and takes backups; the second adds a separate target for restores. Backup
 * tests look at the folder's contents and the manifest's exact text. Restore tests follow one
 * office through to its paused state, then damage copies of a good backup one detail at a time and
 * expect a particular refusal for each.
 */
#include "server/office/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/digest.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "tests/support/office_store_fixture.h"
#include "tests/support/temp_folder.h"

namespace server::office {
namespace {

namespace fs = std::filesystem;
using common::json::Value;

// Milliseconds, as the manifest's `created_at` shows; the fixture's clock returns this on every
// call.
constexpr std::int64_t kNow = 1'800'000'000'000;

using qm_testing::slurp;
// Truncates first, so writing a shorter text over an existing file leaves no old tail behind.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// The office folder is the test folder itself: the store's file is "office.sqlite3" in it.
class BackupTest : public qm_testing::OfficeStoreTest {
 protected:
  // The base set-up runs first because the rest works in the folder and store it provides.
  void SetUp() override {
    OfficeStoreTest::SetUp();
    fs::create_directories(dir_.path() / "artifacts");
  }

  // Stores one archived file the way `backup` expects it: the file is named by the hash of its
  // contents, and the record carries that hash and the byte count. Returns the hash so a test can
  // find or damage the file.
  std::string artifact(std::string id, const std::string& bytes) {
    const std::string sha = common::digest::sha256_hex(bytes);
    spit(dir_.path() / "artifacts" / sha, bytes);
    common::office::Artifact a{id, "team-1", "m1", "j1", std::nullopt, "out.txt", sha, bytes.size(), 1, 5};
    EXPECT_TRUE(store().put("artifact", id, "team-1", "archived", 5, id, a));
    return sha;
  }

  // A failed backup is recorded as a test failure but does not stop the test; the caller then gets
  // an empty path.
  fs::path backup_ok() {
    auto made = backup(store(), dir_.path());
    EXPECT_TRUE(made) << made.error();
    return made ? fs::path(made->find("path")->as_string()) : fs::path();
  }

  TestClock clock_{[] { return kNow; }};
};

TEST_F(BackupTest, WritesCopiesThenTheManifestLast) {
  ASSERT_TRUE(put_team(store(), team()));
  const std::string sha = artifact("a1", "hello");
  artifact("a2", "hello");  // two records of one file: one copy
  auto made = backup(store(), dir_.path());
  ASSERT_TRUE(made) << made.error();
  const fs::path folder = made->find("path")->as_string();
  EXPECT_EQ(folder.parent_path(), dir_.path() / "backups");
  EXPECT_TRUE(folder.filename().string().starts_with("backup-"));
  const Value& manifest = *made->find("manifest");
  EXPECT_EQ(manifest.find("database_sha256")->as_string(),
            common::digest::sha256_hex(slurp(folder / "office.sqlite3")));
  EXPECT_EQ(manifest.find("created_at")->as_uint(), static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(manifest.find("schema")->as_int(), 3);
  // "hello" is five bytes long, and both records share this single entry.
  EXPECT_EQ(manifest.find("artifacts")->find(sha)->as_uint(), 5u);
  EXPECT_EQ(slurp(folder / "artifacts" / sha), "hello");
  // The text python's json.dumps(manifest, indent=2, sort_keys=True) writes.
  const std::string expected = "{\n  \"artifacts\": {\n    \"" + sha +
                               "\": 5\n  },\n  \"created_at\": 1800000000000,\n  \"credentials_included\": false,\n"
                               "  \"database_sha256\": \"" +
                               manifest.find("database_sha256")->as_string() +
                               "\",\n  \"restore_policy\": \"paused; provider login and profile files must be "
                               "configured separately\",\n  \"schema\": 3\n}";
  // Compares the whole text, so key order, indentation and the absence of a final newline are all
  // fixed.
  EXPECT_EQ(slurp(folder / "manifest.json"), expected);
  // A listing comes in no set order, hence the sort. The exact list also proves that the temporary
  // manifest name is gone.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"artifacts", "manifest.json", "office.sqlite3"}));
  // The clock has not moved, so a different folder shows that names do not depend on time alone.
  EXPECT_NE(backup_ok(), folder);
}

// With no records the "artifacts" key must still be written as an empty object, because a restore
// refuses a manifest that lacks it.
TEST_F(BackupTest, EmptyOfficeHasAnEmptyArtifactsObject) {
  const fs::path folder = backup_ok();
  EXPECT_TRUE(fs::is_empty(folder / "artifacts"));
  EXPECT_NE(slurp(folder / "manifest.json").find("\"artifacts\": {}"), std::string::npos);
}

TEST_F(BackupTest, BadArtifactsLeaveNoManifest) {
  const std::string sha = artifact("a1", "hello");
  // Same length, one letter changed: only the hash can reveal the difference.
  spit(dir_.path() / "artifacts" / sha, "hellO");
  auto changed = backup(store(), dir_.path());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Artifact integrity failure during backup");
  // Dropping the first character leaves 63, which is not a valid digest. Putting it under the same
  // id replaces the first record, so the name check is reached before the damaged file is.
  common::office::Artifact a{"a1", "team-1", "m1", "j1", std::nullopt, "out.txt", sha.substr(1), 5, 1, 5};
  ASSERT_TRUE(store().put("artifact", "a1", "team-1", "archived", 5, "a1", a));
  EXPECT_EQ(backup(store(), dir_.path()).error(), "Invalid artifact hash in backup");
  // Both attempts failed after the database copy and before the manifest, so two folders remain,
  // each with a database and no manifest.
  int folders = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() / "backups")) {
    ++folders;
    EXPECT_TRUE(fs::exists(e.path() / "office.sqlite3"));
    EXPECT_FALSE(fs::exists(e.path() / "manifest.json"));
  }
  EXPECT_EQ(folders, 2);
}

class RestoreTest : public BackupTest {
 protected:
  // The "data" folder does not exist yet, so the restore has to create it.
  fs::path target() const { return target_.path() / "data"; }
  qm_testing::TempFolder target_;
};

TEST_F(RestoreTest, RestoredOfficeIsPausedAndRevoked) {
  Team t = team();
  t.schedule.enabled = true;
  ASSERT_TRUE(put_team(store(), t));
  // A second team in another state shows that only active teams are turned to paused.
  Team archived = team("team-2");
  archived.state = "archived";
  ASSERT_TRUE(put_team(store(), archived));
  // The two jobs take different paths: "saved" is cancelled with its own reason, while "waiting"
  // is left to the general cancelling of the team's work.
  ASSERT_TRUE(put_job(store(), job("saved", "response_saved")));
  ASSERT_TRUE(put_job(store(), job("waiting", "queued")));
  common::office::Approval a;
  a.id = "approval-1";
  a.team_id = "team-1";
  a.status = "pending";
  a.created_at = 7;
  ASSERT_TRUE(store().put("approval", a.id, a.team_id, a.status, 7, a.id, a));
  artifact("a1", "bytes");
  const fs::path folder = backup_ok();

  auto office = restore_folder(folder, target());
  ASSERT_TRUE(office) << office.error();
  EXPECT_EQ(*office, target() / "office");
  auto restored = Store::open(*office / "office.sqlite3").value();
  EXPECT_EQ(restored.meta("host_paused").value(), "true");
  EXPECT_EQ(restored.meta("heartbeat").value(), "null");
  const Team one = restored.get<Team>("team", "team-1").value();
  EXPECT_EQ(one.state, "paused");
  EXPECT_FALSE(one.schedule.enabled);
  // One restore raises the revision by exactly one step from the fixture's value.
  EXPECT_EQ(one.revision, 4u);
  EXPECT_EQ(restored.get<Team>("team", "team-2").value().state, "archived");
  const Job saved = restored.get<Job>("job", "saved").value();
  EXPECT_EQ(saved.status, "cancelled");
  EXPECT_EQ(saved.error, "Recovered saved response retained; effects were not applied during restore");
  EXPECT_EQ(restored.get<Job>("job", "waiting").value().status, "cancelled");
  EXPECT_EQ(restored.get<common::office::Approval>("approval", "approval-1").value().status, "revoked_restore");
  // Expects one restore entry per team, the archived one included.
  auto rows = restored.db().query("SELECT team_id FROM records WHERE kind='restore' ORDER BY team_id", {}).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0] + rows[1][0], "team-1team-2");
  EXPECT_TRUE(fs::exists(*office / "artifacts" / common::digest::sha256_hex("bytes")));
  // Restoring alone creates no owner key; that belongs to opening the office afterwards.
  EXPECT_FALSE(fs::exists(*office / "owner.key"));

  // The first restore has filled the target, so repeating it must be refused before anything is
  // written.
  EXPECT_EQ(restore_folder(folder, target()).error(),
            "Restore requires a fresh target data directory without office storage; the running or original database "
            "is never overwritten");
}

TEST_F(RestoreTest, TamperedBackupsAreRefusedWithoutPublishing) {
  ASSERT_TRUE(put_team(store(), team()));
  const std::string sha = artifact("a1", "bytes");
  const fs::path original = backup_ok();
  const std::string manifest = slurp(original / "manifest.json");
  // Edits a copy of the manifest text and leaves the original intact. `from` must occur in it:
  // `replace` throws when `find` has found nothing.
  auto replaced = [&](std::string from, std::string to) {
    std::string m = manifest;
    m.replace(m.find(from), from.size(), to);
    return m;
  };
  const std::string unsupported = "Unsupported or credential-bearing Office backup manifest";
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> tamper;
    std::string sentence;
  };
  // The same digest in capitals, for the case that gets past the name check but fails against the
  // lower-case hash.
  const std::string upper = [&] {
    std::string u = sha;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const Case cases[] = {
      {"schema 2", [&](auto& f) { spit(f / "manifest.json", replaced("\"schema\": 3", "\"schema\": 2")); },
       unsupported},
      {"schema 3.0", [&](auto& f) { spit(f / "manifest.json", replaced("\"schema\": 3", "\"schema\": 3.0")); },
       unsupported},
      {"schema text", [&](auto& f) { spit(f / "manifest.json", replaced("\"schema\": 3", "\"schema\": \"3\"")); },
       unsupported},
      {"credentials true",
       [&](auto& f) {
         spit(f / "manifest.json", replaced("\"credentials_included\": false", "\"credentials_included\": true"));
       },
       unsupported},
      {"credentials absent",
       [&](auto& f) { spit(f / "manifest.json", replaced("\"credentials_included\": false,", "")); }, unsupported},
      {"database byte",
       [&](auto& f) {
         std::string db = slurp(f / "office.sqlite3");
         // Flips the lowest bit of the middle byte; the size stays the same, so the hash has to
         // catch it.
         db[db.size() / 2] ^= 1;
         spit(f / "office.sqlite3", db);
       },
       "Backup database hash mismatch; restore refused"},
      {"artifact byte", [&](auto& f) { spit(f / "artifacts" / sha, "bytez"); }, "Backup artifact hash/size mismatch"},
      {"artifact size", [&](auto& f) { spit(f / "manifest.json", replaced(": 5\n", ": 6\n")); },
       "Backup artifact hash/size mismatch"},
      {"63-character name", [&](auto& f) { spit(f / "manifest.json", replaced(sha, sha.substr(1))); },
       "Invalid artifact manifest path"},
      {"dotted name", [&](auto& f) { spit(f / "manifest.json", replaced(sha, "../x")); },
       "Invalid artifact manifest path"},
      {"upper-case name",
       [&](auto& f) {
         spit(f / "manifest.json", replaced(sha, upper));
         // The file is renamed along with its entry, so the refusal comes from the hash comparison
         // and not from a missing file.
         fs::rename(f / "artifacts" / sha, f / "artifacts" / upper);
       },
       "Backup artifact hash/size mismatch"},
      {"no artifacts",
       [&](auto& f) {
         // Removes the whole member including its comma, which leaves valid JSON that merely lacks
         // the key.
         const std::string from = "\"artifacts\": {\n    \"" + sha + "\": 5\n  },";
         spit(f / "manifest.json", replaced(from, ""));
       },
       "Artifact manifest missing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own copy and its own data folder, so damage or leftovers from one cannot
    // affect the next.
    const fs::path copy = dir_.path() / ("tampered-" + std::to_string(n));
    const fs::path data = target_.path() / ("data-" + std::to_string(n++));
    fs::copy(original, copy, fs::copy_options::recursive);
    c.tamper(copy);
    auto got = restore_folder(copy, data);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error(), c.sentence) << c.label;
    // Only the published name is checked; a late refusal may leave a staging folder in `data`.
    EXPECT_FALSE(fs::exists(data / "office")) << c.label;
  }
}

}  // namespace
}  // namespace server::office
