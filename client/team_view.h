#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/host_protocol.h"
#include "common/json.h"
#include "common/message.h"

// The companion's view of its team thread: who is there, the recent channel messages, every task
// seen, and what the companion itself posted and assigned. The team link alone owns it; it feeds
// the team tools' answers, the updates the companion reports to the owner, and the progress list
// the desktop application shows. Text written by agents and people is untrusted: it leaves the
// view cut by `quoted` and inside answers marked "untrusted".
namespace client::team_tools {

namespace json = common::json;
namespace msg = common::message;

/// The most channel messages kept, tasks listed, and characters quoted of one agent text.
inline constexpr std::size_t kKeptMessages = 200;
inline constexpr std::size_t kListedTasks = 50;
inline constexpr std::size_t kQuotedLimit = 6000;
inline constexpr std::size_t kProgressEntries = 50;
inline constexpr std::size_t kDetailHistory = 10;

/// The note appended to a cut text.
inline constexpr std::string_view kTruncationNote = "\n[truncated; team_list_tasks has the full result]";

/// An agent's text for the companion: its first 6,000 characters, with the truncation note when
/// it was longer.
std::string quoted(std::string_view text);

/// One kept channel message.
struct Posted {
  std::optional<std::uint64_t> timestamp;
  std::string sender_name;
  std::string content;
  bool operator==(const Posted&) const = default;
};

/// One task the companion created or retried.
struct Assigned {
  bool reported = false;  ///< the present outcome (blocked or done) has been reported
  msg::MessageOrigin origin = msg::MessageOrigin::Desktop;
};

/// Something the companion reports to the owner.
struct TeamUpdate {
  /// An agent answered in a conversation the companion opened.
  struct Answer {
    std::string sender_name;
    std::string content;
    msg::MessageOrigin origin = msg::MessageOrigin::Desktop;
    bool operator==(const Answer&) const = default;
  };
  /// A task the companion assigned became blocked or done.
  struct Outcome {
    msg::Task task;
    msg::MessageOrigin origin = msg::MessageOrigin::Desktop;
    bool operator==(const Outcome&) const = default;
  };
  std::variant<Answer, Outcome> item;
  bool operator==(const TeamUpdate&) const = default;

  msg::MessageOrigin origin() const;
};

class Team {
 public:
  /// Takes in one message of the team thread; returns the updates it causes, in order.
  std::vector<TeamUpdate> observe(const msg::ServerMessage& message);

  /// Records what the companion is about to send: a post's conversation, or a created or
  /// retried task, with the origin of the owner's request in force.
  void sent(const msg::ClientMessage& message, msg::MessageOrigin origin);

  /// {"connected", "note", "saved_agents"}; saved agents absent give null.
  json::Value roster(const std::optional<std::vector<msg::SavedAgent>>& saved) const;
  /// {"older_tasks_not_shown", "tasks"}: the 50 newest tasks by creation, oldest first.
  json::Value task_list() const;
  /// One task in full; none when no task has exactly this id.
  std::optional<json::Value> task_detail(std::string_view task_id) const;
  /// {"messages", "untrusted"}: the last `limit` kept messages, oldest first.
  json::Value recent(std::uint64_t limit) const;
  /// The role (else the name) of every connected agent but the companion; duplicates kept.
  std::vector<std::string> everyone() const;
  /// The unfinished tasks for the host: blocked first, then in progress, then open, by title.
  std::vector<msg::ProgressTask> progress() const;

  /// A copy of the task with exactly this id.
  std::optional<msg::Task> find_task(std::string_view task_id) const;
  /// Hands over the tasks found waiting for a role nobody holds, oldest first.
  std::vector<msg::Task> take_needs_agent();

  const std::string& own_id() const { return own_id_; }
  const std::deque<Posted>& messages() const { return messages_; }
  const std::map<std::string, msg::Task, std::less<>>& tasks() const { return tasks_; }

 private:
  std::optional<TeamUpdate> task(const msg::Task& task);
  void remember(const msg::Message& message);
  std::optional<TeamUpdate> answer(const msg::Message& message) const;
  bool assigned_by_me(const std::string& task_id) const { return assigned_.contains(task_id); }

  std::string own_id_;
  std::vector<msg::AgentInfo> agents_;
  std::deque<Posted> messages_;
  std::vector<msg::Task> needs_agent_;
  std::map<std::string, msg::Task, std::less<>> tasks_;
  std::map<std::string, Assigned, std::less<>> assigned_;
  std::map<std::string, msg::MessageOrigin, std::less<>> conversations_;
};

/// The roster's fixed guidance (795 bytes).
extern const std::string_view kRosterNote;

}  // namespace client::team_tools
