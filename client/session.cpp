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
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "client/attachment.h"
#include "client/backend/http_provider.h"
#include "client/channel_images.h"
#include "client/chat_work.h"
#include "client/commands.h"
#include "client/host_requests.h"
#include "client/output.h"
#include "client/owner_approval.h"
#include "client/screenshot/capture_request.h"
#include "client/team_prompts.h"
#include "client/team_tools.h"
#include "client/session_events.h"
#include "client/worker.h"
#include "client/ws_connection.h"
#include "common/host_protocol.h"
#include "common/message.h"
#include "common/unicode.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
// How long the shutdown gives the server to take the LeaveChannel and answer the close frame; a
// server that stopped answering or reading must not keep the client from ending.
constexpr std::chrono::milliseconds kGoodbyeLimit{2000};
constexpr std::uint64_t kServerProtocol = 2;
// A task that failed this many times is left to a person.
constexpr std::uint64_t kClaimAttemptLimit = 12;
// Chat work is queued only while fewer items than this wait.
constexpr std::size_t kPendingLimit = 32;
constexpr std::size_t kRecentSites = 24;
constexpr std::size_t kFailureShown = 600;
// After this many bytes of server frames the tick hands the allocator's free memory back.
constexpr std::size_t kTrimAfterBytes = 1u << 20;
// Input lines are taken only while fewer of their requests than this wait for the server's
// answer, and while their bytes stay under the second bound (a larger one still goes alone):
// the client writes no faster than it reads the answers and echoes, so that what the server
// queues for it stays small however much is pasted, and a server that takes nothing holds
// little of what was typed.
constexpr std::size_t kUnansweredRequests = 8192;
constexpr std::size_t kUnansweredBytes = 2u << 20;
// What a request weighs beside its line: the frame's wrapping.
constexpr std::size_t kRequestWrapping = 256;

using Result = std::expected<void, std::string>;

