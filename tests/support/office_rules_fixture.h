#pragma once

// Test-only fixture for the office work rules: an office store in a fresh temporary folder, teams
// of a leader and two employees, and helpers that store meetings, tasks, sources and artifacts the
// way the office does, plus row counts read straight from the database.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/actions.h"
#include "server/office/store.h"
#include "tests/support/temp_folder.h"

namespace qm_testing {

class OfficeRulesTest : public TempFolderTest {
 protected:
  using Team = common::office::Team;
  using Job = common::office::Job;
  using Meeting = common::office::Meeting;
  using OfficeTask = common::office::OfficeTask;

  void SetUp() override {
    auto opened = server::office::store::Store::open(dir_ / "office.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }

  server::office::store::Store& store() { return *store_; }

  // A team "ID" led by "ID-lead" with employees "ID-a" and "ID-b", open around the clock in UTC on
  // every day, so office hours never get in the way unless a test narrows them.
  static Team team(const std::string& id) {
    Team t;
    t.id = id;
    t.revision = 1;
    t.name = "Team " + id;
    t.leader_id = id + "-lead";
    for (const auto& suffix : {"-lead", "-a", "-b"}) {
      common::office::Member m;
      m.id = id + suffix;
      m.name = m.id;
      t.members.push_back(m);
    }
    t.schedule.enabled = true;
    t.schedule.timezone = "UTC";
    t.schedule.weekdays = {1, 2, 3, 4, 5, 6, 7};
    t.schedule.start = "00:00";
    t.schedule.end = "00:00";
    t.schedule.end_day_offset = 1;
    t.schedule.report_minutes_before_close = 0;
    return t;
  }

  void save(const Team& t) {
    auto saved = server::office::store::put_team(store(), t);
    ASSERT_TRUE(saved) << saved.error();
  }

  Meeting meeting(const std::string& id, const Team& t, std::vector<std::string> attendees,
                  std::string status = "queued", bool restricted = false) {
    Meeting m;
    m.id = id;
    m.team_id = t.id;
    m.chair_id = t.leader_id;
    m.status = std::move(status);
    m.draft.kind = "review";
    m.draft.title = "Meeting " + id;
    m.draft.agenda = "Agenda";
    m.draft.invitation_reason = "Reason";
    m.draft.attendees = std::move(attendees);
    m.draft.restricted = restricted;
    m.created_at = 1000;
    EXPECT_TRUE(server::office::put_meeting(store(), m));
    return m;
  }

  OfficeTask task(const std::string& id, const std::string& team_id, std::vector<std::string> dependencies = {},
                  std::string status = "open") {
    OfficeTask t;
    t.id = id;
    t.team_id = team_id;
    t.title = "Task " + id;
    t.instruction = "Do " + id;
    t.member_id = team_id + "-a";
    t.status = std::move(status);
    t.created_at = 1000;
    t.updated_at = 1000;
    t.dependencies = std::move(dependencies);
    t.priority = 2;
    EXPECT_TRUE(server::office::put_task(store(), t));
    return t;
  }

  void put_job(const Job& j) { EXPECT_TRUE(server::office::put_job(store(), j)); }

  Job job(const std::string& id, const Team& t, const std::string& member, std::string status = "queued") {
    Job j;
    j.id = id;
    j.occurrence_key = "occ-" + id;
    j.team_id = t.id;
    j.member_id = member;
    j.kind = "task";
    j.status = std::move(status);
    j.due_at = 1000;
    j.created_at = 1000;
    put_job(j);
    return j;
  }

  // A count straight from the database, e.g. count("entities WHERE kind='job'").
  std::int64_t count(const std::string& from_where) {
    auto rows = store().db().query("SELECT count(*) FROM " + from_where);
    EXPECT_TRUE(rows) << rows.error();
    return rows && !rows->empty() ? std::stoll(rows->front().front()) : -1;
  }

  std::optional<std::string> meta(const std::string& key) {
    auto value = store().meta(key);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  }

  std::optional<server::office::store::Store> store_;
};

}  // namespace qm_testing
