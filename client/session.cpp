#include "client/session.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>

#include "client/backend/launch_gate.h"
#include "client/chat_work.h"
#include "client/commands.h"
#include "client/output.h"
#include "client/ws_connection.h"
#include "common/host_protocol.h"
#include "common/message.h"
#include "common/unicode.h"

#include <fmt/format.h>

namespace client {
namespace {

namespace asio = boost::asio;
namespace msg = common::message;
using asio::awaitable;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Result = std::expected<void, std::string>;

// ------------------------------------------------------------------------------------------
// Inputs of the loop.

/// One read from standard input: a line, the end of input, or a read error.
struct InputLine {
  enum class Kind { Line, End, Failed };
  Kind kind = Kind::Line;
  std::string text;  // the line without its line feed, or the error
};
struct Tick {};
struct Interrupt {};
struct JoinDeadline {};
/// The worker's report that its backend started, or why it could not.
struct WorkerStarted {
  std::optional<std::string> error;
};

using Event = std::variant<Tick, Interrupt, JoinDeadline, InputLine, WsFrame, WorkerStarted>;
// Capacity 0: a producer waits until the loop has taken its input, so nothing is read ahead of
// the loop and waiting producers are served in turn (no input can starve the others).
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
using LineChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, InputLine)>;

/// Standard input, read line by line on a thread of its own (a console read blocks). Lines have
/// no length limit; a carriage return before the line feed is dropped.
void start_stdin_reader(std::shared_ptr<LineChannel> lines) {
  std::thread([lines] {
    std::string pending;
    char buffer[8192];
    auto deliver = [&](InputLine line) {
      try {
        lines->async_send(boost::system::error_code{}, std::move(line), asio::use_future).get();
        return true;
      } catch (...) {
        return false;  // the session has ended
      }
    };
    for (;;) {
      const auto n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        deliver({InputLine::Kind::Failed, std::strerror(errno)});
        return;
      }
      if (n == 0) {
        if (!pending.empty() && !deliver({InputLine::Kind::Line, std::move(pending)})) return;
        deliver({InputLine::Kind::End, {}});
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n', start)) {
        std::string line = pending.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (!deliver({InputLine::Kind::Line, std::move(line)})) return;
      }
      pending.erase(0, start);
    }
  }).detach();
}

/// Waits for the next standard-input line for at most `limit`; none on a time-out.
awaitable<std::optional<InputLine>> next_line_within(LineChannel& lines,
                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (lines.async_receive(use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return std::nullopt;
  auto [ec, line] = std::get<0>(std::move(result));
  if (ec) co_return InputLine{InputLine::Kind::End, {}};
  co_return line;
}

// ------------------------------------------------------------------------------------------
// The session.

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

/// What the session's producers share with it; held by shared pointer so that a producer still
/// finishing after the loop has ended never touches freed state.
struct Shared {
  explicit Shared(asio::any_io_executor ex) : events(ex, 0), lines(std::make_shared<LineChannel>(ex, 0)) {}
  EventChannel events;
  std::shared_ptr<LineChannel> lines;
  std::shared_ptr<WsConnection> connection;
};

/// One piece of chat work for the agent's worker.
struct PendingWork {
  std::string conversation_id;
  std::optional<std::string> recipient_id;
  bool counted = false;
  std::string prompt;
};

class Session {
 public:
  Session(Config config, std::shared_ptr<Shared> shared)
      : config_(std::move(config)), shared_(std::move(shared)) {
    worker_ready_ = config_.human;
    pending_opening_ = config_.initial;
  }

  awaitable<Result> run();

 private:
  awaitable<Result> start();
  awaitable<Step> handle(Event& event);
  awaitable<Step> on_frame(const WsFrame& frame);
  awaitable<Step> on_server_message(msg::ServerMessage message);
  awaitable<Step> on_input(const InputLine& line);
  awaitable<Step> on_text(const std::string& request_id, const std::string& text);
  awaitable<Step> send_request(const std::string& request_id, msg::ClientMessage message);
  awaitable<Step> on_worker_started(const WorkerStarted& started);
  awaitable<void> idle_step();
  awaitable<void> shutdown();

  void emit(msg::ClientEvent event) { client::emit(config_, std::move(event)); }
  void deliver(const std::string& request_id, std::optional<std::string> error) {
    emit(msg::DeliveryEvent{request_id, std::move(error)});
  }
  std::string user_id() const { return my_user_id_.value_or(""); }

  Config config_;
  std::shared_ptr<Shared> shared_;
  WsConnection* connection_ = nullptr;

  std::optional<std::string> my_user_id_;
  bool joined_ = false;
  bool image_attachments_ = false;
  bool worker_ready_ = false;
  bool busy_ = false;
  bool paused_ = false;
  bool worker_started_ = false;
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
  std::deque<PendingWork> pending_work_;
};

// Forwards standard-input lines into the loop until the end of input.
awaitable<void> forward_lines(std::shared_ptr<Shared> shared) {
  for (;;) {
    auto [ec, line] = co_await shared->lines->async_receive(use_tuple);
    if (ec) co_return;
    const bool last = line.kind != InputLine::Kind::Line;
    Event event(std::move(line));
    auto [sent] = co_await shared->events.async_send(boost::system::error_code{}, std::move(event), use_tuple);
    if (sent || last) co_return;
  }
}

// Forwards server frames into the loop until the connection ends.
awaitable<void> forward_frames(std::shared_ptr<Shared> shared) {
  for (;;) {
    WsFrame frame = co_await shared->connection->read();
    const bool last = frame.kind != WsFrame::Kind::Text;
    Event event(std::move(frame));
    auto [sent] = co_await shared->events.async_send(boost::system::error_code{}, std::move(event), use_tuple);
    if (sent || last) co_return;
  }
}

awaitable<void> forward_ticks(std::shared_ptr<Shared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(100ms);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec || !shared->events.is_open()) co_return;
    Event event(Tick{});
    auto [sent] = co_await shared->events.async_send(boost::system::error_code{}, std::move(event), use_tuple);
    if (sent) co_return;
  }
}