// Whether a shared conversation frame comes first on standard input.
bool context_on_stdin() {
  const char* flag = std::getenv("TARNWELL_CONTEXT_STDIN");
  return flag && std::string_view(flag) == "1";
}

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
  Session(Config config, std::shared_ptr<SessionInputs> inputs, SessionStart seams, asio::any_io_executor runtime)
      : config_(std::move(config)),
        inputs_(std::move(inputs)),
        seams_(std::move(seams)),
        runtime_(std::move(runtime)),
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
  awaitable<Step> on(const WorkerEvent& event);
  awaitable<Step> on(const SpendEvent& event);
  awaitable<Step> on(const TeamEvent& event);
  awaitable<Result> start_team();
  void start_worker();

  // The worker's results.
  awaitable<Result> on_result(const Started& started);
  awaitable<Result> on_result(Finished& finished);
  awaitable<Result> on_result(Captured& captured);
  awaitable<Result> finish_chat(Finished& finished, const ChatWork& chat);
  awaitable<Result> finish_task(Finished& finished, const msg::Task& task);
  awaitable<Result> post(const msg::ClientMessage& message);

  // Channel messages and task changes that become work.
  void remember_site(std::string_view content);
  awaitable<Result> on_chat(const msg::Message& message);
  awaitable<Result> on_task(const msg::Task& task);

  awaitable<Step> on_server_message(msg::ServerMessage message);
  awaitable<Step> on_text(const std::string& request_id, const std::string& text, std::size_t weight);
  awaitable<Step> send_request(const std::string& request_id, msg::ClientMessage message, std::size_t weight);

  // The local actions of a typed line.
  awaitable<Step> act(const std::string& request_id, SendToServer& send, std::size_t weight);
  awaitable<Step> act(const std::string& request_id, Deliver& notice);
  awaitable<Step> act(const std::string& request_id, EndSession&);
  awaitable<Step> act(const std::string& request_id, PauseWork&);
  awaitable<Step> act(const std::string& request_id, ResumeWork&);
  awaitable<Step> act(const std::string& request_id, ShowHelp&);
  awaitable<Step> act(const std::string& request_id, QueueWork& queued);

  awaitable<Result> idle_step();
  awaitable<Result> dispatch(Work work);
  awaitable<void> shutdown();
  bool ends_session(std::string_view line) const;
  void update_input();
  void report_unsent();
  awaitable<Result> announce_state(msg::AgentState state) {
    co_return co_await set_state(*connection_, config_, state, turns_used_);
  }

  void emit(msg::ClientEvent event) { client::emit(config_, std::move(event)); }
  void deliver(const std::string& request_id, std::optional<std::string> error) {
    emit(msg::DeliveryEvent{request_id, std::move(error)});
  }
  // The answer to an input line: its Delivery, and the line is settled.
  void answer_line(const std::string& request_id, std::optional<std::string> error) {
    deliver(request_id, std::move(error));
    ++settled_;
  }
  std::string user_id() const { return my_user_id_.value_or(""); }

  Config config_;
  std::shared_ptr<SessionInputs> inputs_;
  SessionStart seams_;
  asio::any_io_executor runtime_;  // where the worker runs, beside the session's strand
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
  std::vector<std::string> recent_site_urls_;  // oldest first
  // The shared conversation context the worker puts in front of its prompts, and whether an
  // owner-approval question is waiting (the worker's turn clock stops meanwhile).
  ContextWatch::Sender context_{std::nullopt};
  PendingWatch::Sender confirmation_pending_{false};
  // Work waiting for the agent's worker, and the worker's queues and task.
  std::deque<Work> pending_work_;
  WorkQueue::Sender work_sender_;
  async::Task worker_task_;
  bool worker_started_ = false;
  bool start_reported_ = false;  // the worker's start report has arrived
  // When standard input ended before the start report: the shutdown waits for the report, at
  // most one tick, so that a refused start is reported as the failure it is.
  std::optional<std::chrono::steady_clock::time_point> input_ended_;
  std::optional<ResultQueue::Receiver> worker_results_;
  std::optional<SpendQueue::Receiver> worker_spend_;
  // Outcomes and images of the companion's team-update conversations.
  std::map<std::string, msg::ReplyOutcome> reply_outcomes_;
  std::map<std::string, std::vector<channel_images::ReportImage>> conversation_images_;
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
  // Input lines taken by the session that got their answer (a Delivery, or none owed).
  std::uint64_t settled_ = 0;
  // Requests from input lines sent and not yet answered by the server, oldest first under each
  // id (a host may use an id twice), with their weight and, where the system tells, how far the
  // socket's bytes reached when the request had been written (the server has the request once
  // it acknowledged that much).
  struct Unanswered {
    std::size_t weight = 0;
    std::optional<std::uint64_t> written_to;
  };
  std::multimap<std::string, Unanswered> unanswered_;
  std::size_t unanswered_bytes_ = 0;
  // Bytes of server frames read since the allocator's free memory was last handed back.
  std::size_t read_since_trim_ = 0;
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
      confirmation_pending_.send(true);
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
    if (line) {
      inputs_->read_ahead->take(line->text.size());
      if (line->kind == InputLine::Kind::Line) ++inputs_->lines_taken, ++settled_;
    }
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
    if (common::unicode::valid_utf8(text)) context_.send(std::move(text));
  }
  // A shared conversation frame on standard input.
  if (context_on_stdin()) {
    if (config_.human || !config_.events) {
      co_return std::unexpected("Context bootstrap requires an agent event session.");
    }
    auto line = co_await next_line_within(*inputs_->lines, kContextFrameLimit);
    if (line) {
      inputs_->read_ahead->take(line->text.size());
      if (line->kind == InputLine::Kind::Line) ++inputs_->lines_taken, ++settled_;
    }
    if (!line) co_return std::unexpected("Shared conversation was not provided during startup");
    if (line->kind == InputLine::Kind::End) co_return std::unexpected("Missing shared conversation startup frame");
    if (line->kind == InputLine::Kind::Failed) co_return std::unexpected(line->text);
    auto input = msg::read_client_input(line->text);
    if (!input) co_return std::unexpected(input.error());
    if (input->text || input->message) co_return std::unexpected("Invalid shared conversation startup frame.");
    if (!input->context) co_return std::unexpected("Missing shared conversation context");
    if (auto valid = msg::validate_context(*input->context); !valid) co_return std::unexpected(valid.error());
    context_.send(std::move(*input->context));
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
  if (config_.companion) {
    auto team = co_await start_team();
    if (!team) co_return team;
  }
  co_return Result{};
}

void Session::start_worker() {
  auto [work_sender, work_receiver] = WorkQueue::make(1);
  auto [result_sender, result_receiver] = ResultQueue::make(2);
  work_sender_ = std::move(work_sender);
  // The spending gate: only HTTP provider agents with a monthly limit under a desktop app.
  const bool spend_gate = config_.events && !config_.human && config_.monthly_limit_usd &&
                          backend::http_provider::is_http(config_);
  auto [spend_sender, spend_receiver] = SpendQueue::make();
  WorkerInputs inputs{config_,
                      std::move(work_receiver),
                      std::move(result_sender),
                      context_.subscribe(),
                      confirmation_pending_.subscribe(),
                      std::nullopt,
                      seams_.start_backend,
                      seams_.limits,
                      {}};
  std::optional<SpendQueue::Receiver> spend_checks;
  if (spend_gate) {
    inputs.spend = std::move(spend_sender);
    spend_checks = std::move(spend_receiver);
  }
  worker_task_ = async::Task::spawn(runtime_, worker(std::move(inputs)));
  worker_started_ = true;
  worker_results_ = std::move(result_receiver);
  worker_spend_ = std::move(spend_checks);
}

