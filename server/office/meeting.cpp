/*
 * Turns a meeting draft into a stored meeting with its queued jobs and a journal record. The draft
 * is first checked and filled in: local time becomes an instant, the leader joins the attendees
 * and a one-on-one becomes restricted, so later checks see the completed draft. Only then does
 * put_meeting make the first write, followed by the turn jobs, the summary job and the journal.
 * Two times run through the code: `now` decides whether a guest's permission is current, while the
 * meeting time decides office hours, the office day and when the jobs fall due.
 */
#include "server/office/meeting.h"

#include <algorithm>
#include <set>
#include <vector>

#include "server/office/actions.h"
#include "server/office/calendar.h"
#include "server/office/coordinator_clock.h"
#include "server/office/rules.h"

namespace server::office {

namespace {

using common::office::GuestGrant;
using common::office::Meeting;
using common::office::MeetingDraft;
using common::office::Team;

// Takes literals and strings alike, and the result converts to an error of whichever expected type
// the calling function returns.
template <class T>
std::unexpected<std::string> refuse(T&& text) {
  return std::unexpected(std::string(std::forward<T>(text)));
}

// Returns the first matching grant that is current at `at`, or null. Expired grants are passed
// over, so a renewed one later in the list still counts. The pointer leads into `grants` and is
// valid only as long as that list is.
const GuestGrant* current_grant(const std::vector<GuestGrant>& grants, std::string_view team_id,
                                std::string_view member_id, std::uint64_t at) {
  for (const auto& grant : grants) {
    if (grant.team_id == team_id && grant.member_id == member_id && grant.current(at)) return &grant;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The instant of `scheduled_local` ("DATE" "T" "HH:MM") in the team's zone.
std::expected<std::uint64_t, std::string> local_instant(const Team& team, std::string_view text) {
  // For example, "2026-10-05T09:30" splits into "2026-10-05" and "09:30". Without a "T" the text
  // is refused before either part is read.
  const auto t = text.find('T');
  if (t == std::string_view::npos) return refuse("Choose a local date and time");
  auto day = calendar::date(text.substr(0, t));
  if (!day) return std::unexpected(std::move(day.error()));
  auto clock = calendar::time(text.substr(t + 1));
  if (!clock) return std::unexpected(std::move(clock.error()));
  // The same text gives different instants for teams in different zones.
  auto instant = calendar::resolve_in(team.schedule.timezone, *day, *clock);
  if (!instant) return std::unexpected(std::move(instant.error()));
  return calendar::record_from_instant(*instant);
}

// Meetings of the team that are not cancelled and belong to office day `day`.
std::expected<std::uint64_t, std::string> meetings_on(store::Store& store, const Team& team,
                                                      coordinator::BudgetDates& dates, std::string_view day) {
  auto meetings = store.list<Meeting>("meeting", team.id, store::kAll);
  if (!meetings) return std::unexpected(std::move(meetings.error()));
  std::uint64_t count = 0;
  for (const auto& m : *meetings) {
    if (m.status == "cancelled") continue;
    // A meeting without a set time counts on the day it was created.
    auto own = dates.of(m.draft.scheduled_for.value_or(m.created_at));
    // A meeting whose day cannot be worked out is left out of the count and does not fail the
    // request.
    if (own && *own == day) ++count;
  }
  return count;
}

}  // namespace

// Takes the draft by value because it is completed on the way. The order of the checks decides
// which sentence the caller gets when several rules fail.
std::expected<Meeting, std::string> create_meeting(store::Store& store, const Team& team, MeetingDraft draft,
                                                   std::optional<std::string> workday_id, const Actor& actor,
                                                   std::uint64_t now) {
  auto leader = operations::appointed_leader(team);
  if (!leader) return std::unexpected(std::move(leader.error()));

  // The tuples hold pointers, so the long texts are not copied for the check.
  for (const auto& [text, maximum, label] :
       {std::tuple{&draft.title, 160, "Meeting title"}, std::tuple{&draft.agenda, 16000, "Agenda"},
        std::tuple{&draft.invitation_reason, 4000, "Invitation reason"}}) {
    if (auto ok = bounded(*text, 1, maximum, label); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (draft.kind != "standup" && draft.kind != "review" && draft.kind != "one_on_one") {
    return refuse("Choose a standup, review or one-on-one");
  }
  if (!actor.is_owner()) {
    if (actor.member_id() != *leader) return refuse("Only the appointed leader or CEO can convene meetings");
    // The flag switches off the office-hours checks below, for the team and for its guests, so a
    // leader may not set it.
    if (draft.after_hours) return refuse("Only the CEO can authorize after-hours exceptions");
  }

  // A local time replaces any scheduled_for already in the draft. This has to happen before the
  // meeting time is read further down.
  if (draft.scheduled_local) {
    auto at = local_instant(team, *draft.scheduled_local);
    if (!at) return std::unexpected(std::move(at.error()));
    draft.scheduled_for = *at;
  }

  for (const auto& [id, reason] : draft.invitation_reasons) {  // ascending member id
    if (auto found = member(team.members, id); !found) return std::unexpected(std::move(found.error()));
    if (auto ok = bounded(reason, 1, 2000, "Employee invitation reason"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  // Has to come before the leader is added, or an empty list would turn into a meeting of the
  // leader alone.
  if (draft.attendees.empty()) return refuse("Choose meeting attendees");
  // Also used for the guests below, whose tokens go into the same set.
  std::set<std::string> seen;
  for (const auto& attendee : draft.attendees) {
    if (auto found = member(team.members, attendee); !found) return std::unexpected(std::move(found.error()));
    if (!seen.insert(attendee).second) return refuse("Duplicate meeting attendee");
  }
  // A leader who was left out goes to the front and so gets the first turn: {"t-a", "t-b"} becomes
  // leader, t-a, t-b. One who is already listed keeps the chosen place.
  if (!contains(draft.attendees, *leader)) draft.attendees.insert(draft.attendees.begin(), *leader);

  // One attendee plus one guest also makes two and passes here, but the meeting is now restricted
  // and the guest check below refuses it. What remains is the leader and one member of the team.
  if (draft.kind == "one_on_one") {
    draft.restricted = true;
    if (draft.attendees.size() + draft.guests.size() != 2) {
      return refuse("A one-on-one requires the leader and one employee");
    }
  }

  // Both lists are checked after the leader was added, so a mandatory reviewer who is the leader
  // need not be listed in the draft.
  const std::vector<std::string>* mandatory[] = {&team.policy.required_reviewer_ids, &draft.required_attendees};
  for (const auto* ids : mandatory) {
    for (const auto& id : *ids) {
      if (auto found = member(team.members, id); !found) return std::unexpected(std::move(found.error()));
      if (!contains(draft.attendees, id)) return refuse("Mandatory meeting reviewer was excluded");
    }
  }

  const std::uint64_t at = draft.scheduled_for.value_or(now);
  if (draft.guests.size() > 8 || (draft.restricted && !draft.guests.empty())) {
    return refuse(
        "Restricted discussions cannot invite cross-team guests; share a separately approved source snapshot");
  }
  for (const auto& guest : draft.guests) {
    if (auto ok = bounded(guest.reason, 1, 2000, "Guest invitation reason"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // The token joins team and member, so equal member ids from two teams are not taken for
    // duplicates.
    if (!seen.insert(operations::guest_token(guest.team_id, guest.member_id)).second) {
      return refuse("Duplicate cross-team guest");
    }
    // Permission must hold now, when the invitation is made, even if the meeting is later.
    const GuestGrant* grant = current_grant(team.policy.guest_grants, guest.team_id, guest.member_id, now);
    if (grant == nullptr) return refuse("Cross-team guest has no explicit current permission");
    // A source taken off the team's own list blocks the guest until the grant is changed too.
    for (const auto& source : grant->source_ids) {
      if (!contains(team.policy.source_ids, source)) return refuse("Guest grant contains an unapproved source");
    }
    auto home = store.get<Team>("team", guest.team_id);
    if (!home) return std::unexpected(std::move(home.error()));
    if (auto ok = active(*home); !ok) return std::unexpected(std::move(ok.error()));
    if (auto found = member(home->members, guest.member_id); !found) {
      return std::unexpected(std::move(found.error()));
    }
    // The permission has to run both ways: the home team must also hold a current grant that names
    // this team and the same member.
    if (current_grant(home->policy.guest_grants, team.id, guest.member_id, now) == nullptr) {
      return refuse("Guest team's owner has not authorized participation");
    }
    // The guest's hours are those of the home team, taken at the meeting time.
    if (!draft.after_hours) {
      auto on_duty = in_hours(*home, at);
      if (!on_duty) return std::unexpected(std::move(on_duty.error()));
      if (!*on_duty) return refuse("Guest is off duty");
    }
  }

  if (draft.context_meeting_ids.size() > 5) return refuse("Select at most five source meetings");
  for (const auto& id : draft.context_meeting_ids) {
    auto context = store.get<Meeting>("meeting", id);
    if (!context) return std::unexpected(std::move(context.error()));
    if (context->team_id != team.id) return refuse("Meeting context must come from the same team");
    // Restricted history may only pass into another restricted meeting whose attendees all took
    // part in the old one. If leader, a and b met before, leader and a may build on it, but leader
    // and c may not. The leader added above is checked as well.
    if (context->draft.restricted) {
      const bool within =
          draft.restricted && std::all_of(draft.attendees.begin(), draft.attendees.end(),
                                          [&](const std::string& a) { return contains(context->draft.attendees, a); });
      if (!within) return refuse("Restricted meeting history is limited to its existing participants and CEO");
    }
  }

  // Equality is refused too: with a limit of 4, three speakers pass and four do not, so the turns
  // and the summary job together stay within the limit.
  if (draft.attendees.size() + draft.guests.size() >= team.limits.meeting_turns) {
    return refuse("The selected attendees exceed the meeting turn allowance");
  }

  if (!draft.after_hours) {
    auto open = in_hours(team, at);
    if (!open) return std::unexpected(std::move(open.error()));
    if (!*open) return refuse("Meeting falls outside office hours; the CEO can authorize an exception");
  }

  coordinator::BudgetDates dates(team);
  auto day = dates.of(at);
  if (!day) return std::unexpected(std::move(day.error()));
  auto held = meetings_on(store, team, dates, *day);
  if (!held) return std::unexpected(std::move(held.error()));
  // The new meeting is not stored yet, so with a limit of 3 it passes while two are held and
  // becomes the third.
  if (*held >= team.limits.meetings_per_day) return refuse("The team's daily meeting limit is reached");

  Meeting meeting;
  meeting.id = id("meeting");
  meeting.team_id = team.id;
  meeting.workday_id = workday_id;
  meeting.chair_id = *leader;
  // The draft is moved away here, so the code below has to read meeting.draft.
  meeting.draft = std::move(draft);
  meeting.status = "queued";
  meeting.created_at = now;
  meeting.partial = false;
  // Stored before the jobs, because the guest check below looks up the invitation in the stored
  // meeting.
  if (auto stored = put_meeting(store, meeting); !stored) return std::unexpected(std::move(stored.error()));

  const auto& attendees = meeting.draft.attendees;
  // Runs on through attendees, guests and summary: two attendees and one guest get 0, 1 and 2, the
  // summary 3. It is also part of each turn's key, which keeps the keys within a meeting distinct.
  std::uint64_t ordinal = 0;
  for (const auto& attendee : attendees) {
    auto job = queue_job(store, team, attendee, "meeting_turn", meeting.id, std::nullopt, workday_id, ordinal,
                         meeting.draft.agenda, at, meeting.id + ":turn:" + std::to_string(ordinal), now);
    if (!job) return std::unexpected(std::move(job.error()));
    ++ordinal;
  }
  for (const auto& invitation : meeting.draft.guests) {
    // The guest's job is queued only in its verified form: the invitation of the stored meeting,
    // the grants both ways, the home team and the member, checked again as the runtime will.
    auto guest = operations::guest_member(
        store, team, operations::guest_token(invitation.team_id, invitation.member_id), meeting.id, now);
    if (!guest) return std::unexpected(std::move(guest.error()));
    auto job = queue_guest_job(store, team, *guest, "meeting_turn", meeting.id, workday_id, ordinal,
                               meeting.draft.agenda, at, meeting.id + ":turn:" + std::to_string(ordinal), now);
    if (!job) return std::unexpected(std::move(job.error()));
    ++ordinal;
  }
  // Due at the same time as the turns, so it is the highest ordinal that places it after them.
  auto summary = queue_job(store, team, meeting.chair_id, "summary", meeting.id, std::nullopt, workday_id, ordinal,
                           kSummaryInstruction, at, meeting.id + ":summary", now);
  if (!summary) return std::unexpected(std::move(summary.error()));

  std::string names;
  for (const auto& attendee : attendees) {
    if (!names.empty()) names += ", ";
    names += attendee;
  }
  const std::string content = std::string(actor.name()) + " convened " + meeting.draft.title + " with " + names +
                              ". Reason: " + meeting.draft.invitation_reason +
                              ". Office meeting review scope: participants and human CEO.";
  // A failed journal entry fails the whole call, so the caller is never given a meeting without
  // its record.
  if (auto logged = audit(store, team.id, meeting.id, team.leader_id, std::nullopt, "meeting", content, now); !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  return meeting;
}

}  // namespace server::office
