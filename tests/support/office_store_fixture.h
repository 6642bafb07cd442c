/*
 * Gives each test an office store opened on office.sqlite3 under dir_, and ready-made records to
 * put in it. SetUp opens the store before the test body runs, and store() and sql() then work on
 * that one instance. The static builders touch no store, and their defaults fit together: jobs,
 * tasks and meetings name member "m1" and team "team-1", which team() creates by default.
 */
#pragma once

// Test-only: an office store in a fresh temporary folder, a second plain connection to look at its
// rows as another process would, and small builders of the office records the tests store.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/office/team.h"
#include "common/office/work.h"
#include "common/sqlite.h"
#include "server/office/store.h"
#include "tests/support/temp_folder.h"

namespace qm_testing {

class OfficeStoreTest : public TempFolderTest {
 protected:
  using Store = server::office::store::Store;

  void SetUp() override {
    auto opened = Store::open(file());
    // A fatal failure here leaves SetUp early, so store_ stays empty and the error is never
    // dereferenced as a store; GoogleTest then skips the test body.
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }

  std::filesystem::path file() const { return dir_ / "office.sqlite3"; }
  Store& store() { return *store_; }

  /// Rows of `sql` on the store's own connection, each row's columns joined by "|", rows by " ".
  std::string sql(std::string_view text, const std::vector<std::string>& params = {}) {
    auto rows = store_->db().query(text, params);
    EXPECT_TRUE(rows) << rows.error();
    std::string out;
    // A failed query has already been reported by the non-fatal check above, so the loop runs over
    // an empty set and the caller gets "".
    for (const auto& row : rows ? *rows : common::sqlite::Rows{}) {
      if (!out.empty()) out += ' ';
      // Two rows (a, b) and (c, d) come out as "a|b c|d"; values are not escaped.
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
    }
    return out;
  }

  // Builders, also for plain tests that need a record and no store.
 public:
  static common::office::Member member(std::string id, std::string name, bool enabled = true) {
    common::office::Member m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.enabled = enabled;
    return m;
  }

  static common::office::Team team(std::string id = "team-1") {
    common::office::Team t;
    t.id = std::move(id);
    t.revision = 3;
    t.owner_name = "Grace";
    t.members = {member("m1", "Ada"), member("m2", "Bo")};
    t.schedule.timezone = "UTC";
    return t;
  }

  static common::office::Job job(std::string id, std::string status = "queued", std::uint64_t due_at = 10,
                                 std::string team_id = "team-1") {
    common::office::Job j;
    j.id = id;
    // Derived from the id, so "j1" gives "occ:j1" and jobs with different ids get different keys.
    // This is why the id is copied above, not moved.
    j.occurrence_key = "occ:" + id;
    j.team_id = std::move(team_id);
    j.member_id = "m1";
    j.kind = "task";
    j.status = std::move(status);
    j.due_at = due_at;
    return j;
  }

  static common::office::OfficeTask task(std::string id, std::string status = "open", std::uint64_t at = 10,
                                         std::string team_id = "team-1") {
    common::office::OfficeTask t;
    t.id = std::move(id);
    t.team_id = std::move(team_id);
    t.title = "Title";
    t.instruction = "Do it";
    t.member_id = "m1";
    t.status = std::move(status);
    t.created_at = at;
    t.updated_at = at;
    return t;
  }

  static common::office::Meeting meeting(std::string id, std::string status = "queued", std::uint64_t at = 10) {
    common::office::Meeting m;
    m.id = std::move(id);
    m.team_id = "team-1";
    m.chair_id = "m1";
    m.status = std::move(status);
    m.created_at = at;
    return m;
  }

  // Pass nullopt for `at` to build a record without a timestamp.
  static common::office::Record record(std::string id, std::string kind, std::optional<std::uint64_t> at = 5,
                                       std::string content = "text") {
    common::office::Record r;
    r.id = std::move(id);
    r.team_id = "team-1";
    r.kind = std::move(kind);
    r.timestamp = at;
    r.content = std::move(content);
    return r;
  }

 protected:
  // Empty until SetUp succeeds; store() and sql() dereference it unchecked.
  std::optional<Store> store_;
};

}  // namespace qm_testing