awaitable<Result> Session::run() {
  // The start-up frames are never an ending; they may carry a secret, which is not looked into.
  int frames = (backend::http_provider::is_http(config_) && !config_.human ? 1 : 0) + (context_on_stdin() ? 1 : 0);
  start_line_reader(0, inputs_, [this, frames](std::string_view line) mutable {
    if (frames > 0) {
      --frames;
      return false;
    }
    return ends_session(line);
  });
  auto started = co_await start();
  if (!started) {
    inputs_->lines->close();
    co_return started;
  }
  // The worker starts first: its start report is usually the first thing the loop hears.
  if (!config_.human) {
    start_worker();
    co_await start_worker_sources(inputs_, std::move(*worker_results_), std::move(worker_spend_));
    worker_results_.reset();
    worker_spend_.reset();
  }
  co_await start_sources(inputs_);
  if (team_feeds_) co_await start_team_sources(inputs_, std::move(*team_feeds_), team_host_->progress());
  team_feeds_.reset();
  update_input();

  Result outcome;
  for (;;) {
    auto [ec, event] = co_await inputs_->events.async_receive(kUseTuple);
    if (ec) break;
    Step step = co_await handle(event);
    // Once the session's time to end ran out, the dropped connection's errors are that end.
    if (step.kind == Step::Kind::Fail && inputs_->dropped) step = Step::shutdown();
    if (step.kind == Step::Kind::Fail) {
      outcome = std::unexpected(std::move(step.error));
      break;
    }
    if (step.kind == Step::Kind::Shutdown) {
      co_await shutdown();
      break;
    }
    if (step.run_idle) {
      if (auto idle = co_await idle_step(); !idle) {
        outcome = std::move(idle);
        break;
      }
    }
    update_input();
  }
  // A session that failed still lets its worker go before it returns.
  if (worker_started_) {
    worker_task_.abort();
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (!worker_task_.finished()) {
      wait.expires_after(1ms);
      co_await wait.async_wait(kUseTuple);
    }
  }
  team_host_.reset();
  if (connection_) report_unsent();
  inputs_->close();
  co_return outcome;
}

// The console ends at "/quit"; a host ends with a text record of it, read as the record is
// handled (the first field present decides). A host line is read as a record only when it
// holds the command at all, so that other lines leave no copy behind.
bool Session::ends_session(std::string_view line) const {
  if (!config_.events) return is_quit(line);
  if (line.find("/quit") == std::string_view::npos) return false;
  auto input = msg::read_client_input(line);
  if (!input || input->confirmation || input->schedule || input->agents || input->task_block || input->spend ||
      input->context || input->message) {
    return false;
  }
  return input->text && is_quit(*input->text);
}

// Input lines are taken once the console session is ready (before that they wait, in order,
// with the reader; a host is answered at once instead and keeps its draft) and while the
// requests waiting for answers leave room.
void Session::update_input() {
  const bool ready = config_.events || (joined_ && worker_ready_);
  const bool room = unanswered_.empty() ||
                    (unanswered_.size() < kUnansweredRequests && unanswered_bytes_ < kUnansweredBytes);
  inputs_->set_input_open(ready && room);
}

// Every line read and not answered by the server is said to be so: a person must not take a
// line for sent because the client ended quietly. A line whose request the server's side
// acknowledged has reached it, and a server that lives on takes it; it only lacks its answer.
// A host gets a Delivery for every request still open and the number of lines never handled.
void Session::report_unsent() {
  const std::uint64_t read = inputs_->lines_read.load();
  const std::uint64_t taken = inputs_->lines_taken;
  const std::uint64_t open = unanswered_.size();
  // Lines never taken, and those whose handling the end cut short.
  const std::uint64_t unhandled =
      (read > taken ? read - taken : 0) + (taken > settled_ + open ? taken - settled_ - open : 0);
  // An open request was written; it was not sent only where the system tells that the server's
  // side never acknowledged all of it (the rest of it was discarded when the connection was
  // dropped). Where nothing tells, it counts as sent and unconfirmed.
  const std::optional<WsConnection::Flow> flow = connection_->flow();
  auto sent = [&](const Unanswered& request) {
    return !flow || !request.written_to || *request.written_to <= flow->acknowledged;
  };
  if (config_.events) {
    for (const auto& [id, request] : unanswered_) {
      deliver(id, sent(request) ? "Not confirmed: the session ended before the server answered it."
                                : "Not sent: the session ended before the server took it.");
    }
    if (unhandled == 1) emit(msg::ErrorEvent{"1 input line was not handled: the session ended first."});
    if (unhandled > 1) {
      emit(msg::ErrorEvent{fmt::format("{} input lines were not handled: the session ended first.", unhandled)});
    }
    return;
  }
  std::uint64_t not_sent = unhandled;
  std::uint64_t unconfirmed = 0;
  for (const auto& [id, request] : unanswered_) ++(sent(request) ? unconfirmed : not_sent);
  const std::uint64_t owed = not_sent + unconfirmed;
  if (owed == 0) return;
  auto lines = [](std::uint64_t n) { return n == 1 ? std::string("1 typed line was") : fmt::format("{} typed lines were", n); };
  if (unconfirmed == 0) {
    emit(msg::ErrorEvent{fmt::format("{} not sent: the session ended before the server took {}.", lines(owed),
                                     owed == 1 ? "it" : "them")});
  } else if (not_sent == 0) {
    emit(msg::ErrorEvent{fmt::format("{} sent but not confirmed: the session ended before the server answered {}.",
                                     lines(owed), owed == 1 ? "it" : "them")});
  } else {
    emit(msg::ErrorEvent{fmt::format(
        "{} not sent or not confirmed: {} not sent and {} got no answer before the session ended.", lines(owed),
        not_sent == 1 ? std::string("1 was") : fmt::format("{} were", not_sent),
        unconfirmed == 1 ? std::string("1") : fmt::format("{}", unconfirmed))});
  }
}

