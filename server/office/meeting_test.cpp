/*
 * Tests how create_meeting turns a draft into a stored meeting, its queued jobs and an audit
 * record, and which error it gives when it refuses. The fixture keeps a host team and a guest team
 * with grants in both directions, so a plain draft passes and a test has to break just the rule it
 * is about. The host team is handed over from memory, while the guest team is found through the
 * store, so a change to the guests counts only after save(). The clock is passed in as well, which
 * keeps due times, expiry and daily limits exact.
 */
#include "server/office/meeting.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "server/office/actions.h"
#include "tests/support/office_rules_fixture.h"

namespace server::office {
namespace {

using common::office::GuestInvitation;
using common::office::MeetingDraft;

// 2026-10-05 (a Monday) 12:00 UTC.
constexpr std::uint64_t kNoon = 1791201600000;
// Times here are in milliseconds, so whole hours can be added to kNoon.
constexpr std::uint64_t kHour = 3'600'000;

// Shared setup for the meeting tests. Changes a test makes to host_ and guests_ last until that
// test ends, because SetUp builds both anew for each one.
class MeetingTest : public qm_testing::OfficeRulesTest {
 protected:
  void SetUp() override {
    OfficeRulesTest::SetUp();
    host_ = team("h");
    guests_ = team("g");
    // The stock members give way to g-0 through g-8. Nine are needed because eight guests is the
    // most a meeting takes, and the case above that bound should fail on the number alone, not on
    // an unknown member.
    guests_.members.clear();
    for (int i = 0; i < 9; ++i) {
      common::office::Member m;
      m.id = "g-" + std::to_string(i);
      guests_.members.push_back(m);
      // Inviting a guest takes a grant from each side: the host's names team g, the guest team's
      // names team h. Both are open here, with no sources and no expiry. The grants are added in
      // member order, so guest_grants[1] is the one for g-1, which later tests rely on.
      host_.policy.guest_grants.push_back({"g", m.id, {}, std::nullopt});
      guests_.policy.guest_grants.push_back({"h", m.id, {}, std::nullopt});
    }
    // The leader must be one of the new members, since the old ones were cleared.
    guests_.leader_id = "g-0";
    save(host_);
    save(guests_);
  }

  // A valid draft with one attendee and no leader listed. create_meeting puts the leader in front,
  // so this draft stands for two people, h-lead and h-a, in the turn counts below.
  static MeetingDraft draft() {
    MeetingDraft d;
    d.kind = "review";
    d.title = "Weekly review";
    d.agenda = "Go through the open work";
    d.invitation_reason = "Status";
    d.attendees = {"h-a"};
    return d;
  }

  // Runs create_meeting in a transaction with host_ as it stands in memory, so limits, schedule
  // and grants can be changed on it without saving. The workday id is the same whatever date the
  // draft asks for.
  std::expected<Meeting, std::string> create(MeetingDraft d, const Actor& actor = Actor::owner(),
                                             std::uint64_t now = kNoon) {
    return store().transaction(
        [&](store::Store& s) { return create_meeting(s, host_, d, "day:h:2026-10-05", actor, now); });
  }

  Team host_;
  Team guests_;
};

TEST_F(MeetingTest, StoresTheMeetingItsJobsAndTheAudit) {
  MeetingDraft d = draft();
  d.attendees = {"h-a", "h-b"};
  d.guests = {GuestInvitation{"g", "g-1", "Expertise"}};
  auto made = create(d);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->id.starts_with("meeting-"));
  EXPECT_EQ(made->status, "queued");
  EXPECT_EQ(made->chair_id, "h-lead");
  // The draft named only h-a and h-b; the leader is added at the front, which also gives the chair
  // the first turn.
  EXPECT_EQ(made->draft.attendees, (std::vector<std::string>{"h-lead", "h-a", "h-b"}));
  EXPECT_EQ(made->workday_id, "day:h:2026-10-05");
  EXPECT_EQ(made->created_at, kNoon);
  // Reading the row back and comparing the whole value catches a field that is returned but not
  // stored.
  EXPECT_EQ(store().get<Meeting>("meeting", made->id), *made);

