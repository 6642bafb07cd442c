#pragma once

// The reply of an office agent run: one JSON object with the run's summary and everything the
// agent proposes. `parse_output` reads a saved reply into an `Output` or refuses it with one
// sentence; applying the proposals to the office judges each element on its own later.
//
// Every key of every record here may be absent (texts and lists then empty); a key a record does
// not define, or one given twice, makes the whole reply unreadable; null is taken only where a
// record says so; integers are unsigned 64-bit; each record may also be written as the array of
// its values in table order with trailing values left off.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "common/office/work.h"
#include "server/office/assignment.h"

namespace server::office::runtime {

/// A proposal put before the owner for review.
struct Decision {
  std::string title;
  std::string proposal;
  std::vector<std::string> evidence;  // event, task or artifact ids

  bool operator==(const Decision&) const = default;
};

/// The agent's review conclusion on one task.
struct AiReview {
  std::string task_id;
  std::string conclusion;
  std::vector<std::string> evidence_ids;

  bool operator==(const AiReview&) const = default;
};

/// A task moved to another employee (the leader's to propose).
struct Reassignment {
  std::string task_id;
  std::string member_id;
  std::string reason;

  bool operator==(const Reassignment&) const = default;
};

/// An operation proposed for the owner's approval, with its exact parameters.
struct ApprovalProposal {
  std::string operation;
  common::json::Value payload;  // null when absent
  std::string rationale;
  std::vector<std::string> evidence_ids;
  std::uint64_t expires_at = 0;  // ms since the epoch; null is refused

  bool operator==(const ApprovalProposal&) const = default;
};

/// A small text file the host publishes for the agent.
struct GeneratedFile {
  std::string name;
  std::string content;

  bool operator==(const GeneratedFile&) const = default;
};

struct Output {
  std::string summary;
  std::string public_summary;
  std::string status;
  std::vector<std::string> standup_attendees;
  std::vector<common::office::MeetingDraft> meetings;
  std::vector<Assignment> assignments;
  std::vector<Decision> decisions;
  std::vector<std::string> artifacts;  // workspace-relative paths
  std::vector<GeneratedFile> files;
  std::vector<std::string> blockers;
  std::vector<std::string> dissent;
  std::vector<Reassignment> reassignments;
  std::vector<ApprovalProposal> approvals;
  std::vector<AiReview> reviews;

  bool operator==(const Output&) const = default;
};

/// A free JSON value of a reply (an approval's exact parameters), within the nesting limit and
/// with no key given twice in any object: a repeated key would leave the parameters ambiguous.
std::expected<common::json::Value, common::json::ParseError> read_free_value(const common::json::Value& v,
                                                                            const common::json::ReadContext& ctx);
void write_free_value(std::string& out, const common::json::Value& v);

/// List caps of one reply.
inline constexpr std::size_t kMaxMeetings = 4;
inline constexpr std::size_t kMaxArtifacts = 24;
inline constexpr std::size_t kMaxDissent = 24;
inline constexpr std::size_t kMaxFollowUps = 12;  // every other capped list
inline constexpr std::size_t kMaxSummary = 32000;

/// The part of a reply text that is read as JSON: trimmed, one Markdown code fence stripped,
/// trimmed again. Pure.
std::string_view reply_body(std::string_view reply);

/// Reads a reply text: trimmed, one Markdown code fence stripped, trimmed again, then read as one
/// `Output` (nesting at most 127 deep, only JSON white space after it), its summary bounded and
/// its lists capped. Pure.
std::expected<Output, std::string> parse_output(std::string_view reply);

/// Whether the JSON that `parse_output` reads of `reply` holds a NUL character in one of its
/// strings or keys, for a reply it read: JSON can write one only as the escape "\u0000". The
/// office stores no text holding one. Pure.
bool holds_nul(std::string_view reply);

}  // namespace server::office::runtime

template <>
struct common::json::RecordFields<server::office::runtime::Decision> {
  using R = server::office::runtime::Decision;
  static constexpr std::string_view expecting = "struct Decision";
  static constexpr FieldSpec fields[] = {
      field<&R::title>("title", Presence::Defaulted),
      field<&R::proposal>("proposal", Presence::Defaulted),
      field<&R::evidence>("evidence", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<server::office::runtime::AiReview> {
  using R = server::office::runtime::AiReview;
  static constexpr std::string_view expecting = "struct AiReview";
  static constexpr FieldSpec fields[] = {
      field<&R::task_id>("task_id", Presence::Defaulted),
      field<&R::conclusion>("conclusion", Presence::Defaulted),
      field<&R::evidence_ids>("evidence_ids", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<server::office::runtime::Reassignment> {
  using R = server::office::runtime::Reassignment;
  static constexpr std::string_view expecting = "struct Reassignment";
  static constexpr FieldSpec fields[] = {
      field<&R::task_id>("task_id", Presence::Defaulted),
      field<&R::member_id>("member_id", Presence::Defaulted),
      field<&R::reason>("reason", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<server::office::runtime::ApprovalProposal> {
  using R = server::office::runtime::ApprovalProposal;
  static constexpr std::string_view expecting = "struct ApprovalProposal";
  static constexpr FieldSpec fields[] = {
      field<&R::operation>("operation", Presence::Defaulted),
      field<&R::payload, Via<server::office::runtime::read_free_value, server::office::runtime::write_free_value>>(
          "payload", Presence::Defaulted),
      field<&R::rationale>("rationale", Presence::Defaulted),
      field<&R::evidence_ids>("evidence_ids", Presence::Defaulted),
      field<&R::expires_at>("expires_at", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<server::office::runtime::GeneratedFile> {
  using R = server::office::runtime::GeneratedFile;
  static constexpr std::string_view expecting = "struct GeneratedFile";
  static constexpr FieldSpec fields[] = {
      field<&R::name>("name", Presence::Defaulted),
      field<&R::content>("content", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<server::office::runtime::Output> {
  using R = server::office::runtime::Output;
  static constexpr std::string_view expecting = "struct Output";
  static constexpr FieldSpec fields[] = {
      field<&R::summary>("summary", Presence::Defaulted),
      field<&R::public_summary>("public_summary", Presence::Defaulted),
      field<&R::status>("status", Presence::Defaulted),
      field<&R::standup_attendees>("standup_attendees", Presence::Defaulted),
      field<&R::meetings>("meetings", Presence::Defaulted),
      field<&R::assignments>("assignments", Presence::Defaulted),
      field<&R::decisions>("decisions", Presence::Defaulted),
      field<&R::artifacts>("artifacts", Presence::Defaulted),
      field<&R::files>("files", Presence::Defaulted),
      field<&R::blockers>("blockers", Presence::Defaulted),
      field<&R::dissent>("dissent", Presence::Defaulted),
      field<&R::reassignments>("reassignments", Presence::Defaulted),
      field<&R::approvals>("approvals", Presence::Defaulted),
      field<&R::reviews>("reviews", Presence::Defaulted),
  };
};
