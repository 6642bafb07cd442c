#pragma once

// Meeting creation: a proposed meeting (a `MeetingDraft`) becomes a stored meeting with one queued
// job per speaking turn and one summary job. Every rule on who may convene, who may attend, when a
// meeting may take place and how many meetings a team may hold in one office day lives here, for
// the owner's meeting command and for the meetings agents propose alike.
//
// Runs on the locked office store inside the caller's transaction: a refusal after the first write
// is undone when the caller abandons it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/store.h"

namespace server::office {

/// Who convenes a meeting: the office's owner (the CEO), or one member of the team. Set by the
/// caller from who it authenticated, never read from a text, so a member whose id happens to be
/// "owner" is only that member.
class Actor {
 public:
  static Actor owner() { return Actor(true, {}); }
  static Actor member(std::string id) { return Actor(false, std::move(id)); }

  bool is_owner() const { return owner_; }
  /// The member's id; empty for the owner.
  const std::string& member_id() const { return member_id_; }
  /// How the journal names the actor: "owner", or the member's id.
  std::string_view name() const { return owner_ ? std::string_view("owner") : std::string_view(member_id_); }

 private:
  Actor(bool owner, std::string member_id) : owner_(owner), member_id_(std::move(member_id)) {}
  bool owner_;
  std::string member_id_;
};

/// The summary job's instruction.
inline constexpr std::string_view kSummaryInstruction =
    "Write evidence-linked minutes from the actual contributions. Record missing attendees, disagreements, "
    "actions with owners and due dates, and proposals needing CEO review. Do not mark claims as verified.";

/// Checks `draft` against the team's rules, stores the meeting ("queued", chaired by the appointed
/// leader, the leader added first when missing, a one-on-one made restricted, `scheduled_local`
/// resolved into `scheduled_for`), queues the turn jobs of the attendees and of the guests and the
/// summary job, all due at the meeting time, and journals who convened it. The first failing rule
/// refuses with its sentence.
std::expected<common::office::Meeting, std::string> create_meeting(store::Store& store,
                                                                   const common::office::Team& team,
                                                                   common::office::MeetingDraft draft,
                                                                   std::optional<std::string> workday_id,
                                                                   const Actor& actor, std::uint64_t now);

}  // namespace server::office
