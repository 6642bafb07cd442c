/*
 * Joins a team channel over a WebSocket connection of its own, then runs the loop that stands
 * between the server and the rest of the client. join does the handshake and hands back the
 * connection, which link takes over together with the Team view. Inside link a reader task turns
 * the stream into a queue of frames, and a loop takes one item at a time: an ask for Link::serve
 * or a frame for Link::take. Since that one loop does both, the view and the table of pending
 * replies need no lock; a false result from either method ends the link.
 */
#include "client/team_link.h"

#include <map>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace client::team_tools {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr std::uint32_t kServerProtocol = 2;
constexpr std::chrono::seconds kConnectLimit{15};
using FrameQueue = async::Queue<WsFrame>;

// Reads frames into `frames` until the stream ends; a read is never cancelled halfway by the
// link's choice between its two sources.
awaitable<void> read_frames(std::shared_ptr<WsConnection> connection, FrameQueue::Sender frames) {
  for (;;) {
    WsFrame frame = co_await connection->read();
    // A frame that is not text is passed on as the last one, so that take sees it and ends the
    // link. A refused send ends the reader as well.
    const bool last = frame.kind != WsFrame::Kind::Text;
    if (!frames.send_now(std::move(frame)) || last) co_return;
  }
}

// The result of the send is dropped: a reply that nobody takes does not end the link.
template <class A>
void answer(AnswerSlot<A>& slot, A value) {
  (void)slot.send(std::move(value));
}

}  // namespace

awaitable<std::expected<void, std::string>> transmit(WsConnection& connection, const msg::ClientMessage& message) {
  co_return co_await connection.write(msg::write(message));
}

// The connection stays in a local unique_ptr until the join succeeds, so an early return destroys
// it and the caller gets just the error text.
awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> join(const Config& config,
                                                                          std::string team_channel, Team& team) {
  auto connected = co_await WsConnection::connect(config.url, kConnectLimit);
  if (!connected) co_return std::unexpected(connected.error());
  std::unique_ptr<WsConnection> connection = std::move(*connected);
  msg::RegisterAgent registration;
  registration.name = config.name;
  registration.is_human = false;
  registration.is_companion = true;
  std::vector<msg::ClientMessage> opening;
  opening.emplace_back(std::move(registration));
  opening.emplace_back(msg::JoinChannel{team_channel});
  for (const msg::ClientMessage& message : opening) {
    if (auto sent = co_await transmit(*connection, message); !sent) co_return std::unexpected(sent.error());
  }
  // Reads until the join is decided, with no time limit of its own, since kConnectLimit goes to
  // the connect call alone. Messages that neither confirm nor refuse, a Welcome with protocol 2
  // among them, fall through to team.observe.
  for (;;) {
    const WsFrame frame = co_await connection->read();
    if (frame.kind == WsFrame::Kind::Closed || frame.kind == WsFrame::Kind::Ended) {
      co_return std::unexpected(std::string(kLinkLost));
    }
    if (frame.kind == WsFrame::Kind::Failed) co_return std::unexpected(frame.text);
    auto message = msg::read_server_message(frame.text);
    if (!message) co_return std::unexpected(message.error().to_string());
    if (const auto* welcome = std::get_if<msg::Welcome>(&*message); welcome && welcome->protocol != kServerProtocol) {
      co_return std::unexpected(std::string("Incompatible server protocol. Restart the server using this version."));
    }
    // An Error at this stage counts as the refusal of the join, whichever of the two opening
    // messages caused it.
    if (const auto* error = std::get_if<msg::Error>(&*message)) {
      co_return std::unexpected("Could not join the team thread '" + team_channel + "': " + error->message);
    }
    // The confirmation itself is not shown to team. The answers to the three messages sent here
    // are not awaited: link reads them later and they reach the view through take.
    if (std::holds_alternative<msg::ChannelJoined>(*message)) {
      std::vector<msg::ClientMessage> after;
      after.emplace_back(msg::ListHistory{team_channel});
      after.emplace_back(msg::ListTasks{team_channel});
      after.emplace_back(msg::SetState{msg::AgentState::Ready, 0, 0});
      for (const msg::ClientMessage& next : after) {
        if (auto sent = co_await transmit(*connection, next); !sent) co_return std::unexpected(sent.error());
      }
      co_return connection;
    }
    (void)team.observe(*message);
  }
}

namespace {

// The link's state while it runs.
class Link {
 public:
  Link(std::unique_ptr<WsConnection> connection, Team team, ProgressWatch::Sender progress, UpdateQueue::Sender updates,
       TaskQueue::Sender needs_agent)
      : connection_(std::move(connection)),
        team_(std::move(team)),
        progress_(std::move(progress)),
        updates_(std::move(updates)),
        needs_agent_(std::move(needs_agent)) {}

  // Each returns false when the link ends.
  awaitable<bool> serve(Ask ask);
  bool take(const WsFrame& frame);

  std::shared_ptr<WsConnection> connection() { return connection_; }

