#include "client/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/backend/http_provider.h"
#include "client/backend/launch_gate.h"
#include "client/chat_work.h"
#include "client/commands.h"
#include "client/host_requests.h"
#include "client/output.h"
#include "client/owner_approval.h"
#include "client/team_tools.h"
#include "client/session_events.h"
#include "client/worker.h"
#include "client/ws_connection.h"
#include "common/host_protocol.h"
#include "common/message.h"
#include "common/unicode.h"

namespace client {
namespace {

namespace asio = boost::asio;
namespace msg = common::message;
using asio::awaitable;
using namespace std::chrono_literals;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kProviderFrameLimit{10};
constexpr std::chrono::seconds kContextFrameLimit{5};
constexpr std::chrono::seconds kConnectLimit{15};
constexpr std::uint64_t kServerProtocol = 2;
// A task that failed this many times is left to a person.
constexpr std::uint64_t kClaimAttemptLimit = 12;

using Result = std::expected<void, std::string>;

/// What a handler tells the loop.
struct Step {
  enum class Kind { Continue, Shutdown, Fail };
  Kind kind = Kind::Continue;
  std::string error;
  bool run_idle = true;
  static Step go(bool run_idle = true) { return {Kind::Continue, {}, run_idle}; }
  static Step shutdown() { return {Kind::Shutdown, {}, false}; }
  static Step fail(std::string error) { return {Kind::Fail, std::move(error), false}; }
};

class Session {
 public:
  Session(Config config, std::shared_ptr<SessionInputs> inputs, SessionStart seams)
      : config_(std::move(config)),
        inputs_(std::move(inputs)),
        seams_(std::move(seams)),
        origin_(seams_.first_origin) {
    worker_ready_ = config_.human;
    pending_opening_ = config_.initial;
  }

  awaitable<Result> run();

 private:
  awaitable<Result> start();
  awaitable<Step> handle(const Event& event);

  // One handler per kind of event.
  awaitable<Step> on(const Tick&);
  awaitable<Step> on(const Interrupt&);
  awaitable<Step> on(const JoinDeadline&);
  awaitable<Step> on(const InputLine& line);
  awaitable<Step> on(const WsFrame& frame);
  awaitable<Step> on(const WorkerStarted& started);
  awaitable<Step> on(const TeamEvent& event);
  awaitable<Result> start_team();

  awaitable<Step> on_server_message(msg::ServerMessage message);
  awaitable<Step> on_text(const std::string& request_id, const std::string& text);
  awaitable<Step> send_request(const std::string& request_id, msg::ClientMessage message);

  // The local actions of a typed line.
  awaitable<Step> act(const std::string& request_id, SendToServer& send);
  awaitable<Step> act(const std::string& request_id, Deliver& notice);
  awaitable<Step> act(const std::string& request_id, EndSession&);
  awaitable<Step> act(const std::string& request_id, PauseWork&);
  awaitable<Step> act(const std::string& request_id, ResumeWork&);
  awaitable<Step> act(const std::string& request_id, ShowHelp&);
  awaitable<Step> act(const std::string& request_id, QueueWork& queued);

  awaitable<void> idle_step();
  awaitable<void> shutdown();

  void emit(msg::ClientEvent event) { client::emit(config_, std::move(event)); }
  void deliver(const std::string& request_id, std::optional<std::string> error) {
    emit(msg::DeliveryEvent{request_id, std::move(error)});
  }
  std::string user_id() const { return my_user_id_.value_or(""); }

  Config config_;
  std::shared_ptr<SessionInputs> inputs_;
  SessionStart seams_;
  WsConnection* connection_ = nullptr;

