#pragma once

// The office's command record: one owner command, posted as the JSON body of the office's command
// route. An object whose member "action" names one of the 37 actions (common/office.h), with that
// action's fields beside it, or the array form: the tag, then the fields in table order.
//
// Uses: the command route reads its body with read_command_body() before any check of its own;
// the office gate and the receipt rule select actions by index (kind()); the office engine writes
// a request back out as a value (to_value) for its credential scan, and names it by the digest of
// its canonical text (fingerprint) in an idempotency receipt.
//
// Reading is strict and in two passes. The first runs over the text: syntax, nesting (127 levels,
// the envelope counting as the first), the tag; its errors carry the member path and a position.
// The second binds the action's fields from the members held beside the tag: an unknown, repeated
// or missing key, a wrong type, an integer out of range; its errors carry neither. Actions without
// fields ignore every other member. Only presence, JSON type and integer range are checked here:
// whether a value is acceptable is the office engine's decision.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "common/office.h"
#include "common/office/team.h"
#include "common/office/work.h"

namespace common::office {

/// The alternatives of `OfficeRequest`, one record per action. Counts (`limit`) are the platform's
/// size type, which reads like a u64 but names "usize" in its errors.
namespace requests {

using Text = std::string;
using OptionalText = std::optional<std::string>;
using Texts = std::vector<std::string>;

struct Dashboard {
  bool operator==(const Dashboard&) const = default;
};
struct SchedulePreview {
  Schedule schedule{};
  bool operator==(const SchedulePreview&) const = default;
};
struct Readiness {
  Text team_id{};
  bool operator==(const Readiness&) const = default;
};
struct ProviderSmoke {
  Text team_id{};
  Text member_id{};
  bool operator==(const ProviderSmoke&) const = default;
};
struct ActivateSchedule {
  Text team_id{};
  std::uint64_t revision = 0;
  Text preview_hash{};
  bool operator==(const ActivateSchedule&) const = default;
};
struct PauseSchedule {
  Text team_id{};
  bool operator==(const PauseSchedule&) const = default;
};
struct StopAll {
  bool operator==(const StopAll&) const = default;
};
struct ResumeHost {
  bool operator==(const ResumeHost&) const = default;
};
struct Events {
  std::uint64_t after = 0;
  std::uint64_t limit = 0;
  bool operator==(const Events&) const = default;
};
struct Source {
  Text team_id{};
  Text title{};
  Text content{};
  OptionalText uri{};
  std::optional<std::uint64_t> data_at{};
  std::optional<std::uint64_t> valid_until{};
  OptionalText supersedes{};
  bool synthetic = false;
  bool operator==(const Source&) const = default;
};
struct TaskDetail {
  Text task_id{};
  bool operator==(const TaskDetail&) const = default;
};
struct TaskUpdate {
  Text task_id{};
  OptionalText member_id{};
  std::optional<std::uint32_t> priority{};
  std::optional<Texts> dependencies{};
  std::optional<Texts> criteria{};
  std::optional<Texts> evidence_ids{};
  OptionalText decision{};
  Text note{};
  bool operator==(const TaskUpdate&) const = default;
};
struct CancelTask {
  Text task_id{};
  bool operator==(const CancelTask&) const = default;
};
struct ApprovalRequest {
  Text team_id{};
  Text operation{};
  json::Value payload{};  // kept as given; null is a value
  Text rationale{};
  Texts evidence_ids{};
  std::uint64_t expires_at = 0;
  bool operator==(const ApprovalRequest&) const = default;
};
struct ApprovalDecision {
  Text approval_id{};
  Text team_id{};
  Text payload_hash{};
  Text decision{};
  Text note{};
  bool operator==(const ApprovalDecision&) const = default;
};
struct ExportTeam {
  Text team_id{};
  bool operator==(const ExportTeam&) const = default;
};
struct Backup {
  bool operator==(const Backup&) const = default;
};
struct Retain {
  Text team_id{};
  bool operator==(const Retain&) const = default;
};
/// Holds its team through an owning pointer (a team is large); copies copy the team, and a
/// moved-from request stands for the default team.
struct SaveTeam {
  std::unique_ptr<Team> team = std::make_unique<Team>();

