/*
 * Checks how the office team records read from JSON and write back, mostly against fixture files
 * on disk. Each per-record test hands check_kind a fixture prefix and some extra facts; check_kind
 * runs check_fixture over every fixture of that kind, then reads the named ones again for the
 * facts. A fixture passes by matching its expected payload or its expected error, both from text
 * and from a parsed tree. The last tests build their input in code and pin list handling and the
 * exact bytes and digest of a schedule's compact form.
 */
#include "common/office/team.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/digest.h"
#include "tests/support/record_fixtures.h"

namespace office = common::office;
namespace json = common::json;
namespace fs = std::filesystem;
using tests::support::chomp;
using tests::support::fixtures_of;
using tests::support::slurp;
using tests::support::tree_error;

namespace {

const fs::path fixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "office" / "team";

// Reads one fixture as R from text and from a tree, compares with its expected file, and reads a
// written record back from its canonical text and from its value. Gives the record when it reads.
template <class R>
std::optional<R> check_fixture(const std::string& name) {
  // The return type is not void, so gtest's ASSERT macros cannot be used in this function;
  // failures are added by hand and followed by a return where going on makes no sense.
  SCOPED_TRACE(name);
  const std::string payload = slurp(fixtures / (name + ".json"));
  const auto from_text = office::read_text<R>(payload);
  const auto parsed = json::parse(payload);
  // When the text does not parse, the placeholder holds a default R and so counts as a success.
  // That is why every later use of from_tree tests parsed first.
  const auto from_tree = parsed ? office::read_value<R>(*parsed) : std::expected<R, json::ParseError>{};
  // The files beside the fixture choose the branch: with a .out file the read must succeed,
  // without one a .error file supplies the message.
  if (fs::exists(fixtures / (name + ".out"))) {
    const std::string expected = chomp(slurp(fixtures / (name + ".out")));
    // Leaves before the dereferences below, which are undefined on an expected that holds an
    // error.
    if (!from_text) {
      ADD_FAILURE() << from_text.error().to_string();
      return std::nullopt;
    }
    EXPECT_EQ(office::payload(*from_text), expected);
    EXPECT_TRUE(parsed && from_tree && *from_tree == *from_text);
    // The canonical text must read back to an equal record, so a field lost or changed in writing
    // shows up here even if the .out file has the same loss.
    const auto again = office::read_text<R>(office::payload(*from_text));
    EXPECT_TRUE(again && *again == *from_text);
    const auto again_tree = office::read_value<R>(office::to_value(*from_text));
    EXPECT_TRUE(again_tree && *again_tree == *from_text);
    return *from_text;
  }
  const std::string expected = chomp(slurp(fixtures / (name + ".error")));
  if (from_text) {
    ADD_FAILURE() << "read: " << office::payload(*from_text);
  } else {
    EXPECT_EQ(from_text.error().to_string(), expected);
  }
  // A tree carries no text positions, so its message can differ from the text reader's; tree_error
  // supplies the one to compare with.
  const std::string tree_expected = tree_error(fixtures, name, expected, payload);
  if (parsed && from_tree) {
    ADD_FAILURE() << "read from a tree: " << office::payload(*from_tree);
  } else if (parsed) {
    EXPECT_EQ(from_tree.error().to_string(), tree_expected);
  } else {
    // Text that is not JSON never reaches the tree reader, so the parser's own error is compared
    // instead.
    EXPECT_EQ(parsed.error().to_string(), tree_expected);
  }
  return std::nullopt;
}

// Checks every fixture of `kind`, then the record-specific facts named in `facts`.
template <class R>
void check_kind(const std::string& kind, const std::vector<std::pair<std::string, std::function<void(const R&)>>>& facts) {
  const auto names = fixtures_of(fixtures, kind);
  // Without this check a wrong prefix or fixture directory would leave the loop with nothing to do
  // and the test would pass.
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) check_fixture<R>(name);
  for (const auto& [name, fact] : facts) {
    SCOPED_TRACE(name);
    auto record = office::read_text<R>(slurp(fixtures / (name + ".json")));
    // Facts run only on a record that reads, so each name in the list must belong to a fixture
    // with a successful outcome. The first one that fails to read ends check_kind and skips the
    // remaining facts.
    ASSERT_TRUE(record) << record.error().to_string();
    fact(*record);
  }
}

}  // namespace