  auto jobs = store().related<Job>("job", made->id);
  ASSERT_TRUE(jobs) << jobs.error();
  // Three attendees and one guest take a turn each, and the summary makes five.
  ASSERT_EQ(jobs->size(), 5u);
  // Keyed by ordinal so that the test doesn't depend on the order in which related() returns rows.
  // Two jobs sharing an ordinal would collapse into one entry, and at() below would then throw for
  // the missing one.
  std::map<std::uint64_t, Job> by_ordinal;
  for (const auto& j : *jobs) by_ordinal[j.ordinal] = j;
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"h-lead", "meeting_turn", ":turn:0"},
      {"h-a", "meeting_turn", ":turn:1"},
      {"h-b", "meeting_turn", ":turn:2"},
      {"guest:g:g-1", "meeting_turn", ":turn:3"},
      {"h-lead", "summary", ":summary"}};
  for (std::uint64_t i = 0; i < expected.size(); ++i) {
    const Job& j = by_ordinal.at(i);
    EXPECT_EQ(j.member_id, std::get<0>(expected[i])) << i;
    EXPECT_EQ(j.kind, std::get<1>(expected[i])) << i;
    EXPECT_EQ(j.occurrence_key, made->id + std::get<2>(expected[i])) << i;
    EXPECT_EQ(j.due_at, kNoon) << i;
    EXPECT_EQ(j.meeting_id, made->id) << i;
    EXPECT_EQ(j.workday_id, "day:h:2026-10-05") << i;
    // Ordinals 0 to 3 are the turns and carry the agenda; ordinal 4 is the summary and carries the
    // fixed instruction instead.
    EXPECT_EQ(j.instruction, i < 4 ? "Go through the open work" : std::string(kSummaryInstruction)) << i;
  }

  // A single audit row is expected, under the leader's id even though the owner convened. Its text
  // lists the attendees but not the guest g-1.
  auto rows = store().db().query("SELECT member_id,kind,content FROM records WHERE meeting_id=?", {made->id});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], "h-lead");
  EXPECT_EQ((*rows)[0][1], "meeting");
  EXPECT_EQ((*rows)[0][2],
            "owner convened Weekly review with h-lead, h-a, h-b. Reason: Status. Office meeting review scope: "
            "participants and human CEO.");
}

TEST_F(MeetingTest, LeaderConvenesAndAMemberCalledOwnerIsOnlyAMember) {
  auto by_leader = create(draft(), Actor::member("h-lead"));
  ASSERT_TRUE(by_leader) << by_leader.error();
  auto rows = store().db().query("SELECT content FROM records WHERE meeting_id=?", {by_leader->id});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_TRUE((*rows)[0][0].starts_with("h-lead convened Weekly review with h-lead, h-a."));

  // A member whose id is "owner" gets no owner rights: not the leader, so it may not convene.
  host_.members[1].id = "owner";
  save(host_);
  MeetingDraft d = draft();
  d.attendees = {"owner"};
  EXPECT_EQ(create(d, Actor::member("owner")).error(), "Only the appointed leader or CEO can convene meetings");
  // After-hours permission is refused even to the leader, so success here shows that rights come
  // from the kind of actor and not from the text of its id.
  d.after_hours = true;
  EXPECT_TRUE(create(d, Actor::owner()));
}