awaitable<void> forward_deadline(std::shared_ptr<Shared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 20s);
  auto [ec] = co_await timer.async_wait(use_tuple);
  if (ec || !shared->events.is_open()) co_return;
  Event event(JoinDeadline{});
  co_await shared->events.async_send(boost::system::error_code{}, std::move(event), use_tuple);
}

awaitable<void> forward_interrupt(std::shared_ptr<Shared> shared) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code added;
  signals.add(SIGINT, added);
  if (!added) {
    auto [ec, number] = co_await signals.async_wait(use_tuple);
    if (ec || !shared->events.is_open()) co_return;
  }
  Event event(Interrupt{});
  co_await shared->events.async_send(boost::system::error_code{}, std::move(event), use_tuple);
}

// The agent worker's start: every backend start passes the launch gate first, which refuses
// in this build, so the worker reports the gate's sentence and ends.
awaitable<void> run_worker(std::shared_ptr<Shared> shared, Config config) {
  WorkerStarted started;
  if (auto allowed = backend::require_launch_authority(config); !allowed) {
    started.error = allowed.error();
  }
  Event event(std::move(started));
  co_await shared->events.async_send(boost::system::error_code{}, std::move(event), use_tuple);
}

awaitable<Result> Session::start() {
  const bool http = backend::is_http(config_);
  // 2. The provider connection frame of an HTTP provider agent.
  if (http && !config_.human) {
    auto line = co_await next_line_within(*shared_->lines, 10s);
    if (!line) co_return std::unexpected("The model provider connection was not provided during startup.");
    if (line->kind == InputLine::Kind::End) co_return std::unexpected("Missing model provider connection startup frame.");
    if (line->kind == InputLine::Kind::Failed) co_return std::unexpected(line->text);
    // The frame carries an API key: wipe it as soon as it has been read.
    std::fill(line->text.begin(), line->text.end(), '\0');
  }
  // 3. A resumed shared context.
  if (const char* resumed = std::getenv("TARNWELL_RESUME_CONTEXT")) {
    std::string text(resumed);
    if (common::unicode::valid_utf8(text)) shared_context_ = std::move(text);
  }
  // 4. A shared conversation frame on standard input.
  if (const char* flag = std::getenv("TARNWELL_CONTEXT_STDIN"); flag && std::string_view(flag) == "1") {
    if (config_.human || !config_.events) {
      co_return std::unexpected("Context bootstrap requires an agent event session.");
    }
    auto line = co_await next_line_within(*shared_->lines, 5s);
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

  // 6-7. Connect.
  emit(msg::StateEvent{msg::AgentState::Connecting, std::nullopt});
  auto connected = co_await WsConnection::connect(config_.url, 15s);
  if (!connected) co_return std::unexpected(connected.error());
  shared_->connection = std::move(*connected);
  connection_ = shared_->connection.get();

  // 8-9. Register, then ask to join.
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
  co_return Result{};
}

awaitable<Result> Session::run() {
  start_stdin_reader(shared_->lines);
  auto executor = co_await asio::this_coro::executor;
  auto started = co_await start();
  if (!started) {
    shared_->lines->close();
    co_return started;
  }
  asio::co_spawn(executor, forward_frames(shared_), asio::detached);
  asio::co_spawn(executor, forward_lines(shared_), asio::detached);
  asio::co_spawn(executor, forward_ticks(shared_), asio::detached);
  asio::co_spawn(executor, forward_deadline(shared_), asio::detached);
  asio::co_spawn(executor, forward_interrupt(shared_), asio::detached);
  if (!config_.human) {
    worker_started_ = true;
    asio::co_spawn(executor, run_worker(shared_, config_), asio::detached);
  }

  Result outcome;
  for (;;) {
    auto [ec, event] = co_await shared_->events.async_receive(use_tuple);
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
  shared_->events.close();
  shared_->lines->close();
  co_return outcome;
}

awaitable<Step> Session::handle(Event& event) {
  if (std::holds_alternative<Tick>(event)) {
    co_await idle_step();
    co_return Step::go(false);
  }
  if (std::holds_alternative<Interrupt>(event)) co_return Step::shutdown();
  if (std::holds_alternative<JoinDeadline>(event)) {
    if (joined_) co_return Step::go(false);
    co_return Step::fail("The server did not acknowledge joining the channel.");
  }
  if (auto* line = std::get_if<InputLine>(&event)) co_return co_await on_input(*line);
  if (auto* frame = std::get_if<WsFrame>(&event)) co_return co_await on_frame(*frame);
  co_return co_await on_worker_started(std::get<WorkerStarted>(event));
}

awaitable<Step> Session::on_worker_started(const WorkerStarted& started) {
  if (started.error) co_return Step::fail(*started.error);
  worker_ready_ = true;
  if (joined_) {
    auto sent = co_await set_state(*connection_, config_, msg::AgentState::Ready, turns_used_);
    if (!sent) co_return Step::fail(sent.error());
  }
  co_return Step::go();
}

awaitable<Step> Session::on_frame(const WsFrame& frame) {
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
    if (welcome->protocol != 2) {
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

awaitable<Step> Session::on_input(const InputLine& line) {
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

  // The first field present decides; the rest of the record is dropped. Answers name requests
  // that this session raised; an unknown id is ignored.
  if (input.confirmation || input.schedule || input.agents || input.task_block || input.spend) {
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
  UserCommand command = parse_command(text);
  if (std::holds_alternative<Quit>(command)) co_return Step::shutdown();
  if (!joined_ || !worker_ready_) {
    deliver(request_id, "Session is still starting. Your draft has been kept.");
    co_return Step::go();
  }
  const std::string& channel = config_.channel;
  std::optional<std::string> notice;

  if (std::holds_alternative<ShowAgents>(command)) {
    msg::ClientMessage list(msg::ListAgents{channel});
    co_return co_await send_request(request_id, std::move(list));
  }
  if (std::holds_alternative<ShowTasks>(command)) {
    msg::ClientMessage list(msg::ListTasks{channel});
    co_return co_await send_request(request_id, std::move(list));
  }
  if (auto* talk = std::get_if<Talk>(&command)) {
    if (config_.human) {
      notice = "Use a message or /tell from a human session.";
    } else if (find_agent(roster_, talk->name) == nullptr) {
      notice = fmt::format("No participant named '{}' or with that role is connected.", talk->name);
    } else {
      const auto* agent = find_agent(roster_, talk->name);
      PendingWork work;
      work.conversation_id = next_conversation_id(user_id(), conversation_counter_);
      work.recipient_id = agent->user_id;
      work.counted = true;
      work.prompt = fmt::format("Open a conversation with {} about:\n{}", agent->name, talk->topic);
      pending_work_.push_back(std::move(work));
    }
  } else if (auto* tell = std::get_if<Tell>(&command)) {
    const auto* agent = find_agent(roster_, tell->name);
    if (!agent) {
      notice = fmt::format("'{}' is not connected.", tell->name);
    } else {
      msg::SendMessage message;
      message.channel_id = channel;
      message.recipient_id = agent->user_id;
      message.conversation_id = next_conversation_id(user_id(), conversation_counter_);
      message.content = tell->message;
      msg::ClientMessage wrapped(std::move(message));
      co_return co_await send_request(request_id, std::move(wrapped));
    }
  } else if (auto* task = std::get_if<NewTask>(&command)) {
    msg::CreateTask create;
    create.channel_id = channel;
    create.task_id = next_task_id(user_id(), task_counter_);
    create.title = task->title;
    create.description = task->description;
    create.owner_role = task->role;
    msg::ClientMessage wrapped(std::move(create));
    co_return co_await send_request(request_id, std::move(wrapped));
  } else if (auto* handoff = std::get_if<Handoff>(&command)) {
    msg::HandoffTask message;
    message.channel_id = channel;
    message.task_id = handoff->task_id;
    message.to_role = handoff->role;
    message.note = handoff->note;
    msg::ClientMessage wrapped(std::move(message));
      co_return co_await send_request(request_id, std::move(wrapped));
  } else if (std::holds_alternative<Pause>(command)) {
    paused_ = true;
    auto sent = co_await set_state(*connection_, config_, msg::AgentState::Paused, turns_used_);
    if (!sent) co_return Step::fail(sent.error());
  } else if (std::holds_alternative<Resume>(command)) {
    paused_ = false;
    turns_used_ = 0;
    emit(msg::UsageEvent{0, config_.max_turns});
    const auto state = busy_ ? msg::AgentState::Thinking : msg::AgentState::Ready;
    auto sent = co_await set_state(*connection_, config_, state, turns_used_);
    if (!sent) co_return Step::fail(sent.error());
  } else if (std::holds_alternative<Help>(command)) {
    emit(msg::DiagnosticEvent{std::string(help_text)});
  } else if (auto* chat = std::get_if<ChatLine>(&command)) {
    msg::SendMessage message;
    message.channel_id = channel;
    message.conversation_id = next_conversation_id(user_id(), conversation_counter_);
    message.content = chat->text;
    msg::ClientMessage wrapped(std::move(message));
      co_return co_await send_request(request_id, std::move(wrapped));
  } else if (auto* invalid = std::get_if<Invalid>(&command)) {
    notice = invalid->text;
  }
  deliver(request_id, std::move(notice));
  co_return Step::go();
}

// Claims an open task of this session's role when the session is idle. Work for the worker is
// handed over by the worker itself, which this build does not start (the launch gate refuses).
awaitable<void> Session::idle_step() {
  if (!joined_ || !worker_ready_ || config_.human || paused_ || busy_ || pending_claim_) co_return;
  if (!config_.role) co_return;
  for (const auto& [id, task] : tasks_) {
    if (task.status != msg::TaskStatus::Open || task.attempts >= 12) continue;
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
  auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
  Session session(std::move(config), shared);
  co_return co_await session.run();
}

std::expected<void, std::string> run_session(Config config) {
  // The runtime is never destroyed: the standard-input reader thread may still be blocked in a
  // read when the session ends, and the process exits right after. It is stopped as soon as the
  // session has ended, which leaves the session's timers and readers behind unfinished.
  static auto* context = new asio::io_context(1);
  std::optional<Result> outcome;
  asio::co_spawn(*context, run(std::move(config)), [&](std::exception_ptr error, Result result) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
      } catch (...) {
        result = std::unexpected(std::string("The session ended unexpectedly."));
      }
    }
    outcome = std::move(result);
    context->stop();
  });
  context->run();
  if (!outcome) return std::unexpected(std::string("The session ended unexpectedly."));
  return std::move(*outcome);
}

}  // namespace client
