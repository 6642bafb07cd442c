#pragma once

// The client host protocol: the events the client writes for the desktop application that drives
// it (one JSON object per line on standard output) and the input lines the application writes
// back on standard input, with the answer records they carry.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "common/message.h"
#include "common/model_provider.h"
#include "common/schedule.h"
#include "common/usage.h"

namespace common::message {

// ---------------------------------------------------------------------------------------------
// Event records.

/// State of one delegated team task: "open", "inProgress", "blocked". There is no finished state.
enum class ProgressState { Open, InProgress, Blocked };
/// How the work behind a phone reply ended: "done" or "failed".
enum class ReplyOutcome { Done, Failed };
/// What an owner confirmation would allow: "Task", "Retry", "Message".
enum class Delegation { Task, Retry, Message };

std::string_view name(ProgressState state);
std::string_view name(ReplyOutcome outcome);
std::string_view name(Delegation delegation);

/// One entry of the companion's team progress (camelCase keys on the wire).
struct ProgressTask {
  std::string id{};
  std::string title{};
  std::string role{};
  ProgressState state = ProgressState::Open;
  bool waiting_for_owner = false;  // key "waitingForOwner"
  bool operator==(const ProgressTask&) const = default;
};

struct ServerEvent {  // "Server": a frame from the chat server, passed on
  ServerMessage message{};
  bool operator==(const ServerEvent&) const = default;
};
struct StateEvent {  // "State"
  AgentState state = AgentState::Ready;
  std::optional<std::string> detail{};  // null when none
  bool operator==(const StateEvent&) const = default;
};
struct ErrorEvent {  // "Error"
  std::string message{};
  bool operator==(const ErrorEvent&) const = default;
};
struct DiagnosticEvent {  // "Diagnostic"
  std::string message{};
  bool operator==(const DiagnosticEvent&) const = default;
};
struct ProgressEvent {  // "Progress": one step of the backend's current turn
  std::string stage{};
  std::string message{};
  bool operator==(const ProgressEvent&) const = default;
};
struct UsageEvent {  // "Usage"
  std::uint64_t used = 0;
  std::uint64_t max = 0;
  bool operator==(const UsageEvent&) const = default;
};
struct DeliveryEvent {  // "Delivery": the server's answer to a request with this id
  std::string request_id{};
  std::optional<std::string> error{};  // null when the server reported none
  bool operator==(const DeliveryEvent&) const = default;
};
struct PhoneReplyEvent {  // "PhoneReply"
  std::string content{};
  std::optional<ReplyOutcome> outcome{};  // left out when none
  std::vector<TaskAttachment> images{};   // left out when empty
  bool operator==(const PhoneReplyEvent&) const = default;
};
struct ConfirmationRequestEvent {  // "ConfirmationRequest"
  std::string request_id{};
  Delegation action = Delegation::Task;
  std::vector<std::string> targets{};
  std::string summary{};
  bool operator==(const ConfirmationRequestEvent&) const = default;
};
struct TeamProgressEvent {  // "TeamProgress"
  std::vector<ProgressTask> tasks{};
  bool operator==(const TeamProgressEvent&) const = default;
};
struct ScheduleRequestEvent {  // "ScheduleRequest"
  std::string request_id{};
  schedule::ScheduleRequest request{};
  bool operator==(const ScheduleRequestEvent&) const = default;
};
struct ReplyUsageEvent {  // "ReplyUsage"
  model_provider::ProviderKind provider = model_provider::ProviderKind::Ollama;
  std::string model{};
  std::optional<usage::TokenUsage> usage{};  // null when the provider reported none
  bool operator==(const ReplyUsageEvent&) const = default;
};
struct SpendRequestEvent {  // "SpendRequest"
  std::string request_id{};
  bool operator==(const SpendRequestEvent&) const = default;
};
struct TaskNeedsAgentEvent {  // "TaskNeedsAgent"
  std::string channel_id{};
  Task task{};
  bool operator==(const TaskNeedsAgentEvent&) const = default;
};
struct AgentsRequestEvent {  // "AgentsRequest"
  std::string request_id{};
  bool operator==(const AgentsRequestEvent&) const = default;
};

/// What the client tells its host; the alternatives stand in the order of the kind table.
using ClientEvent =
    std::variant<ServerEvent, StateEvent, ErrorEvent, DiagnosticEvent, ProgressEvent, UsageEvent,
                 DeliveryEvent, PhoneReplyEvent, ConfirmationRequestEvent, TeamProgressEvent,
                 ScheduleRequestEvent, ReplyUsageEvent, SpendRequestEvent, TaskNeedsAgentEvent,
                 AgentsRequestEvent>;

/// The event's kind name ("Server", "State", ...).
std::string_view kind_name(const ClientEvent& event);

/// The event's compact JSON text, without a line feed. A text with line feeds still gives one
/// line, since they are written escaped.
std::string write(const ClientEvent& event);

/// The plain text of a run state, for the transcript.
std::string_view agent_state_text(AgentState state);

/// Writes event lines to one file descriptor (standard output by default). Each line goes out
/// with its line feed under one lock, so lines from several threads never interleave, and it is
/// handed to the descriptor at once (no buffering). A closed or broken output is no error for the
/// client: the line is dropped, and SIGPIPE is kept from ending the process.
class EventWriter {
 public:
  explicit EventWriter(int fd = 1) : fd_(fd) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  void emit(const ClientEvent& event);
  /// Writes `text` and a line feed as one line (the text must hold no line feed).
  void emit_line(std::string_view text);