  SaveTeam() = default;
  explicit SaveTeam(Team t) : team(std::make_unique<Team>(std::move(t))) {}
  SaveTeam(const SaveTeam& other) : team(std::make_unique<Team>(other.value())) {}
  SaveTeam(SaveTeam&&) noexcept = default;
  SaveTeam& operator=(const SaveTeam& other) {
    if (this != &other) team = std::make_unique<Team>(other.value());
    return *this;
  }
  SaveTeam& operator=(SaveTeam&&) noexcept = default;
  ~SaveTeam() = default;

  const Team& value() const;
  bool operator==(const SaveTeam& other) const { return value() == other.value(); }
};
struct TeamState {
  Text team_id{};
  Text state{};
  bool operator==(const TeamState&) const = default;
};
struct TeamDetail {
  Text team_id{};
  bool operator==(const TeamDetail&) const = default;
};
struct MeetingDetail {
  Text meeting_id{};
  bool operator==(const MeetingDetail&) const = default;
};
struct Items {
  Text team_id{};
  Text kind{};
  Text query{};
  OptionalText before{};  // the previous page's cursor text
  std::size_t limit = 0;
  bool operator==(const Items&) const = default;
};
struct Meeting {
  Text team_id{};
  MeetingDraft meeting{};
  bool operator==(const Meeting&) const = default;
};
struct MeetingMessage {
  Text meeting_id{};
  Text content{};
  bool operator==(const MeetingMessage&) const = default;
};
struct Standup {
  Text team_id{};
  bool after_hours = false;
  bool operator==(const Standup&) const = default;
};
struct Assign {
  Text team_id{};
  Text member_id{};
  Text title{};
  Text instruction{};
  std::optional<std::uint64_t> due_at{};
  bool operator==(const Assign&) const = default;
};
struct Review {
  Text review_id{};
  Text decision{};
  Text feedback{};
  bool operator==(const Review&) const = default;
};
struct Direction {
  Text team_id{};
  Text content{};
  bool operator==(const Direction&) const = default;
};
struct Records {
  Text team_id{};
  OptionalText meeting_id{};
  Text query{};
  std::optional<std::uint64_t> before{};  // a record sequence number, unlike the items cursor
  std::size_t limit = 0;
  bool operator==(const Records&) const = default;
};
struct RecordDetail {
  std::uint64_t sequence = 0;
  bool operator==(const RecordDetail&) const = default;
};
struct Cancel {
  OptionalText job_id{};
  OptionalText meeting_id{};
  bool operator==(const Cancel&) const = default;
};
struct Retry {
  Text job_id{};
  bool operator==(const Retry&) const = default;
};
struct VerifyTask {
  Text task_id{};
  bool verified = false;
  Text note{};
  bool operator==(const VerifyTask&) const = default;
};
struct Artifact {
  Text artifact_id{};
  bool operator==(const Artifact&) const = default;
};
struct ProfileRevision {
  Text team_id{};
  Text sha256{};
  bool operator==(const ProfileRevision&) const = default;
};
struct Purge {
  Text team_id{};
  Text confirmation{};
  bool operator==(const Purge&) const = default;
};

/// The alternatives in action order: alternative i is the action of index i.
using Variant = std::variant<Dashboard, SchedulePreview, Readiness, ProviderSmoke, ActivateSchedule, PauseSchedule,
                             StopAll, ResumeHost, Events, Source, TaskDetail, TaskUpdate, CancelTask,
                             ApprovalRequest, ApprovalDecision, ExportTeam, Backup, Retain, SaveTeam, TeamState,
                             TeamDetail, MeetingDetail, Items, Meeting, MeetingMessage, Standup, Assign, Review,
                             Direction, Records, RecordDetail, Cancel, Retry, VerifyTask, Artifact, ProfileRevision,
                             Purge>;

}  // namespace requests

/// One office command: the alternative of its action.
struct OfficeRequest : requests::Variant {
  using requests::Variant::Variant;
  OfficeRequest() = default;