// Each case spoils a valid draft, the host or the guest team and names the error expected. Some
// cases break two rules at once, and the message then shows which check runs first.
TEST_F(MeetingTest, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    const char* what;
    std::function<void(MeetingDraft&, Team& host, Team& guests)> change;
    std::string error;
    // Last and with a default, so that only cases about a member's rights need to name an actor.
    Actor actor = Actor::owner();
  };
  // Some cases capture this by reference; it is declared before the table and so outlives it.
  const auto one_guest = [](MeetingDraft& d) { d.guests = {GuestInvitation{"g", "g-1", "Expertise"}}; };
  const std::vector<Case> cases = {
      {"no leader", [](MeetingDraft&, Team& h, Team&) { h.members[0].enabled = false; },
       "The appointed leader is unavailable and no permitted acting leader is configured"},
      {"empty title",
       [](MeetingDraft& d, Team&, Team&) {
         d.title = " ";
         // The second fault is deliberate: the title has to be refused before the kind is looked
         // at.
         d.kind = "Standup";
       },
       "Meeting title must contain 1\u2013160 characters"},
      {"long agenda", [](MeetingDraft& d, Team&, Team&) { d.agenda.assign(16001, 'a'); },
       "Agenda must contain 1\u201316000 characters"},
      {"empty reason", [](MeetingDraft& d, Team&, Team&) { d.invitation_reason = ""; },
       "Invitation reason must contain 1\u20134000 characters"},
      {"kind", [](MeetingDraft& d, Team&, Team&) { d.kind = "Standup"; }, "Choose a standup, review or one-on-one"},
      {"employee convenes", [](MeetingDraft& d, Team&, Team&) { d.scheduled_local = "bad"; },
       "Only the appointed leader or CEO can convene meetings", Actor::member("h-a")},
      {"leader after hours", [](MeetingDraft& d, Team&, Team&) { d.after_hours = true; },
       "Only the CEO can authorize after-hours exceptions", Actor::member("h-lead")},
      {"local without T", [](MeetingDraft& d, Team&, Team&) { d.scheduled_local = "2026-10-05 09:00"; },
       "Choose a local date and time"},
      {"local bad date", [](MeetingDraft& d, Team&, Team&) { d.scheduled_local = "2026-13-05T09:00"; },
       "Use a date such as 2026-09-28"},
      {"local bad time", [](MeetingDraft& d, Team&, Team&) { d.scheduled_local = "2026-10-05T9:00"; },
       "Use a 24-hour time such as 08:30"},
      {"reason of a stranger",
       [](MeetingDraft& d, Team&, Team&) {
         d.invitation_reasons = {{"h-x", "r"}};
       },
       "Employee is not an enabled member of this team"},
      {"reasons in id order",
       [](MeetingDraft& d, Team&, Team&) {
         // h-zz is a stranger and is written first, yet the empty reason of h-b is what gets
         // reported, because reasons are checked in ascending id order.
         d.invitation_reasons = {{"h-zz", "r"}, {"h-b", ""}};
       },
       "Employee invitation reason must contain 1\u20132000 characters"},
      {"no attendees", [](MeetingDraft& d, Team&, Team&) { d.attendees.clear(); }, "Choose meeting attendees"},
      {"stranger attends",
       [](MeetingDraft& d, Team&, Team&) {
         d.attendees = {"h-a", "h-x"};
       },
       "Employee is not an enabled member of this team"},
      {"duplicate attendee",
       [](MeetingDraft& d, Team&, Team&) {
         d.attendees = {"h-a", "h-a"};
       },
       "Duplicate meeting attendee"},
      {"one-on-one of three",
       [](MeetingDraft& d, Team&, Team&) {
         d.kind = "one_on_one";
         d.attendees = {"h-a", "h-b"};
       },
       "A one-on-one requires the leader and one employee"},
      {"one-on-one with a guest",
       [&](MeetingDraft& d, Team&, Team&) {
         d.kind = "one_on_one";
         // h-a and the leader would be a valid pair; the guest makes a third person.
         one_guest(d);
       },
       "A one-on-one requires the leader and one employee"},
      {"policy reviewer left out", [](MeetingDraft&, Team& h, Team&) { h.policy.required_reviewer_ids = {"h-b"}; },
       "Mandatory meeting reviewer was excluded"},
      {"required stranger", [](MeetingDraft& d, Team&, Team&) { d.required_attendees = {"h-x"}; },
       "Employee is not an enabled member of this team"},
      {"nine guests",
       [](MeetingDraft& d, Team&, Team&) {
         // All nine exist and hold grants, so only their number is wrong. The message is the same
         // as for a restricted meeting.
         for (int i = 0; i < 9; ++i) d.guests.push_back({"g", "g-" + std::to_string(i), "r"});
       },
       "Restricted discussions cannot invite cross-team guests; share a separately approved source snapshot"},
      {"guest in restricted",
       [&](MeetingDraft& d, Team&, Team&) {
         d.restricted = true;
         one_guest(d);
       },
       "Restricted discussions cannot invite cross-team guests; share a separately approved source snapshot"},
      {"guest reason",
       [](MeetingDraft& d, Team&, Team&) {
         d.guests = {GuestInvitation{"g", "g-1", ""}};
       },
       "Guest invitation reason must contain 1\u20132000 characters"},
      {"duplicate guest",
       [](MeetingDraft& d, Team&, Team&) {
         d.guests = {{"g", "g-1", "r"}, {"g", "g-1", "r"}};
       },
       "Duplicate cross-team guest"},
      {"no host grant",
       [&](MeetingDraft& d, Team& h, Team&) {
         one_guest(d);
         h.policy.guest_grants.clear();
       },
       "Cross-team guest has no explicit current permission"},
      {"host grant expires now",
       [&](MeetingDraft& d, Team& h, Team&) {
         one_guest(d);
         // Equal to the current time, which already counts as expired; a grant holds only while
         // now is less than expires_at.
         h.policy.guest_grants[1].expires_at = kNoon;
       },
       "Cross-team guest has no explicit current permission"},
      {"unapproved source",
       [&](MeetingDraft& d, Team& h, Team&) {
         one_guest(d);
         h.policy.guest_grants[1].source_ids = {"src"};
       },
       "Guest grant contains an unapproved source"},
      {"guest team missing",
       [](MeetingDraft& d, Team& h, Team&) {
         d.guests = {GuestInvitation{"nowhere", "n-1", "r"}};
         // The host grant lets this case get past the permission check and reach the lookup of the
         // team.
         h.policy.guest_grants.push_back({"nowhere", "n-1", {}, std::nullopt});
       },
       "team not found"},
      {"guest team paused",
       [&](MeetingDraft& d, Team&, Team& g) {
         one_guest(d);
         g.state = "paused";
       },
       "Team is paused"},
      {"guest disabled",
       [&](MeetingDraft& d, Team&, Team& g) {
         one_guest(d);
         g.members[1].enabled = false;
       },
       "Employee is not an enabled member of this team"},
      {"no grant back",
       [&](MeetingDraft& d, Team&, Team& g) {
         one_guest(d);
         g.policy.guest_grants.clear();
       },
       "Guest team's owner has not authorized participation"},
      {"guest off duty",
       [&](MeetingDraft& d, Team&, Team& g) {
         one_guest(d);
         g.schedule.weekdays.clear();
       },
       "Guest is off duty"},
      {"six contexts",
       [](MeetingDraft& d, Team&, Team&) { d.context_meeting_ids = {"c1", "c2", "c3", "c4", "c5", "c6"}; },
       "Select at most five source meetings"},
      {"unknown context", [](MeetingDraft& d, Team&, Team&) { d.context_meeting_ids = {"c1"}; }, "meeting not found"},
      {"context of another team", [](MeetingDraft& d, Team&, Team&) { d.context_meeting_ids = {"ctx-other"}; },
       "Meeting context must come from the same team"},
      {"restricted context, open meeting",
       [](MeetingDraft& d, Team&, Team&) { d.context_meeting_ids = {"ctx-private"}; },
       "Restricted meeting history is limited to its existing participants and CEO"},
      {"restricted context, outsider",
       [](MeetingDraft& d, Team&, Team&) {
         d.context_meeting_ids = {"ctx-private"};
         d.restricted = true;
         // The draft is restricted, as the context requires, but h-b was not in ctx-private, whose
         // participants are h-lead and h-a.
         d.attendees = {"h-b"};
       },
       "Restricted meeting history is limited to its existing participants and CEO"},
      {"turn allowance",
       [](MeetingDraft& d, Team& h, Team&) {
         h.limits.meeting_turns = 3;
         // With the leader that is three people against an allowance of 3. The count must stay
         // below the allowance, which leaves room for the summary job.
         d.attendees = {"h-a", "h-b"};
       },
       "The selected attendees exceed the meeting turn allowance"},
      {"office closed", [](MeetingDraft&, Team& h, Team&) { h.schedule.weekdays.clear(); },
       "Meeting falls outside office hours; the CEO can authorize an exception"},
      {"daily limit", [](MeetingDraft&, Team& h, Team&) { h.limits.meetings_per_day = 0; },
       "The team's daily meeting limit is reached"},
  };
  // Source meetings for the context cases: one belongs to team x, the other is a restricted
  // meeting of the host. They are stored before the counts are taken, so they belong to the
  // baseline.
  meeting("ctx-other", team("x"), {"x-lead"});
  meeting("ctx-private", host_, {"h-lead", "h-a"}, "completed", true);
  const auto before_jobs = count("entities WHERE kind='job'");
  const auto before_meetings = count("entities WHERE kind='meeting'");
  for (const auto& c : cases) {
    // Fresh copies keep one case's damage out of the next. The host copy is passed directly, but
    // the guest copy has to be saved first and the intact team put back afterwards.
    Team host = host_;
    Team guests = guests_;
    MeetingDraft d = draft();
    c.change(d, host, guests);
    save(guests);
    auto made =
        store().transaction([&](store::Store& s) { return create_meeting(s, host, d, std::nullopt, c.actor, kNoon); });
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error(), c.error) << c.what;
    save(guests_);
  }
  // A refusal at any stage must leave no meeting or job behind.
  EXPECT_EQ(count("entities WHERE kind='job'"), before_jobs);
  EXPECT_EQ(count("entities WHERE kind='meeting'"), before_meetings);
}

