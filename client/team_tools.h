#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/async.h"
#include "client/config.h"
#include "client/host_requests.h"
#include "client/owner_approval.h"
#include "client/team_link.h"
#include "client/team_view.h"
#include "client/tool_host.h"
#include "common/permissions.h"
#include "common/process.h"
#include "common/schedule.h"

// The companion's nine team tools ("quillmarsh_team"), served by a local tool server of their
// own: read and change the team channel through the team link, keep the owner's schedules
// through the session, and pass risky delegations through the owner-approval gate first.
namespace client::team_tools {

namespace schedule = common::schedule;

/// A schedule request with its one-shot answer, on its way to the session.
struct ScheduleAsk {
  schedule::ScheduleRequest request;
  AnswerSlot<schedule::ScheduleOutcome> reply;
};
using ScheduleQueue = async::Queue<std::shared_ptr<ScheduleAsk>>;
/// A request for the saved agents, answered by the session.
using AgentsQueue = async::Queue<std::shared_ptr<AnswerSlot<std::vector<msg::SavedAgent>>>>;

/// What the agent needs to reach the team tool server.
struct Endpoint {
  std::string address;
  std::string token;
  /// Sets QUILLMARSH_TEAM_ADDRESS and QUILLMARSH_TEAM_TOKEN in `environment` (NAME=VALUE
  /// entries), replacing earlier entries of the two.
  static void configure(const Endpoint& endpoint, std::vector<std::string>& environment);
  /// Sets the same two variables on an agent's command, as the other tool hosts do.
  void configure(common::process::Command& command) const;
};

/// How long the tools wait for the link, the saved agents and a schedule outcome.
inline constexpr std::chrono::seconds kAnswerLimit{20};

/// The nine tool names in listing order.
const std::vector<std::string>& tool_names();

/// The MCP connection entry that hands the team tools to an agent through the relay.
common::permissions::McpConnection connection();

/// What the tools share with the session.
struct SessionSide {
  owner_approval::Gate gate;
  std::shared_ptr<std::atomic<bool>> delegated;
  ScheduleQueue::Sender schedules;
  AgentsQueue::Sender agents;
};

class TeamTools {
 public:
  TeamTools(Config config, std::string team_channel, SessionSide session, AskQueue::Sender link);

  std::string_view server_name() const { return "quillmarsh_team"; }
  json::Array definitions() const;
  std::expected<void, std::string> authorize() const;
  boost::asio::awaitable<std::expected<json::Value, std::string>> call(std::string name, json::Value arguments);

  /// One ask of the link: `make` builds the ask from its reply slot.
  template <class Reply, class Make>
  boost::asio::awaitable<std::expected<Reply, std::string>> ask(Make make);
  /// Sends one command through the link; success marks the work as delegated.
  boost::asio::awaitable<std::expected<void, std::string>> command(msg::ClientMessage message,
                                                                   msg::MessageOrigin origin);
  /// One schedule request through the session to the desktop application.
  boost::asio::awaitable<std::expected<json::Value, std::string>> schedules(schedule::ScheduleRequest request);

 private:
  boost::asio::awaitable<std::expected<json::Value, std::string>> roster();
  boost::asio::awaitable<std::expected<json::Value, std::string>> post(const json::Value& arguments);
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> addressed(std::string_view content);
  boost::asio::awaitable<std::expected<json::Value, std::string>> create(const json::Value& arguments);
  boost::asio::awaitable<std::expected<json::Value, std::string>> tasks(const json::Value& arguments);
  boost::asio::awaitable<std::expected<json::Value, std::string>> retry(const json::Value& arguments);
  boost::asio::awaitable<std::expected<json::Value, std::string>> read_thread(const json::Value& arguments);

  Config config_;
  std::string team_channel_;
  std::shared_ptr<SessionSide> session_;
  AskQueue::Sender link_;
};

/// The running team tools: the tool server and the team link. Dropping it stops both.
class TeamHost {
 public:
  /// Joins the team thread (15 seconds at most), starts the link and the tool server. The
  /// session passes where updates and needs-agent tasks go and its side of the tools.
  static boost::asio::awaitable<std::expected<TeamHost, std::string>> start(const Config& config,
                                                                            UpdateQueue::Sender updates,
                                                                            TaskQueue::Sender needs_agent,
                                                                            SessionSide session);

  Endpoint endpoint() const { return Endpoint{tools_.address(), tools_.token()}; }
  /// Sends a block request to the link, waiting for room; dropped when the link is gone.
  boost::asio::awaitable<void> block(msg::TaskBlock block);
  /// The team's progress list as the link last published it.
  ProgressWatch::Receiver& progress() { return progress_; }

 private:
  TeamHost(tool_host::ToolHost tools, async::Task link, ProgressWatch::Receiver progress, AskQueue::Sender requests)
      : tools_(std::move(tools)),
        link_(std::move(link)),
        progress_(std::move(progress)),
        requests_(std::move(requests)) {}
  tool_host::ToolHost tools_;
  async::Task link_;
  ProgressWatch::Receiver progress_;
  AskQueue::Sender requests_;
};

inline constexpr std::string_view kNotCompanion = "Team tools belong to the companion agent.";
inline constexpr std::string_view kJoinTimedOut = "The team thread did not answer. Check the local server.";

}  // namespace client::team_tools
