#include "client/commands.h"

#include <vector>

#include "common/unicode.h"

namespace client {

const std::string_view help_text =
    "Commands: /agents, /talk NAME TOPIC, /tell NAME MESSAGE, /task ROLE TITLE :: DESCRIPTION, "
    "/tasks, /handoff TASK_ID ROLE [NOTE], /pause, /resume, /help, /quit. Anything else you type "
    "is sent as a chat message. Write @name to address specific agents \u2014 others stay quiet.";

namespace {

constexpr std::string_view unknown_command = "Unknown command. Use /help to list commands.";

// Splits at single spaces into at most `limit` pieces; the last piece keeps the remaining text
// (spaces included). Two spaces in a row give an empty piece.
std::vector<std::string_view> split_spaces(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < limit) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) break;
    pieces.push_back(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  pieces.push_back(text);
  return pieces;
}

std::string trimmed(std::string_view text) { return std::string(common::unicode::trim(text)); }

}  // namespace

UserCommand parse_command(std::string_view line) {
  const std::string_view t = common::unicode::trim(line);
  if (t.empty()) return Invalid{};
  if (t == "/help") return Help{};
  if (t == "/quit") return Quit{};
  if (t == "/tasks") return ShowTasks{};
  if (t == "/pause") return Pause{};
  if (t == "/agents") return ShowAgents{};
  if (t == "/resume") return Resume{};

  if (t.starts_with("/talk ") || t.starts_with("/tell ")) {
    const bool talk = t.starts_with("/talk ");
    const auto pieces = split_spaces(t, 3);
    if (pieces.size() == 3) {
      auto rest = trimmed(pieces[2]);
      if (!rest.empty()) {
        if (talk) return Talk{std::string(pieces[1]), std::move(rest)};
        return Tell{std::string(pieces[1]), std::move(rest)};
      }
    }
    return Invalid{talk ? "Usage: /talk NAME TOPIC" : "Usage: /tell NAME MESSAGE"};
  }
  if (t.starts_with("/task ")) {
    const auto pieces = split_spaces(t, 3);
    if (pieces.size() == 3) {
      const auto mark = pieces[2].find("::");
      if (mark != std::string_view::npos) {
        auto title = trimmed(pieces[2].substr(0, mark));
        auto description = trimmed(pieces[2].substr(mark + 2));
        if (!title.empty() && !description.empty()) {
          return NewTask{std::string(pieces[1]), std::move(title), std::move(description)};
        }
      }
    }
    return Invalid{"Usage: /task ROLE TITLE :: DESCRIPTION"};
  }
  if (t.starts_with("/handoff ")) {
    const auto pieces = split_spaces(t, 4);
    if (pieces.size() >= 3) {
      Handoff handoff{std::string(pieces[1]), std::string(pieces[2]), std::nullopt};
      if (pieces.size() == 4) {
        auto note = trimmed(pieces[3]);
        if (!note.empty()) handoff.note = std::move(note);
      }
      return handoff;
    }
    return Invalid{"Usage: /handoff TASK_ID ROLE [NOTE]"};
  }
  if (t.starts_with("/")) return Invalid{std::string(unknown_command)};
  return ChatLine{std::string(line)};
}

}  // namespace client