TEST_F(MeetingTest, LimitsThatPassAtTheirBound) {
  MeetingDraft eight = draft();
  for (int i = 0; i < 8; ++i) eight.guests.push_back({"g", "g-" + std::to_string(i), "r"});
  host_.limits.meeting_turns = 11;  // 2 attendees (leader added) + 8 guests = 10 < 11
  auto with_guests = create(eight);
  ASSERT_TRUE(with_guests) << with_guests.error();
  // Ten turns and one summary give 11 jobs, exactly the allowance.
  EXPECT_EQ(count("entities WHERE kind='job' AND parent_id='" + with_guests->id + "'"), 11);

  host_.limits.meeting_turns = 3;
  MeetingDraft two = draft();  // the leader and h-a
  // Two people against 3 pass, where the refusal table has three people against the same 3.
  EXPECT_TRUE(create(two));

  MeetingDraft private_talk = draft();
  private_talk.kind = "one_on_one";
  auto one_on_one = create(private_talk);
  ASSERT_TRUE(one_on_one) << one_on_one.error();
  // The draft never asked for this; the one-on-one kind sets it.
  EXPECT_TRUE(one_on_one->draft.restricted);

  // A host grant expiring one millisecond after now is still current.
  host_.limits.meeting_turns = 16;
  // The allowance was raised first because h-lead, h-a and g-1 make three, which the earlier limit
  // of 3 would refuse.
  host_.policy.guest_grants[1].expires_at = kNoon + 1;
  MeetingDraft guest = draft();
  guest.guests = {GuestInvitation{"g", "g-1", "r"}};
  EXPECT_TRUE(create(guest));

  // The owner's after-hours exception skips the team's and the guests' office hours.
  host_.schedule.weekdays.clear();
  guests_.schedule.weekdays.clear();
  save(guests_);
  guest.after_hours = true;
  EXPECT_TRUE(create(guest));
  guest.after_hours = false;
  // Both teams are closed now, so the message also shows that the guest's hours are checked before
  // the host's.
  EXPECT_EQ(create(guest).error(), "Guest is off duty");
}

