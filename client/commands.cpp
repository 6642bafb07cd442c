/*
 * Turns one typed line into an action for the session in two steps. parse_command looks only at
 * the text, and plan then applies the state of the session to the resulting command. Planning
 * sends nothing itself: it returns the action with advanced copies of the id counters, which the
 * caller must carry into its next view or ids would repeat. Mistyped commands are not errors but
 * texts to deliver to the user.
 */
#include "client/commands.h"

#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"

namespace client {

namespace msg = common::message;

// The usage texts in parse_command repeat these forms, so a change of syntax has to be made in
// both places.
const std::string_view kHelpText =
    "Commands: /agents, /talk NAME TOPIC, /tell NAME MESSAGE, /task ROLE TITLE :: DESCRIPTION, "
    "/tasks, /handoff TASK_ID ROLE [NOTE], /pause, /resume, /help, /quit. Anything else you type "
    "is sent as a chat message. Write @name to address specific agents \u2014 others stay quiet.";

namespace {

constexpr std::string_view kUnknownCommand = "Unknown command. Use /help to list commands.";

// Splits at single spaces into at most `limit` pieces; the last piece keeps the remaining text
// (spaces included). Two spaces in a row give an empty piece.
std::vector<std::string_view> split_spaces(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> pieces;
  // Stops one piece short of the limit to leave room for the rest: with a limit of 3, "/tell Bob
  // hi there" gives "/tell", "Bob" and "hi there".
  while (pieces.size() + 1 < limit) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) break;
    pieces.push_back(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  // Added even when no space was found, so the result has at least one piece.
  pieces.push_back(text);
  return pieces;
}

std::string trimmed(std::string_view text) { return std::string(common::unicode::trim(text)); }

}  // namespace

// The whole trimmed line must match: "/quit now" does not end the session but is answered as an
// unknown command.
bool is_quit(std::string_view line) { return common::unicode::trim(line) == "/quit"; }

UserCommand parse_command(std::string_view line) {
  const std::string_view t = common::unicode::trim(line);
  if (t.empty()) return Invalid{};
  if (t == "/help") return Help{};
  if (is_quit(t)) return Quit{};
  if (t == "/tasks") return ShowTasks{};
  if (t == "/pause") return Pause{};
  if (t == "/agents") return ShowAgents{};
  if (t == "/resume") return Resume{};

  // The space is part of the test. A bare "/talk" has lost any trailing space to the trim, so it
  // falls through to the unknown command text, not to the usage line.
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
      // The first "::" divides and later ones stay in the description: "Fix login :: see a::b"
      // gives the title "Fix login" and the description "see a::b".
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
    // Three pieces are enough because the note is optional. A fourth holds all the remaining text,
    // so a note may contain spaces.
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
  // Has to come after the known commands. It keeps a mistyped command from being sent to the
  // channel as chat.
  if (t.starts_with("/")) return Invalid{std::string(kUnknownCommand)};
  // Passes on the line as typed, not the trimmed copy, so indentation in a message survives.
  return ChatLine{std::string(line)};
}

namespace {

// Plans one command of a ready session; the counters in `out` advance as ids are used.
struct Planner {
  const CommandView& view;
  // Refers to the plan being built, so an id drawn while the action is being made advances the
  // counter that plan returns.
  CommandPlan& out;

  std::string new_conversation_id() { return next_conversation_id(view.user_id, out.conversation_counter); }

  CommandAction operator()(const ShowAgents&) { return SendToServer{msg::ListAgents{std::string(view.channel)}}; }
  CommandAction operator()(const ShowTasks&) { return SendToServer{msg::ListTasks{std::string(view.channel)}}; }
  CommandAction operator()(const Talk& talk) {
    // The refusals return before an id is drawn, so a failed /talk leaves the conversation counter
    // where it was.
    if (view.human) return Deliver{"Use a message or /tell from a human session."};
    const auto* agent = find_agent(view.roster, talk.name);
    if (!agent) return Deliver{fmt::format("No participant named '{}' or with that role is connected.", talk.name)};
    Work work;
    work.kind = ChatWork{new_conversation_id(), agent->user_id, true, msg::MessageOrigin::Desktop};
    // Uses the name from the roster, since the user may have typed a role or different letter
    // case.
    work.prompt = fmt::format("Open a conversation with {} about:\n{}", agent->name, talk.topic);
    return QueueWork{std::move(work)};
  }
  CommandAction operator()(const Tell& tell) {
    const auto* agent = find_agent(view.roster, tell.name);
    if (!agent) return Deliver{fmt::format("'{}' is not connected.", tell.name)};
    msg::SendMessage message;
    message.channel_id = view.channel;
    message.recipient_id = agent->user_id;
    message.conversation_id = new_conversation_id();
    message.content = tell.message;
    return SendToServer{std::move(message)};
  }
  CommandAction operator()(const NewTask& task) {
    msg::CreateTask create;
    create.channel_id = view.channel;
    create.task_id = next_task_id(view.user_id, out.task_counter);
    create.title = task.title;
    create.description = task.description;
    create.owner_role = task.role;
    return SendToServer{std::move(create)};
  }
  // Task id and role are forwarded as typed, with no lookup in the roster.
  CommandAction operator()(const Handoff& handoff) {
    msg::HandoffTask message;
    message.channel_id = view.channel;
    message.task_id = handoff.task_id;
    message.to_role = handoff.role;
    message.note = handoff.note;
    return SendToServer{std::move(message)};
  }
  CommandAction operator()(const Pause&) { return PauseWork{}; }
  CommandAction operator()(const Resume&) { return ResumeWork{}; }
  CommandAction operator()(const Help&) { return ShowHelp{}; }
  CommandAction operator()(const Quit&) { return EndSession{}; }
  // No recipient is set, so the line goes to the channel as a whole, and each line typed starts a
  // conversation id of its own.
  CommandAction operator()(const ChatLine& chat) {
    msg::SendMessage message;
    message.channel_id = view.channel;
    message.conversation_id = new_conversation_id();
    message.content = chat.text;
    return SendToServer{std::move(message)};
  }
  CommandAction operator()(const Invalid& invalid) { return Deliver{invalid.text}; }
};

}  // namespace

CommandPlan plan(const UserCommand& command, const CommandView& view) {
  // Starts from the counters in the view, so a plan that draws no id returns them unchanged.
  CommandPlan out{Deliver{}, view.conversation_counter, view.task_counter};
  // Tested before readiness, so the user can leave while the session is still starting.
  if (std::holds_alternative<Quit>(command)) {
    out.action = EndSession{};
  } else if (!view.ready) {
    out.action = Deliver{"Session is still starting. Your draft has been kept."};
  } else {
    // std::visit needs an overload for each alternative, so a new command without one in Planner
    // does not compile.
    out.action = std::visit(Planner{view, out}, command);
  }
  return out;
}

}  // namespace client