TEST(OfficeTeamRecords, Team) {
  // The largest-revision fact guards the full 64-bit range: a reader that went through a signed or
  // floating-point number could not return UINT64_MAX exactly.
  check_kind<office::Team>("team", {
      {"team-empty", [](const office::Team& t) { EXPECT_EQ(t, office::Team::default_()); }},
      {"team-positional-id-revision",
       [](const office::Team& t) {
         // Comparing whole records also checks that nothing besides id and revision moved away
         // from its default.
         office::Team expected;
         expected.id = "x";
         expected.revision = 3;
         EXPECT_EQ(t, expected);
       }},
      {"team-full",
       [](const office::Team& t) {
         // The size assertions come before the indexing, since operator[] on a vector has no
         // bounds check.
         ASSERT_EQ(t.members.size(), 2u);
         EXPECT_FALSE(t.members[0].enabled);
         EXPECT_TRUE(t.members[1].enabled);
         ASSERT_EQ(t.schedule.exceptions.size(), 2u);
         EXPECT_EQ(t.schedule.exceptions[1].end_day_offset, 1u);
         EXPECT_EQ(t.policy.acting_leader_id, "member-1");
         EXPECT_EQ(t.policy.guest_grants.at(1).expires_at, std::nullopt);
         EXPECT_EQ(t.limits.closing_grace_minutes, 60u);
       }},
      {"team-revision-largest", [](const office::Team& t) { EXPECT_EQ(t.revision, UINT64_MAX); }},
  });
}

TEST(OfficeTeamRecords, Member) {
  check_kind<office::Member>("member", {
      {"member-empty", [](const office::Member& m) { EXPECT_TRUE(m.enabled); }},
      {"member-positional-six-texts",
       [](const office::Member& m) {
         EXPECT_EQ(m.responsibility, "does");
         EXPECT_TRUE(m.enabled);
       }},
  });
}

TEST(OfficeTeamRecords, WorkTemplate) {
  check_kind<office::WorkTemplate>("work_template", {
      {"work_template-positional-three",
       [](const office::WorkTemplate& t) {
         EXPECT_EQ(t.prompt, "Write");
         EXPECT_EQ(t.member_id, "");
       }},
  });
}

TEST(OfficeTeamRecords, Schedule) {
  check_kind<office::Schedule>("schedule", {
      {"schedule-empty", [](const office::Schedule& s) { EXPECT_EQ(s, office::Schedule::default_()); }},
      {"schedule-exception-closed",
       [](const office::Schedule& s) {
         ASSERT_EQ(s.exceptions.size(), 1u);
         EXPECT_TRUE(s.exceptions[0].closed);
         // These are presence tests on optionals, so even an end_day_offset of 0 would count as
         // given and fail.
         EXPECT_FALSE(s.exceptions[0].start || s.exceptions[0].end || s.exceptions[0].end_day_offset);
       }},
  });
}

TEST(OfficeTeamRecords, ScheduleException) {
  check_kind<office::ScheduleException>("schedule_exception", {
      {"schedule_exception-nulls-absent",
       [](const office::ScheduleException& e) {
         EXPECT_EQ(e.start, std::nullopt);
         EXPECT_EQ(e.end, "12:00");
       }},
  });
}

TEST(OfficeTeamRecords, Workday) {
  check_kind<office::Workday>("workday", {
      {"workday-no-phase", [](const office::Workday& w) { EXPECT_EQ(w.phase, office::opening_phase()); }},
      {"workday-full",
       [](const office::Workday& w) {
         const std::string text = office::payload(w);
         // The stored text sorts its keys, so closes_at leads whatever the order of the fields in
         // the struct.
         EXPECT_TRUE(text.starts_with(R"({"closes_at":)")) << text;
         EXPECT_EQ(office::to_value(w).size(), 9u);
       }},
  });
  // The phase fact above compares with the function itself; this line pins the literal, so a
  // changed return value cannot go unnoticed.
  EXPECT_EQ(office::opening_phase(), "opening");
}