TEST_F(MeetingTest, LocalTimeIsResolvedInTheTeamZone) {
  host_.schedule.timezone = "America/Toronto";
  MeetingDraft d = draft();
  d.scheduled_local = "2026-10-05T09:00";
  auto made = create(d);
  ASSERT_TRUE(made) << made.error();
  // Toronto is four hours behind UTC on this date, so 09:00 local is one hour after kNoon.
  EXPECT_EQ(made->draft.scheduled_for, std::optional<std::uint64_t>(1791205200000));  // 13:00 UTC (EDT)
  auto jobs = store().related<Job>("job", made->id);
  ASSERT_TRUE(jobs && !jobs->empty());
  // Jobs fall due at the scheduled time; without one, as in the first test, they are due at the
  // time of creation.
  EXPECT_EQ(jobs->front().due_at, 1791205200000u);

  d.scheduled_local = "2026-03-08T02:30";  // skipped by the spring change
  EXPECT_EQ(create(d).error(), "2026-03-08 02:30 does not exist in America/Toronto (daylight saving change)");
}

// Follows one shift across midnight to show which meetings use up its allowance of two.
TEST_F(MeetingTest, DailyLimitCountsMeetingsOfTheOfficeDay) {
  // A night shift 22:00 to 06:00 UTC; two meetings a day.
  host_.schedule.start = "22:00";
  host_.schedule.end = "06:00";
  host_.limits.meetings_per_day = 2;
  const std::uint64_t monday_2300 = kNoon + 11 * kHour;
  const std::uint64_t tuesday_0100 = kNoon + 13 * kHour;  // after midnight: still Monday's shift
  const std::uint64_t tuesday_2300 = kNoon + 35 * kHour;

  MeetingDraft d = draft();
  d.scheduled_for = monday_2300;
  ASSERT_TRUE(create(d, Actor::owner(), monday_2300));
  auto cancelled = create(d, Actor::owner(), monday_2300);
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Cancelling must free the place: if this meeting still counted, the 01:00 one below would be
  // the third and be refused.
  ASSERT_TRUE(
      store().transaction([&](store::Store& s) { return cancel_meeting(s, cancelled->id, "Off", monday_2300); }));

  d.scheduled_for = tuesday_0100;
  auto second = create(d, Actor::owner(), monday_2300);
  ASSERT_TRUE(second) << second.error();
  Meeting done = *second;
  done.status = "completed";
  ASSERT_TRUE(put_meeting(store(), done));  // a completed meeting still counts

  // Monday's shift now holds the 23:00 meeting and the completed 01:00 one, which is the limit of
  // 2. Counted by calendar date, Tuesday would hold only one and this would pass.
  EXPECT_EQ(create(d, Actor::owner(), monday_2300).error(), "The team's daily meeting limit is reached");
  d.scheduled_for = tuesday_2300;  // the next shift has room
  // create() passes the same workday id as before, so success shows that the limit follows the
  // scheduled time and not that id.
  EXPECT_TRUE(create(d, Actor::owner(), monday_2300));
}

}  // namespace
}  // namespace server::office
