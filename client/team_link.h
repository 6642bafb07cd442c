#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/async.h"
#include "client/config.h"
#include "client/host_requests.h"
#include "client/team_view.h"
#include "client/ws_connection.h"
#include "common/host_protocol.h"
#include "common/message.h"

// The companion's second chat connection: it registers once more, joins the team channel and
// follows everything said and done there. One task owns the connection and the team view; it
// answers the team tools' requests from the view or by sending chat records for them, and feeds
// the session with team updates, tasks that need an agent and the progress list.
namespace client::team_tools {

/// One request of the team tools (or the session) to the link, with its one-shot reply.
struct Ask {
  struct Roster {
    std::optional<std::vector<msg::SavedAgent>> saved;
    AnswerSlot<json::Value> reply;
  };
  struct Tasks {
    AnswerSlot<json::Value> reply;
  };
  struct TaskDetail {
    std::string task_id;
    AnswerSlot<std::optional<json::Value>> reply;
  };
  struct Task {
    std::string task_id;
    AnswerSlot<std::optional<msg::Task>> reply;
  };
  struct Recent {
    std::uint64_t limit = 0;
    AnswerSlot<json::Value> reply;
  };
  struct Everyone {
    AnswerSlot<std::vector<std::string>> reply;
  };
  /// Sends `message` as a request; the reply is the server's verdict.
  struct Command {
    msg::ClientMessage message;
    msg::MessageOrigin origin = msg::MessageOrigin::Desktop;
    AnswerSlot<std::expected<void, std::string>> reply;
  };
  /// Blocks one task; nothing is answered.
  struct Block {
    std::string channel_id;
    std::string task_id;
    std::string reason;
  };
  std::variant<Roster, Tasks, TaskDetail, Task, Recent, Everyone, Command, Block> kind;
};

/// The link's request queue holds at most this many asks; senders wait for room.
inline constexpr std::size_t kAskCapacity = 16;

using AskQueue = async::Queue<Ask>;
using UpdateQueue = async::Queue<TeamUpdate>;
using TaskQueue = async::Queue<msg::Task>;
using ProgressWatch = async::Watch<std::vector<msg::ProgressTask>>;

inline constexpr std::string_view kLinkLost = "The connection to the team thread was lost.";

/// Opens the link's connection to the configured server, registers as a companion and joins
/// `team_channel`, feeding `team` the messages that arrive before the join is confirmed. Once
/// joined it asks for the history and the tasks and reports itself ready. The caller bounds it
/// in time.
boost::asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> join(const Config& config,
                                                                                       std::string team_channel,
                                                                                       Team& team);

/// Writes `message` as one compact JSON text frame.
boost::asio::awaitable<std::expected<void, std::string>> transmit(WsConnection& connection,
                                                                  const msg::ClientMessage& message);

/// The link task's body: serves asks and server frames until the request queue closes, the
/// connection ends or fails, a frame does not parse, a send fails, or the session stops taking
/// updates. Runs on the executor the connection was made on.
boost::asio::awaitable<void> link(std::unique_ptr<WsConnection> connection, Team team, AskQueue::Receiver requests,
                                  ProgressWatch::Sender progress, UpdateQueue::Sender updates,
                                  TaskQueue::Sender needs_agent);

}  // namespace client::team_tools
