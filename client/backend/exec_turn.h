#pragma once

// The reading side of one exec agent turn: the JSON event lines that "codex exec --json" writes on
// standard output become the turn's reading state, its progress reports and at the end the reply
// and the program's session id; its standard error is kept for the failure message.
//
// The readers take the streams' bytes as they arrive (the turn reads the pipes) and hold one line
// at a time. A guarded agent (an unattended office run or a library draft) is read more strictly:
// a bound on the whole output, and only reasoning, plan and message items.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/json.h"

namespace client::backend::exec_turn {

/// Called with (phase, detail) for each progress report, in line order.
using Progress = std::function<void(const std::string& phase, const std::string& detail)>;

inline constexpr std::size_t kLineBytes = 2'097'152;
inline constexpr std::size_t kImageToolLineBytes = 6'291'456;
inline constexpr std::size_t kGuardedTotalBytes = 2'097'152;
inline constexpr std::size_t kStderrTailBytes = 65'536;

/// The reading state of one turn.
struct ExecTurn {
  /// The thread id of the last "thread.started" event.
  std::optional<std::string> session_id;
  /// The text of the last completed agent message.
  std::optional<std::string> reply;
  /// The last failure or diagnostic sentence.
  std::optional<std::string> error;
  /// Set by "turn.completed", cleared by "turn.failed".
  bool completed = false;

  /// Takes one event.
  void apply(const common::json::Value& event);

  /// The (session id, reply) of a completed turn, or the sentence why it is not one.
  /// `resumed` is the session id the turn asked to resume.
  std::expected<std::pair<std::string, std::string>, std::string> finish(
      const std::optional<std::string>& resumed) const;
};

/// The sentence of a failure value: its "message" (or "Codex turn failed"), and its
/// "additionalDetails" on a second line when they say something else.
std::string exec_error(const common::json::Value& failure);

/// The progress report an event gives, if any.
std::optional<std::pair<std::string, std::string>> activity(const common::json::Value& event);

/// A tool name as `activity` shows it: redacted, without control characters, cut to 120 characters.
std::string tool_name(std::string_view name);

/// How strictly the output is read.
struct Reading {
  bool guarded = false;
  /// An image-producing tool is on (a desktop screenshot host, or a desktop application host
  /// with inspect or control granted): tool events may then be longer.
  bool image_tool = false;
};

/// The event reader of standard output.
class EventReader {
 public:
  EventReader(Reading reading, Progress progress);

  /// Takes the next bytes of the stream. Once it fails, the reading is over.
  std::expected<void, std::string> feed(std::string_view bytes);
  /// At the end of the stream: the reading state, or why the output is refused.
  std::expected<ExecTurn, std::string> end();

 private:
  // One line without its line feed; `length` counts the line feed when there was one.
  std::expected<void, std::string> line(std::string_view text, std::size_t length);
  // A tool name as a progress detail: redacted, without control characters, cut to 120
  // characters. The environment does not change within a turn, so each name is worked out once.
  const std::string& tool_detail(const std::string& name);

  Reading reading_;
  Progress progress_;
  std::size_t line_bound_;
  std::string pending_;  // the line being read, without its line feed
  std::size_t total_ = 0;
  bool saw_bad_json_ = false;
  ExecTurn turn_;
  std::unordered_map<std::string, std::string> tool_details_;
};

/// The reader of standard error. Not guarded, it keeps only the last 65,536 bytes; guarded, it
/// keeps the whole stream up to the provider output bound and fails past it.
class DiagnosticReader {
 public:
  explicit DiagnosticReader(bool guarded) : guarded_(guarded) {}

  std::expected<void, std::string> feed(std::string_view bytes);
  /// The kept bytes, oldest first.
  std::string bytes() const;
  /// The last `count` lines of the kept bytes (decoded with replacement), joined with "\n".
  std::string last_lines(std::size_t count) const;

 private:
  bool guarded_;
  std::string kept_;
};

}  // namespace client::backend::exec_turn
