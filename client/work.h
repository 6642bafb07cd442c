#pragma once

#include <optional>
#include <string>
#include <variant>

#include "client/screenshot/capture_request.h"
#include "common/message.h"

// One piece of agent work as the channel session composes it and the worker takes it: what the
// work is about, the prompt, and the photo that goes with it.
namespace client {

namespace msg = common::message;

/// A chat answer in one conversation.
struct ChatWork {
  std::string conversation_id;
  std::optional<std::string> recipient_id;  ///< set when the answer is a direct message
  bool counted = false;                     ///< counts against the configured number of turns
  msg::MessageOrigin origin = msg::MessageOrigin::Desktop;
  bool operator==(const ChatWork&) const = default;
};

/// Work on a chat task, as the task stood when the work was queued.
struct TaskWork {
  msg::Task task;
  bool operator==(const TaskWork&) const = default;
};

/// What a screenshot request asks for: something to capture, or a text to post instead.
using ScreenshotTarget = std::variant<capture_request::CaptureTarget, std::string>;

/// A chat message that asked for a screenshot; answered without the backend.
struct ScreenshotWork {
  ScreenshotTarget target;
  std::string conversation_id;
  std::optional<std::string> recipient_id;
  bool counted = false;
  bool operator==(const ScreenshotWork&) const = default;
};

using WorkKind = std::variant<ChatWork, TaskWork, ScreenshotWork>;

/// One piece of agent work.
struct Work {
  WorkKind kind;
  std::string prompt;                ///< exactly as the session composed it
  std::optional<std::string> photo;  ///< a staged PNG that goes to the backend with the prompt
  bool operator==(const Work&) const = default;
};

}  // namespace client
