#pragma once

// The office's command record. Its actions have a fixed order: the office gate and the receipt
// rule select actions by their index in it.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace common::office {

/// The 37 actions of an office request, in declaration order (index 0 to 36).
enum class ActionKind {
  Dashboard,
  SchedulePreview,
  Readiness,
  ProviderSmoke,
  ActivateSchedule,
  PauseSchedule,
  StopAll,
  ResumeHost,
  Events,
  Source,
  TaskDetail,
  TaskUpdate,
  CancelTask,
  ApprovalRequest,
  ApprovalDecision,
  ExportTeam,
  Backup,
  Retain,
  SaveTeam,
  TeamState,
  TeamDetail,
  MeetingDetail,
  Items,
  Meeting,
  MeetingMessage,
  Standup,
  Assign,
  Review,
  Direction,
  Records,
  RecordDetail,
  Cancel,
  Retry,
  VerifyTask,
  Artifact,
  ProfileRevision,
  Purge,
};

inline constexpr std::size_t action_count = 37;

/// The "action" names, by index.
inline constexpr std::array<std::string_view, action_count> action_names = {
    "dashboard",       "schedule_preview", "readiness",     "provider_smoke", "activate_schedule",
    "pause_schedule",  "stop_all",         "resume_host",   "events",         "source",
    "task_detail",     "task_update",      "cancel_task",   "approval_request", "approval_decision",
    "export_team",     "backup",           "retain",        "save_team",      "team_state",
    "team_detail",     "meeting_detail",   "items",         "meeting",        "meeting_message",
    "standup",         "assign",           "review",        "direction",      "records",
    "record_detail",   "cancel",           "retry",         "verify_task",    "artifact",
    "profile_revision", "purge",
};

/// The action's index in declaration order.
constexpr std::size_t action_index(ActionKind kind) { return static_cast<std::size_t>(kind); }

/// The action's name, the value of the member "action".
constexpr std::string_view action_name(ActionKind kind) { return action_names[action_index(kind)]; }

/// The action with this exact name (byte for byte, no aliases).
std::optional<ActionKind> action_from_name(std::string_view name);

}  // namespace common::office