awaitable<Step> Session::handle(const Event& event) {
  return std::visit([this](const auto& item) { return on(item); }, event);
}

// What the session keeps is small (the roster, the tasks, the open requests), but every frame
// is read, parsed and shown on whichever runtime thread runs the strand, and each thread's
// allocator arena keeps the pages it once held: a channel's traffic (rosters of a large channel
// at every join and departure, a long history) would raise the footprint, arena by arena, and
// never lower it. Handing the free pages back after each megabyte read keeps the footprint at
// what is kept plus the largest frame in hand.
void trim_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

awaitable<Step> Session::on(const Tick&) {
  if (read_since_trim_ >= kTrimAfterBytes) {
    read_since_trim_ = 0;
    trim_free_memory();
  }
  if (input_ended_ && std::chrono::steady_clock::now() - *input_ended_ >= kTickPeriod) co_return Step::shutdown();
  requests_.confirm.prune();
  confirmation_pending_.send(requests_.confirmation_pending());
  if (auto idle = co_await idle_step(); !idle) co_return Step::fail(idle.error());
  co_return Step::go(false);
}

awaitable<Step> Session::on(const Interrupt&) { co_return Step::shutdown(); }

awaitable<Step> Session::on(const JoinDeadline&) {
  if (joined_) co_return Step::go(false);
  co_return Step::fail("The server did not acknowledge joining the channel.");
}

awaitable<Step> Session::on(const WorkerEvent& event) {
  if (!event.result) co_return Step::fail("Backend worker stopped unexpectedly.");
  WorkerResult result = *event.result;
  if (std::holds_alternative<Started>(result)) start_reported_ = true;
  auto handle_result = [this](auto& item) { return on_result(item); };
  auto handling = std::visit(handle_result, result);
  auto handled = co_await std::move(handling);
  if (!handled) co_return Step::fail(handled.error());
  if (input_ended_) co_return Step::shutdown();
  co_return Step::go();
}