  std::optional<std::string> my_user_id_;
  bool joined_ = false;
  bool image_attachments_ = false;
  bool worker_ready_ = false;
  bool busy_ = false;
  bool paused_ = false;
  std::uint64_t turns_used_ = 0;
  std::uint64_t conversation_counter_ = 1;
  std::uint64_t task_counter_ = 1;
  std::optional<std::string> pending_claim_;
  Roster roster_;
  std::map<std::string, msg::Task> tasks_;
  std::optional<std::string> pending_opening_;
  std::optional<std::string> shared_context_;
  // Chat work waiting for the agent's worker. Only an agent session whose backend started
  // queues work; the launch gate of this build refuses every backend before that.
  std::deque<Work> pending_work_;
  // The desktop application's open questions, answered by its input lines.
  HostRequests requests_;
  // Where the work at the worker came from; the team tools' approval gate reads it.
  async::Watch<msg::MessageOrigin>::Sender origin_;
  // Raised by the team tools when a command of theirs went through.
  std::shared_ptr<std::atomic<bool>> delegated_ = std::make_shared<std::atomic<bool>>(false);
  // The companion's team tool server and team link, its feeds and the updates not yet reported.
  std::optional<team_tools::TeamHost> team_host_;
  std::optional<TeamFeeds> team_feeds_;
  std::vector<team_tools::TeamUpdate> pending_team_updates_;
};

awaitable<Result> Session::start_team() {
  auto [questions, question_feed] = owner_approval::QuestionQueue::make();
  auto [schedules, schedule_feed] = team_tools::ScheduleQueue::make();
  auto [agents, agents_feed] = team_tools::AgentsQueue::make();
  auto [updates, update_feed] = team_tools::UpdateQueue::make();
  auto [needs_agent, needs_agent_feed] = team_tools::TaskQueue::make();
  team_tools::SessionSide side{
      owner_approval::Gate(origin_.subscribe(), std::move(questions),
                           std::chrono::duration_cast<std::chrono::milliseconds>(owner_approval::kApprovalLimit)),
      delegated_, std::move(schedules), std::move(agents)};
  auto host = co_await team_tools::TeamHost::start(config_, std::move(updates), std::move(needs_agent), std::move(side));
  if (!host) co_return std::unexpected(host.error());
  team_host_.emplace(std::move(*host));
  const team_tools::Endpoint endpoint = team_host_->endpoint();
  config_.companion->tools_address = endpoint.address;
  config_.companion->tools_token = endpoint.token;
  team_feeds_.emplace(TeamFeeds{std::move(question_feed), std::move(schedule_feed), std::move(agents_feed),
                                std::move(update_feed), std::move(needs_agent_feed)});
  co_return Result{};
}

awaitable<Step> Session::on(const TeamEvent& event) {
  using Source = TeamEvent::Source;
  const std::string stopped = "The team tools stopped. Restart the companion.";
  switch (event.source) {
    case Source::Questions: {
      if (event.closed) co_return Step::fail(stopped);
      owner_approval::Question& question = *event.question;
      if (!config_.events) {
        (void)question.reply.send(msg::ConfirmationOutcome::Unavailable);
        break;
      }
      const std::string id = requests_.confirm.add(std::move(question.reply));
      emit(msg::ConfirmationRequestEvent{id, question.action, question.targets, question.summary});
      break;
    }
    case Source::Schedules: {
      if (event.closed) co_return Step::fail(stopped);
      team_tools::ScheduleAsk& ask = *event.schedule;
      if (!config_.events) {
        (void)ask.reply.send(common::schedule::ScheduleRefused{
            "Schedules are kept by the Quillmarsh desktop app, which is not running this companion."});
        break;
      }
      const std::string id = requests_.schedule.add(std::move(ask.reply));
      emit(msg::ScheduleRequestEvent{id, ask.request});
      break;
    }
    case Source::Agents: {
      if (event.closed) co_return Step::fail(stopped);
      // Without a desktop application the slot is dropped: the tool learns that no list comes.
      if (config_.events) emit(msg::AgentsRequestEvent{requests_.agents.add(std::move(*event.agents))});
      break;
    }
    case Source::Updates:
      if (event.closed) co_return Step::fail("The connection to the team thread closed. Restart the companion.");
      pending_team_updates_.push_back(*event.update);
      break;
    case Source::NeedsAgent:
      if (!event.closed && config_.events) {
        emit(msg::TaskNeedsAgentEvent{config_.companion->team_channel, *event.task});
      }
      break;
    case Source::Progress:
      if (!event.closed && config_.events) emit(msg::TeamProgressEvent{event.progress});
      break;
  }
  co_return Step::go();
}

awaitable<Result> Session::start() {
  const bool http = backend::http_provider::is_http(config_);
  // The provider connection frame of an HTTP provider agent.
  if (http && !config_.human) {
    auto line = co_await next_line_within(*inputs_->lines, kProviderFrameLimit);
    if (!line) co_return std::unexpected("The model provider connection was not provided during startup.");
    if (line->kind == InputLine::Kind::End) co_return std::unexpected("Missing model provider connection startup frame.");
    if (line->kind == InputLine::Kind::Failed) co_return std::unexpected(line->text);
    // The frame carries an API key: the line is wiped as soon as it has been decoded, and the
    // connection is kept for the backend, which resolves the agent's settings against it.
    backend::http_provider::SecretText frame(std::move(line->text));
    auto connection = backend::http_provider::StartupFrame::decode(frame.text());
    frame.wipe();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    config_.provider_connection =
        std::make_shared<const backend::http_provider::Connection>(std::move(*connection));
  }
  // A resumed shared context.
  if (const char* resumed = std::getenv("TARNWELL_RESUME_CONTEXT")) {
    std::string text(resumed);
    if (common::unicode::valid_utf8(text)) shared_context_ = std::move(text);
  }
  // A shared conversation frame on standard input.
  if (const char* flag = std::getenv("TARNWELL_CONTEXT_STDIN"); flag && std::string_view(flag) == "1") {
    if (config_.human || !config_.events) {
      co_return std::unexpected("Context bootstrap requires an agent event session.");
    }
    auto line = co_await next_line_within(*inputs_->lines, kContextFrameLimit);
    if (!line) co_return std::unexpected("Shared conversation was not provided during startup");
    if (line->kind == InputLine::Kind::End) co_return std::unexpected("Missing shared conversation startup frame");
    if (line->kind == InputLine::Kind::Failed) co_return std::unexpected(line->text);
    auto input = msg::read_client_input(line->text);
    if (!input) co_return std::unexpected(input.error());
    if (input->text || input->message) co_return std::unexpected("Invalid shared conversation startup frame.");
    if (!input->context) co_return std::unexpected("Missing shared conversation context");
    if (auto valid = msg::validate_context(*input->context); !valid) co_return std::unexpected(valid.error());
    shared_context_ = std::move(*input->context);
  }

  // Connect.
  emit(msg::StateEvent{msg::AgentState::Connecting, std::nullopt});
  auto connected = co_await WsConnection::connect(config_.url, kConnectLimit);
  if (!connected) co_return std::unexpected(connected.error());
  inputs_->connection = std::move(*connected);
  connection_ = inputs_->connection.get();

  // Register, then ask to join.
  msg::RegisterAgent registration;
  registration.name = config_.name;
  registration.role = config_.role;
  registration.is_human = config_.human;
  registration.is_companion = config_.companion.has_value();
  if (!config_.human) registration.capability = config_.as_profile().effective_capability();
  msg::ClientMessage register_message(std::move(registration));
  auto registered = co_await client::send(*connection_, register_message);
  if (!registered) co_return registered;
  msg::ClientMessage join(msg::JoinChannel{config_.channel});
  auto join_sent = co_await client::send(*connection_, join);
  if (!join_sent) co_return join_sent;
  // The companion's team tools start before its worker, so the worker hands them to the agent.
  if (config_.companion) co_return co_await start_team();
  co_return Result{};
}

awaitable<Result> Session::run() {
  start_line_reader(0, inputs_->lines);
  auto started = co_await start();
  if (!started) {
    inputs_->lines->close();
    co_return started;
  }
  co_await start_sources(inputs_);
  if (team_feeds_) co_await start_team_sources(inputs_, std::move(*team_feeds_), team_host_->progress());
  team_feeds_.reset();
  if (!config_.human) co_await start_worker_source(inputs_, config_, seams_.start_worker);

  Result outcome;
  for (;;) {
    auto [ec, event] = co_await inputs_->events.async_receive(kUseTuple);
    if (ec) break;
    Step step = co_await handle(event);
    if (step.kind == Step::Kind::Fail) {
      outcome = std::unexpected(std::move(step.error));
      break;
    }
    if (step.kind == Step::Kind::Shutdown) {
      co_await shutdown();
      break;
    }
    if (step.run_idle) co_await idle_step();
  }
  team_host_.reset();
  inputs_->close();
  co_return outcome;
}

awaitable<Step> Session::handle(const Event& event) {
  return std::visit([this](const auto& item) { return on(item); }, event);
}

awaitable<Step> Session::on(const Tick&) {
  requests_.confirm.prune();
  co_await idle_step();
  co_return Step::go(false);
}

awaitable<Step> Session::on(const Interrupt&) { co_return Step::shutdown(); }

awaitable<Step> Session::on(const JoinDeadline&) {
  if (joined_) co_return Step::go(false);
  co_return Step::fail("The server did not acknowledge joining the channel.");
}

awaitable<Step> Session::on(const WorkerStarted& started) {
  if (started.error) co_return Step::fail(*started.error);
  worker_ready_ = true;
  if (joined_) {
    auto sent = co_await set_state(*connection_, config_, msg::AgentState::Ready, turns_used_);
    if (!sent) co_return Step::fail(sent.error());
  }
  co_return Step::go();
}

awaitable<Step> Session::on(const WsFrame& frame) {
  switch (frame.kind) {
    case WsFrame::Kind::Ended:
      co_return Step::fail("Server disconnected. Reconnect the channel to resume pending tasks.");
    case WsFrame::Kind::Failed: co_return Step::fail(frame.text);
    case WsFrame::Kind::Closed: co_return Step::fail("Server closed the connection. Reconnect to resume.");
    case WsFrame::Kind::Text: break;
  }
  auto message = msg::read_server_message(frame.text);
  if (!message) co_return Step::fail(message.error().to_string());
  co_return co_await on_server_message(std::move(*message));
}

awaitable<Step> Session::on_server_message(msg::ServerMessage message) {
  if (auto* welcome = std::get_if<msg::Welcome>(&message)) {
    if (welcome->protocol != kServerProtocol) {
      co_return Step::fail("Incompatible server protocol. Restart the server using this version.");
    }
    image_attachments_ = false;
    for (const auto& capability : welcome->capabilities) {
      if (capability == "image-attachments") image_attachments_ = true;
    }
    my_user_id_ = welcome->user_id;
  } else if (std::holds_alternative<msg::ChannelJoined>(message)) {
    joined_ = true;
    msg::ClientMessage history(msg::ListHistory{config_.channel});
    auto history_sent = co_await client::send(*connection_, history);
    if (!history_sent) co_return Step::fail(history_sent.error());
    msg::ClientMessage tasks(msg::ListTasks{config_.channel});
    auto tasks_sent = co_await client::send(*connection_, tasks);
    if (!tasks_sent) co_return Step::fail(tasks_sent.error());
    if (worker_ready_) {
      auto sent = co_await set_state(*connection_, config_, msg::AgentState::Ready, turns_used_);
      if (!sent) co_return Step::fail(sent.error());
    }
  } else if (auto* result = std::get_if<msg::CommandResult>(&message)) {
    if (result->request_id.starts_with("claim-") && result->error) {
      pending_claim_.reset();
    } else {
      deliver(result->request_id, result->error);
    }
  } else if (auto* list = std::get_if<msg::AgentList>(&message)) {
    roster_.clear();
    for (const auto& agent : list->agents) roster_[agent.user_id] = agent;
  } else if (auto* updated = std::get_if<msg::TaskUpdated>(&message)) {
    const auto known = tasks_.find(updated->task.task_id);
    if (known != tasks_.end() && known->second.history.size() > updated->task.history.size()) {
      co_return Step::go(false);  // stale: an older copy than the one already held
    }
    tasks_[updated->task.task_id] = updated->task;
  } else if (auto* list = std::get_if<msg::TaskList>(&message)) {
    tasks_.clear();
    for (const auto& task : list->tasks) tasks_[task.task_id] = task;
  } else if (auto* error = std::get_if<msg::Error>(&message)) {
    emit(msg::ErrorEvent{error->message});
    if (!joined_) co_return Step::fail(error->message);
  }
  emit(msg::ServerEvent{std::move(message)});
  co_return Step::go();
}

awaitable<Step> Session::on(const InputLine& line) {
  if (line.kind == InputLine::Kind::Failed) co_return Step::fail(line.text);
  if (line.kind == InputLine::Kind::End) co_return Step::shutdown();

  msg::ClientInput input;
  if (config_.events) {
    auto read = msg::read_client_input(line.text);
    if (!read) {
      emit(msg::ErrorEvent{"Invalid input frame: " + read.error()});
      co_return Step::go(false);
    }
    input = std::move(*read);
  } else {
    input.request_id = "cli-" + timestamp_id();
    input.text = line.text;
  }

  // The first field present decides; the rest of the record is dropped. Answers go to the
  // request they name; an unknown id is ignored. A task block goes to the team link.
  if (!input.confirmation && !input.schedule && !input.agents && input.task_block && team_host_) {
    co_await team_host_->block(*input.task_block);
  }
  if (requests_.take_answer(input)) co_return Step::go(false);
  if (input.context) {
    std::optional<std::string> answer;
    if (config_.human) {
      answer = "Share context with an agent session.";
    } else if (input.text || input.message) {
      answer = "Shared context must be a separate input frame.";
    } else if (auto valid = msg::validate_context(*input.context); !valid) {
      answer = valid.error();
    } else {
      shared_context_ = *input.context;
    }
    deliver(input.request_id, std::move(answer));
    co_return Step::go(false);
  }
  if (input.message) {
    if (!joined_) {
      deliver(input.request_id, "Still connecting. Retry when the session is ready.");
      co_return Step::go(false);
    }
    co_return co_await send_request(input.request_id, std::move(*input.message));
  }
  const std::string text = input.text.value_or("");
  co_return co_await on_text(input.request_id, text);
}

awaitable<Step> Session::send_request(const std::string& request_id, msg::ClientMessage message) {
  const std::optional<std::string> id(request_id);
  auto sent = co_await client::send(*connection_, message, id);
  if (!sent) co_return Step::fail(sent.error());
  co_return Step::go();
}

awaitable<Step> Session::on_text(const std::string& request_id, const std::string& text) {
  const std::string me = user_id();
  const CommandView view{config_.channel,  me, config_.human, joined_ && worker_ready_, roster_,
                         conversation_counter_, task_counter_};
  CommandPlan planned = plan(parse_command(text), view);
  conversation_counter_ = planned.conversation_counter;
  task_counter_ = planned.task_counter;
  co_return co_await std::visit([&](auto& action) { return act(request_id, action); }, planned.action);
}

awaitable<Step> Session::act(const std::string& request_id, SendToServer& send) {
  co_return co_await send_request(request_id, std::move(send.message));
}

awaitable<Step> Session::act(const std::string& request_id, Deliver& notice) {
  deliver(request_id, std::move(notice.error));
  co_return Step::go();
}

awaitable<Step> Session::act(const std::string&, EndSession&) { co_return Step::shutdown(); }

awaitable<Step> Session::act(const std::string& request_id, PauseWork&) {
  paused_ = true;
  auto sent = co_await set_state(*connection_, config_, msg::AgentState::Paused, turns_used_);
  if (!sent) co_return Step::fail(sent.error());
  deliver(request_id, std::nullopt);
  co_return Step::go();
}

awaitable<Step> Session::act(const std::string& request_id, ResumeWork&) {
  paused_ = false;
  turns_used_ = 0;
  emit(msg::UsageEvent{0, config_.max_turns});
  const auto state = busy_ ? msg::AgentState::Thinking : msg::AgentState::Ready;
  auto sent = co_await set_state(*connection_, config_, state, turns_used_);
  if (!sent) co_return Step::fail(sent.error());
  deliver(request_id, std::nullopt);
  co_return Step::go();
}

awaitable<Step> Session::act(const std::string& request_id, ShowHelp&) {
  emit(msg::DiagnosticEvent{std::string(kHelpText)});
  deliver(request_id, std::nullopt);
  co_return Step::go();
}

awaitable<Step> Session::act(const std::string& request_id, QueueWork& queued) {
  pending_work_.push_back(std::move(queued.work));
  deliver(request_id, std::nullopt);
  co_return Step::go();
}

// Claims an open task of this session's role when the session is idle. Work for the worker is
// handed over by the worker itself, which this build does not start (the launch gate refuses).
awaitable<void> Session::idle_step() {
  if (!joined_ || !worker_ready_ || config_.human || paused_ || busy_ || pending_claim_) co_return;
  if (!config_.role) co_return;
  for (const auto& [id, task] : tasks_) {
    if (task.status != msg::TaskStatus::Open || task.attempts >= kClaimAttemptLimit) continue;
    if (!common::unicode::ascii_iequals(task.owner_role, *config_.role)) continue;
    pending_claim_ = id;
    msg::ClientMessage claim(msg::ClaimTask{config_.channel, id});
    const std::optional<std::string> claim_id("claim-" + id);
    (void)co_await client::send(*connection_, claim, claim_id);
    co_return;
  }
}

awaitable<void> Session::shutdown() {
  emit(msg::StateEvent{msg::AgentState::Stopping, std::nullopt});
  if (connection_) {
    msg::ClientMessage leave(msg::LeaveChannel{config_.channel});
    (void)co_await client::send(*connection_, leave);
    (void)co_await connection_->close();
  }
}

}  // namespace

awaitable<Result> run(Config config) {
  SessionStart defaults;
  co_return co_await run(std::move(config), std::move(defaults));
}

awaitable<Result> run(Config config, SessionStart start) {
  // The loop, its sources and the websocket's reads and writes all run on this one strand, so
  // none of the session's state needs a lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto inputs = std::make_shared<SessionInputs>(strand);
  Session session(std::move(config), inputs, std::move(start));
  try {
    co_return co_await asio::co_spawn(strand, session.run(), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("The session ended unexpectedly."));
  }
}

}  // namespace client