TEST(OfficeTeamRecords, Limits) {
  // 4294967296 is 2^32, one more than a 32-bit unsigned field can hold; stored in one, it would
  // wrap to 0.
  check_kind<office::Limits>("limits", {
      {"limits-empty", [](const office::Limits& l) { EXPECT_EQ(l, office::Limits{}); }},
      {"limits-daily-turns-above-u32", [](const office::Limits& l) { EXPECT_EQ(l.daily_turns, 4294967296u); }},
  });
}

TEST(OfficeTeamRecords, OfficePolicy) {
  check_kind<office::OfficePolicy>("policy", {
      {"policy-empty", [](const office::OfficePolicy& p) { EXPECT_EQ(p, office::OfficePolicy::default_()); }},
      {"policy-retention-partial",
       [](const office::OfficePolicy& p) {
         EXPECT_EQ(p.retention.activity_days, 30u);
         EXPECT_EQ(p.retention.completed_work_days, 730u);
         EXPECT_EQ(p.retention.storage_warning_mib, 1024u);
       }},
  });
}

TEST(OfficeTeamRecords, RetentionPolicy) {
  check_kind<office::RetentionPolicy>("retention", {
      {"retention-partial",
       [](const office::RetentionPolicy& r) {
         // The extra parentheses keep the preprocessor from splitting the macro arguments at the
         // commas inside the braces.
         EXPECT_EQ(r, (office::RetentionPolicy{30, 730, 1024}));
       }},
  });
}

TEST(OfficeTeamRecords, GuestGrant) {
  check_kind<office::GuestGrant>("guest_grant", {
      {"guest_grant-expires-zero",
       [](const office::GuestGrant& g) {
         // Zero is a real expiry instant and does not mean "no expiry": the grant is already over
         // at time 0. Only an absent expiry, as in the null fixture below, stays current up to
         // UINT64_MAX.
         EXPECT_FALSE(g.current(0));
         EXPECT_FALSE(g.current(1));
       }},
      {"guest_grant-positional-four",
       [](const office::GuestGrant& g) {
         EXPECT_TRUE(g.current(4));
         EXPECT_FALSE(g.current(5));  // ends at the instant it names
         EXPECT_FALSE(g.current(6));
       }},
      {"guest_grant-expires-null", [](const office::GuestGrant& g) { EXPECT_TRUE(g.current(UINT64_MAX)); }},
  });
}

TEST(OfficeTeamRecords, GuestInvitation) {
  check_kind<office::GuestInvitation>("guest_invitation", {
      {"guest_invitation-no-reason", [](const office::GuestInvitation& g) { EXPECT_EQ(g.reason, ""); }},
  });
}

TEST(OfficeTeamRecords, ListsAreArraysInOrder) {
  std::vector<office::Member> members(2);
  // The ids are in descending order on purpose, so a writer that sorted members by id would fail
  // the comparisons below.
  members[0].id = "b";
  members[1].id = "a";
  members[1].enabled = false;
  const json::Value list = office::to_value(members);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.as_array()[0], office::to_value(members[0]));
  EXPECT_EQ(list.as_array()[1], office::to_value(members[1]));
  EXPECT_EQ(json::write_compact(office::to_value(std::vector<office::Workday>{})), "[]");
}