awaitable<Step> Session::on(const SpendEvent& event) {
  emit(msg::SpendRequestEvent{requests_.spend.add(std::move(*event.slot))});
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
  read_since_trim_ += frame.text.size();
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
    ++inputs_->answers;
  } else if (std::holds_alternative<msg::ChannelJoined>(message)) {
    ++inputs_->answers;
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
    const bool failed_claim = result->request_id.starts_with("claim-") && result->error;
    if (auto open = unanswered_.find(result->request_id); open != unanswered_.end()) {
      // The answer to an input line's request (the oldest under its id).
      unanswered_bytes_ -= std::min(unanswered_bytes_, open->second.weight);
      unanswered_.erase(open);
      ++inputs_->answers;
      ++settled_;
    }
    if (failed_claim) {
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
    if (auto started = co_await on_task(updated->task); !started) co_return Step::fail(started.error());
  } else if (auto* chat = std::get_if<msg::Message>(&message)) {
    if (auto queued = co_await on_chat(*chat); !queued) co_return Step::fail(queued.error());
  } else if (auto* history = std::get_if<msg::History>(&message)) {
    for (const auto& entry : history->messages) {
      if (const auto* old = std::get_if<msg::Message>(&entry)) remember_site(old->content);
    }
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
  if (line.kind == InputLine::Kind::Line && !ends_session(line.text)) ++inputs_->lines_taken;
  if (line.kind == InputLine::Kind::Failed) co_return Step::fail(line.text);
  if (line.kind == InputLine::Kind::End) {
    if (worker_started_ && !start_reported_) {
      input_ended_ = std::chrono::steady_clock::now();
      co_return Step::go(false);
    }
    co_return Step::shutdown();
  }

  msg::ClientInput input;
  if (config_.events) {
    auto read = msg::read_client_input(line.text);
    if (!read) {
      emit(msg::ErrorEvent{"Invalid input frame: " + read.error()});
      ++settled_;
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
  if (requests_.take_answer(input)) {
    confirmation_pending_.send(requests_.confirmation_pending());
    ++settled_;  // an answer is owed no Delivery
    co_return Step::go(false);
  }
  if (input.context) {
    std::optional<std::string> answer;
    if (config_.human) {
      answer = "Share context with an agent session.";
    } else if (input.text || input.message) {
      answer = "Shared context must be a separate input frame.";
    } else if (auto valid = msg::validate_context(*input.context); !valid) {
      answer = valid.error();
    } else {
      context_.send(*input.context);
    }
    answer_line(input.request_id, std::move(answer));
    co_return Step::go(false);
  }
  const std::size_t weight = line.text.size() + kRequestWrapping;
  if (input.message) {
    if (!joined_) {
      answer_line(input.request_id, "Still connecting. Retry when the session is ready.");
      co_return Step::go(false);
    }
    co_return co_await send_request(input.request_id, std::move(*input.message), weight);
  }
  const std::string text = input.text.value_or("");
  co_return co_await on_text(input.request_id, text, weight);
}

awaitable<Step> Session::send_request(const std::string& request_id, msg::ClientMessage message,
                                      std::size_t weight) {
  const std::optional<std::string> id(request_id);
  auto sent = co_await client::send(*connection_, message, id);
  if (!sent) {
    // The write did not complete: the request was not sent (the console counts the line as
    // such when the session ends).
    if (config_.events) answer_line(request_id, "Not sent: the session ended before the server took it.");
    // When the session's time to end ran out while this write waited, that is the end.
    if (inputs_->dropped) co_return Step::shutdown();
    co_return Step::fail(sent.error());
  }
  std::optional<std::uint64_t> written_to;
  if (auto flow = connection_->flow()) written_to = flow->sent;
  unanswered_.emplace(request_id, Unanswered{weight, written_to});
  unanswered_bytes_ += weight;
  co_return Step::go();
}

awaitable<Step> Session::on_text(const std::string& request_id, const std::string& text, std::size_t weight) {
  const std::string me = user_id();
  const CommandView view{config_.channel,  me, config_.human, joined_ && worker_ready_, roster_,
                         conversation_counter_, task_counter_};
  CommandPlan planned = plan(parse_command(text), view);
  conversation_counter_ = planned.conversation_counter;
  task_counter_ = planned.task_counter;
  co_return co_await std::visit(
      [&](auto& action) {
        if constexpr (std::is_same_v<std::decay_t<decltype(action)>, SendToServer>) {
          return act(request_id, action, weight);
        } else {
          return act(request_id, action);
        }
      },
      planned.action);
}

awaitable<Step> Session::act(const std::string& request_id, SendToServer& send, std::size_t weight) {
  co_return co_await send_request(request_id, std::move(send.message), weight);
}

awaitable<Step> Session::act(const std::string& request_id, Deliver& notice) {
  answer_line(request_id, std::move(notice.error));
  co_return Step::go();
}

awaitable<Step> Session::act(const std::string&, EndSession&) { co_return Step::shutdown(); }

awaitable<Step> Session::act(const std::string& request_id, PauseWork&) {
  paused_ = true;
  auto sent = co_await set_state(*connection_, config_, msg::AgentState::Paused, turns_used_);
  if (!sent) co_return Step::fail(sent.error());
  answer_line(request_id, std::nullopt);
  co_return Step::go();
}

awaitable<Step> Session::act(const std::string& request_id, ResumeWork&) {
  paused_ = false;
  turns_used_ = 0;
  emit(msg::UsageEvent{0, config_.max_turns});
  const auto state = busy_ ? msg::AgentState::Thinking : msg::AgentState::Ready;
  auto sent = co_await set_state(*connection_, config_, state, turns_used_);
  if (!sent) co_return Step::fail(sent.error());
  answer_line(request_id, std::nullopt);
  co_return Step::go();
}

awaitable<Step> Session::act(const std::string& request_id, ShowHelp&) {
  emit(msg::DiagnosticEvent{std::string(kHelpText)});
  answer_line(request_id, std::nullopt);
  co_return Step::go();
}

awaitable<Step> Session::act(const std::string& request_id, QueueWork& queued) {
  pending_work_.push_back(std::move(queued.work));
  answer_line(request_id, std::nullopt);
  co_return Step::go();
}

// The idle step: claim a task of this session's role, else hand the next piece of work to the
// worker, else queue the companion's report of its team's updates, else the opening message.
awaitable<Result> Session::idle_step() {
  if (!joined_ || !worker_ready_ || config_.human || paused_ || busy_ || pending_claim_) co_return Result{};
  if (config_.role) {
    for (const auto& [id, task] : tasks_) {
      if (task.status != msg::TaskStatus::Open || task.attempts >= kClaimAttemptLimit) continue;
      if (!common::unicode::ascii_iequals(task.owner_role, *config_.role)) continue;
      pending_claim_ = id;
      msg::ClientMessage claim(msg::ClaimTask{config_.channel, id});
      const std::optional<std::string> claim_id("claim-" + id);
      co_return co_await client::send(*connection_, claim, claim_id);
    }
  }
  if (!pending_work_.empty()) {
    Work work = std::move(pending_work_.front());
    pending_work_.pop_front();
    const auto* chat = std::get_if<ChatWork>(&work.kind);
    if (chat && chat->counted && turns_used_ >= config_.max_turns) co_return Result{};
    co_return co_await dispatch(std::move(work));
  }
  if (!pending_team_updates_.empty() && turns_used_ < config_.max_turns) {
    std::vector<team_tools::TeamUpdate> updates = std::move(pending_team_updates_);
    pending_team_updates_.clear();
    const std::string conversation = next_conversation_id(user_id(), conversation_counter_);
    reply_outcomes_[conversation] =
        team_tools::report_outcome(updates) ? msg::ReplyOutcome::Failed : msg::ReplyOutcome::Done;
    auto images = channel_images::report_images(updates);
    if (!images.empty()) conversation_images_[conversation] = std::move(images);
    pending_work_.push_back(Work{ChatWork{conversation, std::nullopt, true, team_tools::updates_origin(updates)},
                                 team_tools::update_prompt(updates), std::nullopt});
    co_return Result{};
  }
  if (pending_opening_) {
    std::optional<std::string> recipient;
    if (config_.peer) {
      const auto* peer = find_agent(roster_, *config_.peer);
      if (!peer) co_return Result{};  // tried again at the next idle step
      recipient = peer->user_id;
    }
    std::string opening = std::move(*pending_opening_);
    pending_opening_.reset();
    std::string conversation = config_.initial_conversation
                                   ? *config_.initial_conversation
                                   : next_conversation_id(user_id(), conversation_counter_);
    pending_work_.push_back(Work{ChatWork{std::move(conversation), std::move(recipient), true,
                                          msg::MessageOrigin::Desktop},
                                 "Open a conversation about:\n" + opening, std::nullopt});
  }
  co_return Result{};
}

awaitable<Result> Session::dispatch(Work work) {
  busy_ = true;
  const auto* chat = std::get_if<ChatWork>(&work.kind);
  origin_.send(chat ? chat->origin : msg::MessageOrigin::Desktop);
  if (auto sent = co_await announce_state(msg::AgentState::Thinking); !sent) co_return sent;
  delegated_->store(false);
  config_.captures.working_on(std::nullopt);
  if (!co_await work_sender_.send(std::move(work))) co_return std::unexpected("Backend worker is unavailable");
  co_return Result{};
}

void Session::remember_site(std::string_view content) {
  auto site = capture_request::site_url_in_text(content);
  if (!site) return;
  recent_site_urls_.push_back(std::move(*site));
  if (recent_site_urls_.size() > kRecentSites) recent_site_urls_.erase(recent_site_urls_.begin());
}

awaitable<Result> Session::on_chat(const msg::Message& message) {
  remember_site(message.content);
  const auto sender = roster_.find(message.user_id);
  const bool human = sender != roster_.end() && sender->second.is_human;
  const bool companion = sender != roster_.end() && !human && sender->second.is_companion;
  const bool agent = !human && !companion;  // a sender missing from the roster counts as an agent
  const std::string me = user_id();
  std::optional<std::string> reply_to;
  if (message.recipient_id) reply_to = message.user_id;

  if (config_.companion) {
    // The companion answers its owner: the humans of its channel.
    if (!human || message.user_id == me || (message.recipient_id && *message.recipient_id != me) ||
        pending_work_.size() >= kPendingLimit) {
      co_return Result{};
    }
    std::string attachment_text;
    std::optional<std::string> photo;
    if (message.attachment) {
      auto staged = co_await attachment::stage(config_, *message.attachment);
      if (staged) {
        attachment_text = std::move(staged->note);
        photo = std::move(staged->photo);
      } else {
        attachment_text = fmt::format(
            "\n\nAttachment '{}' could not be opened: {}. Tell the owner; do not claim to have read it.",
            message.attachment->filename, staged.error());
      }
    }
    paused_ = false;
    turns_used_ = 0;
    emit(msg::UsageEvent{0, config_.max_turns});
    pending_work_.push_back(Work{ChatWork{message.conversation_id, std::move(reply_to), false, message.origin},
                                 team_tools::owner_prompt(message.content, attachment_text, message.origin),
                                 std::move(photo)});
    co_return Result{};
  }

  if (message.user_id == me || config_.human || paused_ || tasks_.contains(message.conversation_id)) {
    co_return Result{};
  }
  const bool debate = message.conversation_id.starts_with("debate-");
  const bool counted = agent || (debate && human);
  if (!chat_is_addressed(config_, me, message.recipient_id, human, debate, message.content)) co_return Result{};
  if (agent && turns_used_ >= config_.max_turns) co_return Result{};
  if (pending_work_.size() >= kPendingLimit) co_return Result{};
  const std::string_view where =
      message.recipient_id
          ? "This is a direct message. Your reply stays private between you and the sender."
          : "This is a channel message. Your reply is shared with the channel. Use an @role mention only when you "
            "want that teammate to respond.";
  WorkKind kind;
  std::string attachment_text;
  std::optional<std::string> photo;
  if (!message.attachment) {
    kind = chat_work_kind(message.conversation_id, reply_to, counted, message.content, recent_site_urls_,
                          image_attachments_, human);
  } else {
    kind = ChatWork{message.conversation_id, reply_to, counted, msg::MessageOrigin::Desktop};
    auto staged = co_await attachment::stage(config_, *message.attachment);
    if (staged) {
      attachment_text = std::move(staged->note);
      photo = std::move(staged->photo);
    } else {
      attachment_text = fmt::format(
          "\n\nAttachment '{}' could not be opened: {}. State this limitation; do not claim to have assessed it.",
          message.attachment->filename, staged.error());
    }
  }
  std::string prompt =
      fmt::format("{} said:\n\n{}{}\n\n{}\nRespond to the message using evidence appropriate to your capability mode.",
                  message.sender_name, message.content, attachment_text, where);
  pending_work_.push_back(Work{std::move(kind), std::move(prompt), std::move(photo)});
  co_return Result{};
}

awaitable<Result> Session::on_task(const msg::Task& task) {
  const bool ours = task.claimed_by && my_user_id_ && *task.claimed_by == *my_user_id_;
  if (!ours || task.status != msg::TaskStatus::InProgress || pending_claim_ != task.task_id) co_return Result{};
  // The claim went through: the task starts at once.
  pending_claim_.reset();
  busy_ = true;
  origin_.send(msg::MessageOrigin::Desktop);
  if (auto sent = co_await announce_state(msg::AgentState::Thinking); !sent) co_return sent;
  config_.captures.working_on(task.task_id);
  std::string history;
  for (const auto& entry : task.history) {
    if (!history.empty()) history += '\n';
    history += entry.owner_role + ": " + entry.note;
  }
  std::string prompt = fmt::format(
      "Task '{}': {}\n\n{}\n\nPrevious result:\n{}\n\nHandoff history:\n{}\n\nDo the assignment within your "
      "capability mode. Include concrete artifacts and verification when applicable. Ask for missing information "
      "explicitly.",
      task.task_id, task.title, task.description, task.result.value_or("None"), history);
  Work work{TaskWork{task}, std::move(prompt), std::nullopt};
  if (!co_await work_sender_.send(std::move(work))) {
    co_return std::unexpected("Backend worker is unavailable");
  }
  co_return Result{};
}

awaitable<Result> Session::post(const msg::ClientMessage& message) {
  co_return co_await client::send(*connection_, message);
}

awaitable<Result> Session::on_result(const Started& started) {
  if (started.error) co_return std::unexpected(*started.error);
  worker_ready_ = true;
  if (joined_) co_return co_await announce_state(msg::AgentState::Ready);
  co_return Result{};
}

awaitable<Result> Session::on_result(Finished& finished) {
  busy_ = false;
  origin_.send(msg::MessageOrigin::Desktop);
  config_.captures.working_on(std::nullopt);
  Result posted;
  if (const auto* chat = std::get_if<ChatWork>(&finished.work.kind)) {
    posted = co_await finish_chat(finished, *chat);
  } else if (const auto* task = std::get_if<TaskWork>(&finished.work.kind)) {
    posted = co_await finish_task(finished, task->task);
  }
  if (!posted) co_return posted;
  emit(msg::UsageEvent{turns_used_, config_.max_turns});
  co_return co_await announce_state(paused_                             ? msg::AgentState::Paused
                                    : turns_used_ < config_.max_turns ? msg::AgentState::Ready
                                                                      : msg::AgentState::Exhausted);
}

awaitable<Result> Session::finish_chat(Finished& finished, const ChatWork& chat) {
  std::vector<channel_images::ReportImage> images;
  if (auto kept = conversation_images_.find(chat.conversation_id); kept != conversation_images_.end()) {
    images = std::move(kept->second);
    conversation_images_.erase(kept);
  }
  const bool remote = chat.origin != msg::MessageOrigin::Desktop;
  std::string content;
  if (finished.failed) {
    emit(msg::ErrorEvent{finished.text});
    paused_ = true;
    if (remote) {
      content = "I could not answer: " + std::string(common::unicode::cut(finished.text, kFailureShown));
      auto phone = channel_images::for_phone(content, chat.origin, images);
      emit(msg::PhoneReplyEvent{std::move(phone.content), msg::ReplyOutcome::Failed, std::move(phone.images)});
    }
  } else {
    content = std::visit([](const auto& action) { return action.text; }, task::extract_task_action(finished.text));
    msg::ReplyOutcome outcome = msg::ReplyOutcome::Done;
    if (auto kept = reply_outcomes_.find(chat.conversation_id); kept != reply_outcomes_.end()) {
      outcome = kept->second;
      reply_outcomes_.erase(kept);
    }
    if (remote) {
      auto phone = channel_images::for_phone(content, chat.origin, images);
      std::optional<msg::ReplyOutcome> shown;
      if (!delegated_->load()) shown = outcome;
      emit(msg::PhoneReplyEvent{std::move(phone.content), shown, std::move(phone.images)});
    }
  }
  if (!finished.failed || remote) {
    const msg::ClientMessage reply(msg::SendMessage{config_.channel, chat.recipient_id, chat.conversation_id,
                                               std::move(content), msg::MessageOrigin::Desktop});
    auto sent = co_await post(reply);
    if (!sent) co_return sent;
  }
  if (auto shared = co_await channel_images::share_images(*connection_, config_, std::move(images),
                                                          chat.conversation_id);
      !shared) {
    co_return shared;
  }
  if (!finished.failed && chat.counted) ++turns_used_;
  co_return Result{};
}

awaitable<Result> Session::finish_task(Finished& finished, const msg::Task& task) {
  if (finished.failed) {
    emit(msg::ErrorEvent{finished.text});
    paused_ = true;
    auto attachments = co_await channel_images::post_captures(*connection_, config_, task);
    if (!attachments) co_return std::unexpected(std::move(attachments.error()));
    const msg::ClientMessage blocked(msg::UpdateTaskStatus{config_.channel, task.task_id, msg::TaskStatus::Blocked,
                                                  finished.text, std::nullopt, std::move(*attachments)});
    co_return co_await post(blocked);
  }
  const auto held = tasks_.find(task.task_id);
  const bool still_ours = held != tasks_.end() && held->second.claimed_by && my_user_id_ &&
                          *held->second.claimed_by == *my_user_id_ &&
                          held->second.status == msg::TaskStatus::InProgress;
  if (!still_ours) {
    // Reassigned, reopened or removed meanwhile: its screenshots go nowhere.
    (void)config_.captures.take(task.task_id);
    co_return Result{};
  }
  auto attachments = co_await channel_images::post_captures(*connection_, config_, task);
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));
  const task::TaskAction action = task::extract_task_action(finished.text);
  const std::string visible = std::visit([](const auto& a) { return a.text; }, action);
  const msg::ClientMessage thread_reply(msg::SendMessage{config_.channel, std::nullopt, task.task_id, visible,
                                                 msg::MessageOrigin::Desktop});
  if (auto sent = co_await post(thread_reply);
      !sent) {
    co_return sent;
  }
  if (const auto* handoff = std::get_if<task::Handoff>(&action)) {
    const msg::ClientMessage handoff_message(msg::HandoffTask{config_.channel, task.task_id, handoff->role, handoff->note, visible,
                                             std::move(*attachments)});
    co_return co_await post(handoff_message);
  }
  const bool done = std::holds_alternative<task::Done>(action);
  const msg::ClientMessage status(msg::UpdateTaskStatus{
      config_.channel, task.task_id, done ? msg::TaskStatus::Done : msg::TaskStatus::Blocked,
      done ? "Worker reported completion; review the result and evidence."
           : "Worker needs more information. Edit the assignment and Retry.",
      visible, std::move(*attachments)});
  co_return co_await post(status);
}

awaitable<Result> Session::on_result(Captured& captured) {
  busy_ = false;
  const auto& shot = std::get<ScreenshotWork>(captured.work.kind);
  Result sent;
  if (const auto* text = std::get_if<std::string>(&captured.outcome)) {
    const msg::ClientMessage refusal(msg::SendMessage{config_.channel, shot.recipient_id, shot.conversation_id,
                                          "I couldn't capture the screenshot: " + *text, msg::MessageOrigin::Desktop});
    sent = co_await post(refusal);
  } else {
    auto& picture = std::get<screenshot::CapturedScreenshot>(captured.outcome);
    std::string content = fmt::format("Captured {}. Saved to {}{}", picture.url, picture.path.string(),
                                      picture.note ? ". " + *picture.note : std::string());
    const msg::ClientMessage image(msg::SendImage{config_.channel, shot.recipient_id, shot.conversation_id, std::move(content),
                                        picture.name, std::move(picture.data)});
    sent = co_await post(image);
  }
  if (!sent) co_return sent;
  if (shot.counted) ++turns_used_;
  emit(msg::UsageEvent{turns_used_, config_.max_turns});
  co_return co_await announce_state(paused_                             ? msg::AgentState::Paused
                                    : turns_used_ < config_.max_turns ? msg::AgentState::Ready
                                                                      : msg::AgentState::Exhausted);
}

awaitable<void> Session::shutdown() {
  // However the end came, it is bounded: once the server takes nothing, a write still waiting is
  // cut off at the limit. Lines after the end are not taken.
  inputs_->request_stop(StopKind::Finish);
  inputs_->set_input_open(false);
  emit(msg::StateEvent{msg::AgentState::Stopping, std::nullopt});
  // The worker goes first, with any turn in progress, before the channel is left.
  if (worker_started_) {
    worker_task_.abort();
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (!worker_task_.finished()) {
      wait.expires_after(1ms);
      co_await wait.async_wait(kUseTuple);
    }
  }
  // What was typed before the end is answered before the channel is left, so that the server
  // has taken it; server frames meanwhile are handled as usual, everything else waits. The
  // session's time to end bounds the wait (it runs while the server takes nothing, or from
  // Ctrl-C): when it runs out the connection is dropped and the next frame is its end.
  while (connection_ && !unanswered_.empty() && !inputs_->dropped) {
    auto [ec, event] = co_await inputs_->events.async_receive(kUseTuple);
    if (ec) break;
    const auto* frame = std::get_if<WsFrame>(&event);
    if (!frame) continue;
    if (frame->kind != WsFrame::Kind::Text) break;
    auto message = msg::read_server_message(frame->text);
    if (!message) break;
    (void)co_await on_server_message(std::move(*message));
  }
  if (connection_) {
    // Leaving the channel and the close handshake are courtesies to the server: a failure of
    // either, or a server that lets them run out of time, is ignored and the session ends.
    auto leave_and_close = [](WsConnection& connection, msg::ClientMessage leave) -> awaitable<void> {
      (void)co_await client::send(connection, leave);
      (void)co_await connection.close();
    };
    msg::ClientMessage leave(msg::LeaveChannel{config_.channel});
    (void)co_await end_within(*connection_, kGoodbyeLimit, leave_and_close(*connection_, std::move(leave)));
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
  asio::any_io_executor runtime = co_await asio::this_coro::executor;
  Session session(std::move(config), inputs, std::move(start), runtime);
  try {
    co_return co_await asio::co_spawn(strand, session.run(), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("The session ended unexpectedly."));
  }
}

}  // namespace client
