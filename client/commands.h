#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/chat_work.h"
#include "client/worker.h"
#include "common/message.h"

// The console's commands: the slash-command grammar that turns one typed line (or the text of a
// host input line) into a chat line or one of the session's commands, and the plan that says
// what the session does about it.
namespace client {

struct ShowAgents {};
struct Talk {
  std::string name;
  std::string topic;
};
struct Tell {
  std::string name;
  std::string message;
};
struct NewTask {
  std::string role;
  std::string title;
  std::string description;
};
struct ShowTasks {};
struct Handoff {
  std::string task_id;
  std::string role;
  std::optional<std::string> note;
};
struct Pause {};
struct Resume {};
struct Help {};
struct Quit {};
/// A line to post as a chat message, exactly as it was typed.
struct ChatLine {
  std::string text;
};
/// A malformed or unknown command, or an empty line; `text` is the sentence to show (empty for
/// an empty line).
struct Invalid {
  std::string text;
};

using UserCommand = std::variant<ShowAgents, Talk, Tell, NewTask, ShowTasks, Handoff, Pause, Resume,
                                 Help, Quit, ChatLine, Invalid>;

/// Reads one line. Never fails: every malformed input becomes `Invalid` with its sentence.
UserCommand parse_command(std::string_view line);

/// Whether `line` is "/quit" (what `parse_command` reads as `Quit`). Copies nothing of the line.
bool is_quit(std::string_view line);

/// The text the session shows for /help.
extern const std::string_view kHelpText;

/// What the session knows when it acts on a typed line.
struct CommandView {
  std::string_view channel;  ///< the configured channel
  std::string_view user_id;  ///< this session's user id, empty before the welcome
  bool human = false;
  bool ready = false;  ///< joined, and the worker ready
  const Roster& roster;
  std::uint64_t conversation_counter = 1;  ///< the number of the next new conversation
  std::uint64_t task_counter = 1;          ///< the number of the next new task
};

/// Send `message` to the server under the line's request id; the server's answer to it becomes
/// the line's delivery.
struct SendToServer {
  common::message::ClientMessage message;
};
/// Answer the line at once: its delivery carries `error`, or none when the line is done.
struct Deliver {
  std::optional<std::string> error;
};
/// End the session in order ("/quit").
struct EndSession {};
/// Pause automatic work and announce it ("/pause"), then deliver.
struct PauseWork {};
/// Reopen the reply budget and leave the pause ("/resume"), then deliver.
struct ResumeWork {};
/// Show the help text ("/help"), then deliver.
struct ShowHelp {};
/// Queue `work` for the agent ("/talk"), then deliver.
struct QueueWork {
  Work work;
};
using CommandAction = std::variant<SendToServer, Deliver, EndSession, PauseWork, ResumeWork, ShowHelp, QueueWork>;

/// The plan for one line: what to do and the id counters after it (a new conversation or task
/// uses up one number).
struct CommandPlan {
  CommandAction action;
  std::uint64_t conversation_counter = 1;
  std::uint64_t task_counter = 1;
};

/// Decides what the session does about `command`. "/quit" ends the session at any time; every
/// other command waits until the session is ready and is otherwise answered with "Session is
/// still starting. Your draft has been kept." (a desktop application's text: the host keeps the
/// draft; the console session takes no line before it is ready). Names are looked up in the
/// roster by name or role, ignoring ASCII case.
CommandPlan plan(const UserCommand& command, const CommandView& view);

}  // namespace client
