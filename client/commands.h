#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The slash-command grammar of the console: one typed line (or the text of a host input line)
// becomes either a chat line or one of the session's commands.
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

/// The text the session shows for /help.
extern const std::string_view help_text;

}  // namespace client