 private:
  std::shared_ptr<WsConnection> connection_;
  Team team_;
  ProgressWatch::Sender progress_;
  UpdateQueue::Sender updates_;
  TaskQueue::Sender needs_agent_;
  // Replies still owed by the server, keyed by request id. serve adds an entry once its Command is
  // written, and take removes it when the CommandResult with that id arrives.
  std::map<std::string, AnswerSlot<std::expected<void, std::string>>> pending_;
  std::uint64_t counter_ = 0;
};

awaitable<bool> Link::serve(Ask ask) {
  if (auto* roster = std::get_if<Ask::Roster>(&ask.kind)) {
    answer(roster->reply, team_.roster(roster->saved));
  } else if (auto* tasks = std::get_if<Ask::Tasks>(&ask.kind)) {
    answer(tasks->reply, team_.task_list());
  } else if (auto* detail = std::get_if<Ask::TaskDetail>(&ask.kind)) {
    answer(detail->reply, team_.task_detail(detail->task_id));
  } else if (auto* task = std::get_if<Ask::Task>(&ask.kind)) {
    answer(task->reply, team_.find_task(task->task_id));
  } else if (auto* recent = std::get_if<Ask::Recent>(&ask.kind)) {
    answer(recent->reply, team_.recent(recent->limit));
  } else if (auto* everyone = std::get_if<Ask::Everyone>(&ask.kind)) {
    answer(everyone->reply, team_.everyone());
  } else if (auto* command = std::get_if<Ask::Command>(&ask.kind)) {
    // The counter is raised first, so the ids on one link run team-1, team-2 and so on.
    const std::string request_id = "team-" + std::to_string(++counter_);
    // The view hears of the command and its origin before the write. If the write fails the link
    // ends, and this view goes with it.
    team_.sent(command->message, command->origin);
    msg::ClientMessage wrapped(msg::Request{request_id, command->message});
    if (auto sent = co_await transmit(*connection_, wrapped); !sent) {
      answer(command->reply, std::expected<void, std::string>(std::unexpected(std::string(kLinkLost))));
      co_return false;
    }
    // The slot is stored after the write, yet its result cannot slip past: link waits for serve to
    // return before it hands a frame to take, so a quick answer stays in the frame queue until
    // then.
    pending_.insert_or_assign(request_id, std::move(command->reply));
  } else if (auto* block = std::get_if<Ask::Block>(&ask.kind)) {
    // Sent without a Request around it, so it has no id and adds nothing to pending_.
    msg::UpdateTaskStatus update;
    update.channel_id = block->channel_id;
    update.task_id = block->task_id;
    update.status = msg::TaskStatus::Blocked;
    update.note = block->reason;
    const msg::ClientMessage block_message(std::move(update));
    if (auto sent = co_await transmit(*connection_, block_message); !sent) co_return false;
  }
  co_return true;
}

bool Link::take(const WsFrame& frame) {
  if (frame.kind != WsFrame::Kind::Text) return false;
  auto message = msg::read_server_message(frame.text);
  if (!message) return false;
  if (const auto* result = std::get_if<msg::CommandResult>(&*message)) {
    // An id that is not in the table is skipped, and the message still goes to observe below. A
    // known slot is moved out and erased before it is answered, so a repeated result finds nothing
    // to answer.
    if (auto found = pending_.find(result->request_id); found != pending_.end()) {
      auto slot = std::move(found->second);
      pending_.erase(found);
      if (result->error) {
        answer(slot, std::expected<void, std::string>(std::unexpected(*result->error)));
      } else {
        answer(slot, std::expected<void, std::string>());
      }
    }
  }
  // A refused update ends the link, whereas a refused task in the next loop is ignored. Progress
  // is published last, once the view has taken in this message.
  for (auto& update : team_.observe(*message)) {
    if (!updates_.send_now(std::move(update))) return false;
  }
  for (auto& task : team_.take_needs_agent()) (void)needs_agent_.send_now(std::move(task));
  progress_.send(team_.progress());
  return true;
}

}  // namespace

awaitable<void> link(std::unique_ptr<WsConnection> connection, Team team, AskQueue::Receiver requests,
                     ProgressWatch::Sender progress, UpdateQueue::Sender updates, TaskQueue::Sender needs_agent) {
  using namespace asio::experimental::awaitable_operators;
  Link state(std::move(connection), std::move(team), std::move(progress), std::move(updates), std::move(needs_agent));
  auto [frame_sender, frames] = FrameQueue::make();
  // The reader's handle lives in this task's frame: when the link ends the reader is cancelled;
  // it shares the connection, so the stream outlives its last read.
  async::Task reader =
      async::Task::spawn(co_await asio::this_coro::executor, read_frames(state.connection(), std::move(frame_sender)));
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    // Whichever source is ready; when both are, a fair coin picks.
    std::optional<Ask> ask;
    std::optional<WsFrame> frame;
    // The second queue is tried just when the first gave nothing, so a round takes at most one
    // item and drops none. A fixed order would let a busy queue hold up the other.
    if (coin() % 2 == 0) {
      ask = requests.try_receive();
      if (!ask) frame = frames.try_receive();
    } else {
      frame = frames.try_receive();
      if (!frame) ask = requests.try_receive();
    }
    if (!ask && !frame) {
      // Reached when neither queue gave an item, so frames already queued are handled before a
      // closed request queue ends the link.
      if (requests.finished()) break;
      // The operator waits for the first of the two and cancels the other; index 0 is an ask and
      // index 1 a frame.
      auto next = co_await (requests.receive() || frames.receive());
      if (next.index() == 0) {
        ask = std::move(std::get<0>(next));
        if (!ask) break;  // every sender is gone
      } else {
        frame = std::move(std::get<1>(next));
        if (!frame) break;
      }
    }
    if (ask) {
      if (!co_await state.serve(std::move(*ask))) break;
    } else if (!state.take(*frame)) {
      break;
    }
  }
}

}  // namespace client::team_tools