  using Dashboard = requests::Dashboard;
  using SchedulePreview = requests::SchedulePreview;
  using Readiness = requests::Readiness;
  using ProviderSmoke = requests::ProviderSmoke;
  using ActivateSchedule = requests::ActivateSchedule;
  using PauseSchedule = requests::PauseSchedule;
  using StopAll = requests::StopAll;
  using ResumeHost = requests::ResumeHost;
  using Events = requests::Events;
  using Source = requests::Source;
  using TaskDetail = requests::TaskDetail;
  using TaskUpdate = requests::TaskUpdate;
  using CancelTask = requests::CancelTask;
  using ApprovalRequest = requests::ApprovalRequest;
  using ApprovalDecision = requests::ApprovalDecision;
  using ExportTeam = requests::ExportTeam;
  using Backup = requests::Backup;
  using Retain = requests::Retain;
  using SaveTeam = requests::SaveTeam;
  using TeamState = requests::TeamState;
  using TeamDetail = requests::TeamDetail;
  using MeetingDetail = requests::MeetingDetail;
  using Items = requests::Items;
  using Meeting = requests::Meeting;
  using MeetingMessage = requests::MeetingMessage;
  using Standup = requests::Standup;
  using Assign = requests::Assign;
  using Review = requests::Review;
  using Direction = requests::Direction;
  using Records = requests::Records;
  using RecordDetail = requests::RecordDetail;
  using Cancel = requests::Cancel;
  using Retry = requests::Retry;
  using VerifyTask = requests::VerifyTask;
  using Artifact = requests::Artifact;
  using ProfileRevision = requests::ProfileRevision;
  using Purge = requests::Purge;

  ActionKind kind() const { return static_cast<ActionKind>(index()); }
  bool operator==(const OfficeRequest& other) const {
    return static_cast<const requests::Variant&>(*this) == static_cast<const requests::Variant&>(other);
  }
};

static_assert(std::variant_size_v<requests::Variant> == action_count);

/// Reads one request from a JSON text: the whole text is one request followed by JSON whitespace
/// only. The error's kind tells a syntax error or a text that ends early from a request that does
/// not fit (kind data).
std::expected<OfficeRequest, json::ParseError> read_request(std::string_view text);

/// The request as a JSON value: "action" with the tag and one member for every field of the
/// action, null for an optional field without a value; nested records by their own writers.
json::Value to_value(const OfficeRequest& request);
/// The same request as the writer's compact text ("action" first, then the fields in table
/// order), without building a tree.
std::string write_request(const OfficeRequest& request);
/// The value's canonical text: compact, keys in ascending byte order at every depth.
std::string canonical_text(const OfficeRequest& request);
/// The receipt fingerprint: lowercase hexadecimal SHA-256 of the canonical text. Requests that are
/// equal field by field have equal fingerprints; any difference in a field changes it.
std::string fingerprint(const OfficeRequest& request);

// ---------------------------------------------------------------------------------------------
// The command route's body

/// The route's request-body limit in bytes; a body of exactly this size is read.
inline constexpr std::size_t command_body_limit = 1'048'576;

/// A body that cannot be read: the HTTP status and the plain text answered unchanged.
struct Refusal {
  unsigned status = 400;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

/// Why receiving the body failed: over the limit, or another failure with the HTTP layer's text.
struct ReceiveFailure {
  bool over_limit = false;
  std::string text;
};
using ReceivedBody = std::expected<std::string_view, ReceiveFailure>;

/// True for a "Content-Type" value that is a media type of type application with the subtype json
/// or a "+json" suffix, parameters allowed (type, subtype and suffix compared without case). The
/// value must be ASCII from space to tilde, or tab.
bool is_json_media_type(std::string_view value);

/// The 415 refusal for a missing or non-JSON "Content-Type", checked before the body is read.
std::optional<Refusal> content_type_refusal(std::optional<std::string_view> content_type);

/// The 413 (over the limit) or 400 refusal of a body that could not be received.
Refusal receive_refusal(const ReceiveFailure& failure);

/// Reads a command body in the route's order: the content type (415), the body (413, 400), the
/// JSON (400 for syntax, an early end, nesting too deep and trailing characters; 422 for a request
/// that does not fit). The first failing step decides.
std::expected<OfficeRequest, Refusal> read_command_body(std::optional<std::string_view> content_type,
                                                        const ReceivedBody& body);

}  // namespace common::office

namespace common::json {
template <>
struct Tags<office::OfficeRequest> {
  using Variant = office::requests::Variant;
  static constexpr std::string_view key = "action";
  static constexpr auto& names = office::action_names;
  static constexpr std::string_view expecting = "internally tagged enum OfficeRequest";
};
}  // namespace common::json