TEST(OfficeTeamRecords, GuestListsReadAsArraysOnly) {
  struct Case {
    std::string text;
    std::string from_text;  // the list's payload, or the error
    // Left empty when the tree reader must give the same result as from_text.
    std::string from_tree;
  };
  // Columns count from 1 and name the last character read: null ends at column 4, and in the last
  // case column 14 is the closing quote of the key reason. The map case reports column 0. Tree
  // errors carry the same message without a position.
  const Case cases[] = {
      {"[]", "[]", "[]"},
      {R"([{},{"team_id":"t","expires_at":5}])",
       R"([{"expires_at":null,"member_id":"","source_ids":[],"team_id":""},)"
       R"({"expires_at":5,"member_id":"","source_ids":[],"team_id":"t"}])",
       ""},
      {"null", "invalid type: null, expected a sequence at line 1 column 4", "invalid type: null, expected a sequence"},
      {R"({"team_id":"t"})", "invalid type: map, expected a sequence at line 1 column 0",
       "invalid type: map, expected a sequence"},
      {R"([{}, {"reason":"r"}])",
       "unknown field `reason`, expected one of `team_id`, `member_id`, `source_ids`, `expires_at` at line 1 column 14",
       "unknown field `reason`, expected one of `team_id`, `member_id`, `source_ids`, `expires_at`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto text = office::read_text<std::vector<office::GuestGrant>>(c.text);
    EXPECT_EQ(text ? office::payload(*text) : text.error().to_string(), c.from_text);
    // value() throws if the text does not parse, so every case must be valid JSON, including those
    // the record reader refuses.
    const auto tree = office::read_value<std::vector<office::GuestGrant>>(json::parse(c.text).value());
    EXPECT_EQ(tree ? office::payload(*tree) : tree.error().to_string(), c.from_tree.empty() ? c.from_text : c.from_tree);
  }
  // One list may mix the two forms: the first invitation is given by position, the second is an
  // empty object that takes the defaults.
  const auto invitations = office::read_text<std::vector<office::GuestInvitation>>(R"([["t","m","why"],{}])");
  ASSERT_TRUE(invitations);
  EXPECT_EQ(*invitations, (std::vector<office::GuestInvitation>{{"t", "m", "why"}, {}}));
}

TEST(OfficeScheduleCompactForm, DefaultIsTheFixedBytes) {
  const std::string expected =
      R"({"enabled":false,"timezone":"America/Toronto","weekdays":[1,2,3,4,5],"start":"08:30","end":"18:30",)"
      R"("end_day_offset":0,"report_minutes_before_close":15,"exceptions":[],"missed_run_policy":"catch_up_once",)"
      R"("grace_minutes":720,"overlap_policy":"queue"})";
  // Guards the expected literal itself, so an accidental edit to it is reported before the
  // comparisons with the code.
  ASSERT_EQ(expected.size(), 248u);
  EXPECT_EQ(office::compact(office::Schedule::default_()), expected);
  // The fixed digest catches any change to the bytes or the hash; the comparison after it ties the
  // digest to the compact text.
  EXPECT_EQ(office::compact_digest(office::Schedule::default_()),
            "b3aad1b505c5e6eeedebe4ad44f2e6808460279f899eb82339daad665c97a36f");
  EXPECT_EQ(office::compact_digest(office::Schedule::default_()), common::digest::sha256_hex(expected));
}

TEST(OfficeScheduleCompactForm, ExceptionsInOrderWithNullsAndExactEscapes) {
  office::Schedule s;
  s.enabled = true;
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the c would become part of it.
  s.timezone = "a\tb\x01" "c\x7f/\xc3\xa9\"\\";
  s.exceptions = {office::ScheduleException{"2026-12-24", true, std::nullopt, std::nullopt, std::nullopt},
                  office::ScheduleException{"2026-12-31", false, "10:00", "02:00", 1}};
  EXPECT_EQ(office::compact(s),
            R"({"enabled":true,"timezone":"a\tb\u0001c)" "\x7f" R"(/)" "\xc3\xa9" R"(\"\\","weekdays":[1,2,3,4,5],)"
            R"("start":"08:30","end":"18:30","end_day_offset":0,"report_minutes_before_close":15,"exceptions":[)"
            R"({"date":"2026-12-24","closed":true,"start":null,"end":null,"end_day_offset":null},)"
            R"({"date":"2026-12-31","closed":false,"start":"10:00","end":"02:00","end_day_offset":1}],)"
            R"("missed_run_policy":"catch_up_once","grace_minutes":720,"overlap_policy":"queue"})");
  office::Schedule swapped = s;
  // Exceptions keep their list order in the compact form, so the same two in another order must
  // give another digest.
  std::swap(swapped.exceptions[0], swapped.exceptions[1]);
  EXPECT_NE(office::compact(swapped), office::compact(s));
  EXPECT_NE(office::compact_digest(swapped), office::compact_digest(s));
  // Only the compact form keeps field order; the stored text sorts keys.
  EXPECT_TRUE(office::payload(s).starts_with(R"({"enabled":true,"end":"18:30","end_day_offset":0,"exceptions":[)"));
}