 private:
  std::mutex write_mutex_;  // held for the whole of one line
  int fd_;
};

/// The process's writer for standard output.
EventWriter& standard_output_events();

// ---------------------------------------------------------------------------------------------
// Input lines and answers.

/// The owner's answer to a confirmation request.
enum class ConfirmationOutcome { NotNeeded, Approved, Denied, Expired, Unavailable };
std::string_view name(ConfirmationOutcome outcome);

struct ConfirmationAnswer {
  std::string request_id{};
  ConfirmationOutcome outcome = ConfirmationOutcome::NotNeeded;
  bool operator==(const ConfirmationAnswer&) const = default;
};

/// An extra skill of a saved agent: three plain ones and two with content.
struct DesktopScreenshotSkill {
  bool operator==(const DesktopScreenshotSkill&) const = default;
};
struct VisibleBrowserSkill {
  bool operator==(const VisibleBrowserSkill&) const = default;
};
struct WebSearchSkill {
  bool operator==(const WebSearchSkill&) const = default;
};
struct WindowsAppsSkill {  // "windows_apps"
  std::vector<std::string> apps{};
  bool control = false;
  bool operator==(const WindowsAppsSkill&) const = default;
};
struct PluginsSkill {  // "plugins"
  std::vector<std::string> plugins{};
  bool operator==(const PluginsSkill&) const = default;
};
using Skill = std::variant<DesktopScreenshotSkill, VisibleBrowserSkill, WebSearchSkill, WindowsAppsSkill, PluginsSkill>;

/// A plain skill as its name string; `windows_apps` and `plugins` as an object with that single
/// key holding their content.
json::Value to_json(const Skill& skill);
json::Value to_json(const std::vector<Skill>& skills);

/// One agent saved in the desktop application.
struct SavedAgent {
  std::string name{};
  std::string role{};
  std::string provider{};
  std::vector<Skill> skills{};
  bool in_home_team = false;
  bool operator==(const SavedAgent&) const = default;
};

struct AgentsAnswer {
  std::string request_id{};
  std::vector<SavedAgent> agents{};
  bool operator==(const AgentsAnswer&) const = default;
};

/// A request to block one chat task.
struct TaskBlock {
  std::string channel_id{};
  std::string task_id{};
  std::string reason{};
  bool operator==(const TaskBlock&) const = default;
};

/// One line from the desktop application. Every field but `request_id` may be empty; which of
/// several takes effect is the session's choice.
struct ClientInput {
  std::string request_id{};
  std::optional<std::string> text{};
  std::optional<ClientMessage> message{};
  std::optional<std::string> context{};
  std::optional<ConfirmationAnswer> confirmation{};
  std::optional<schedule::ScheduleAnswer> schedule{};
  std::optional<usage::SpendAnswer> spend{};
  std::optional<TaskBlock> task_block{};
  std::optional<AgentsAnswer> agents{};
};

/// Reads one input line. The line holds exactly one JSON value (an object, or the array form of
/// the nine fields); members that no record names are skipped, however deep. Every error text
/// ends with " at line L column C".
std::expected<ClientInput, std::string> read_client_input(std::string_view line);

/// Whether a text may serve as a shared conversation: at most 64,000 characters and no NUL.
std::expected<void, std::string> validate_context(std::string_view text);

}  // namespace common::message
