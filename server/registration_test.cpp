#include "server/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "server/connection.h"
#include "server/dispatch.h"
#include "server/roster.h"
#include "tests/support/gated_file_system.h"
#include "tests/support/temp_folder.h"

namespace server {
namespace {

namespace msg = common::message;

// One participant's connection with its queue, driven without a socket.
struct Peer {
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  Connection connection;

  explicit Peer(AppState& state) : connection(state, outbox) { frames(); }

  void send(const std::string& frame) { connection.handle_text(frame); }

  std::vector<msg::ServerMessage> frames() {
    std::vector<msg::ServerMessage> out;
    while (auto frame = outbox->try_pop()) {
      auto message = msg::read_server_message(std::string_view(**frame));
      EXPECT_TRUE(message) << **frame;
      if (message) out.push_back(std::move(*message));
    }
    return out;
  }

  std::vector<std::string_view> kinds() {
    std::vector<std::string_view> out;
    for (const auto& message : frames()) out.push_back(msg::tag(message));
    return out;
  }

  std::string error() {
    auto all = frames();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return "";
    if (const auto* e = std::get_if<msg::Error>(&all[0].base())) return e->message;
    return "not an error: " + std::string(msg::tag(all[0]));
  }

  const std::string& user_id() const { return connection.session().user_id; }
};

std::string join(const std::string& channel) {
  return R"({"type":"JoinChannel","channel_id":")" + channel + R"("})";
}

TEST(Registration, RefusalsInTheirOrder) {
  AppState state;
  Peer peer(state);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"RegisterAgent","name":"A","is_human":true,"is_companion":true})",
       "A companion cannot register as a human."},
      {R"({"type":"RegisterAgent","name":"","is_companion":true,"role":"qa"})",
       "The companion delegates work and cannot hold a team role."},
      {R"({"type":"RegisterAgent","name":" \u3000 "})", "Name must contain 1–64 characters."},
      {R"({"type":"RegisterAgent","name":")" + std::string(65, 'n') + R"("})", "Name must contain 1–64 characters."},
      {R"({"type":"RegisterAgent","name":"A","role":""})",
       "Role must be a handle containing letters, numbers, '-' or '_'."},
      {R"({"type":"RegisterAgent","name":"A","role":"r\u00e9le"})",
       "Role must be a handle containing letters, numbers, '-' or '_'."},
      {R"({"type":"JoinChannel","channel_id":" \t"})", "Channel must contain 1–128 printable characters."},
      {R"({"type":"JoinChannel","channel_id":"a\nb"})", "Channel must contain 1–128 printable characters."},
      {R"({"type":"JoinChannel","channel_id":"a\u0085b"})", "Channel must contain 1–128 printable characters."},
      {R"({"type":"SetState","state":"Ready","used":1,"max":2})", ""},
  };
  for (const auto& [frame, error] : cases) {
    peer.send(frame);
    if (error.empty()) {
      EXPECT_TRUE(peer.frames().empty()) << frame;
    } else {
      EXPECT_EQ(peer.error(), error) << frame;
    }
  }
  // Nothing of the refused registrations stuck.
  EXPECT_EQ(peer.connection.session().name, peer.user_id());
  EXPECT_EQ(peer.connection.session().kind, ParticipantKind::agent);
}

TEST(Registration, NamesAreTrimmedAndCountedInCharacters) {
  AppState state;
  Peer peer(state);
  std::string emoji64;
  for (int i = 0; i < 64; ++i) emoji64 += "\xF0\x9F\x98\x80";
  peer.send(R"({"type":"RegisterAgent","name":")" + emoji64 + R"("})");
  EXPECT_TRUE(peer.frames().empty());
  peer.send(R"({"type":"RegisterAgent","name":"  Ada  ","is_human":true,"role":"front-end_2","capability":"inspect"})");
  EXPECT_TRUE(peer.frames().empty());
  const Session& session = peer.connection.session();
  EXPECT_EQ(session.name, "Ada");
  EXPECT_EQ(session.kind, ParticipantKind::human);
  EXPECT_EQ(session.role, "front-end_2");
  EXPECT_EQ(session.capability, common::profile::Capability::Inspect);
  peer.send(join(std::string(128, 'c')));
  EXPECT_EQ(peer.kinds(), (std::vector<std::string_view>{"UserJoined", "ChannelJoined", "AgentList", "TaskList"}));
  peer.send(R"({"type":"RegisterAgent","name":"Ada"})");
  EXPECT_EQ(peer.error(), "Names cannot change after joining.");
}

TEST(Registration, ClashesAreDecidedPerChannelWithAsciiCaseFolding) {
  AppState state;
  Peer ada(state), other(state), lead(state), deputy(state);
  ada.send(R"({"type":"RegisterAgent","name":"Ada"})");
  ada.send(join("lobby"));
  other.send(R"({"type":"RegisterAgent","name":"aDA"})");
  other.send(join("lobby"));
  EXPECT_EQ(other.error(), "'aDA' is already in 'lobby'.");
  other.send(join(" lobby"));  // surrounding spaces make another channel
  EXPECT_EQ(other.kinds().front(), "UserJoined");
  lead.send(R"({"type":"RegisterAgent","name":"Lead","is_companion":true})");
  lead.send(join("lobby"));
  deputy.send(R"({"type":"RegisterAgent","name":"Deputy","is_companion":true})");
  deputy.send(join("lobby"));
  EXPECT_EQ(deputy.error(), "A companion is already in 'lobby'. Only one companion can manage a channel.");
  lead.connection.end();
  deputy.send(join("lobby"));
  EXPECT_EQ(deputy.kinds().front(), "UserJoined");
}

TEST(Registration, RosterIsSortedByLowerCasedNameAndCapabilityWaitsForSetState) {
  AppState state;
  Peer bob(state), alice(state), carol(state);
  bob.send(R"({"type":"RegisterAgent","name":"bob","capability":"implement"})");
  alice.send(R"({"type":"RegisterAgent","name":"Alice","is_human":true})");
  carol.send(R"({"type":"RegisterAgent","name":"carol"})");
  for (Peer* p : {&bob, &alice, &carol}) p->send(join("g"));
  auto roster = list_agents(state, "g");
  ASSERT_EQ(roster.size(), 3u);
  EXPECT_EQ(roster[0].name, "Alice");
  EXPECT_EQ(roster[0].state, msg::AgentState::Ready);
  EXPECT_EQ(roster[1].name, "bob");
  EXPECT_EQ(roster[1].state, msg::AgentState::Connecting);
  EXPECT_FALSE(roster[1].capability);
  EXPECT_EQ(roster[2].name, "carol");
  bob.send(R"({"type":"SetState","state":"Thinking","used":5,"max":9})");
  roster = list_agents(state, "g");
  EXPECT_EQ(roster[1].capability, common::profile::Capability::Implement);
  EXPECT_EQ(roster[1].state, msg::AgentState::Thinking);
  EXPECT_EQ(roster[1].used, 5u);
  EXPECT_TRUE(list_agents(state, "never-joined").empty());
}

TEST(Registration, DepartureEmptiesTheChannelAndTellsTheRest) {
  AppState state;
  Peer stay(state), go(state);
  stay.send(join("a"));
  go.send(join("a"));
  go.send(join("b"));
  stay.frames();
  go.connection.end();
  auto frames = stay.frames();
  ASSERT_EQ(frames.size(), 3u);
  const auto& left = std::get<msg::UserLeft>(frames[0].base());
  EXPECT_EQ(left.user_id, go.user_id());
  EXPECT_EQ(std::get<msg::AgentList>(frames[1].base()).agents.size(), 1u);
  EXPECT_EQ(msg::tag(frames[2]), "TaskList");
  // Channel "b" lost its only member: it is gone from the map, its history stays.
  EXPECT_FALSE(state.lock_participants()->contains("b"));
  EXPECT_EQ(state.lock_store()->history.at("b").size(), 2u);
}

// A member that reads nothing for a while is sent only the newest task list of a channel, and it
// still ends with every task as stored: one that left and came back meanwhile missed the changes
// made while it was away, so the list of its new membership does not take the place of one queued
// before it left (the announcements it got after that one would follow it and undo what it shows).
TEST(Registration, AMemberThatReadsLateEndsWithTheStoredTasks) {
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "away meanwhile" : "there throughout");
    AppState state;
    Peer hana(state), bob(state), cyd(state);
    hana.send(R"({"type":"RegisterAgent","name":"Hana","is_human":true})");
    hana.send(join("g"));
    bob.send(join("g"));
    hana.frames();
    const auto edit = [&](const std::string& title) {
      hana.send(R"({"type":"EditTask","channel_id":"g","task_id":"t1","title":")" + title +
                R"(","description":"d"})");
    };
    hana.send(R"({"type":"CreateTask","channel_id":"g","task_id":"t1","title":"v1","description":"d",)"
              R"("owner_role":"qa"})");
    edit("v2");
    if (leaves) bob.send(R"({"type":"LeaveChannel","channel_id":"g"})");
    edit("v3");
    if (leaves) bob.send(join("g"));
    cyd.send(join("g"));  // a newer roster and task list for everybody
    // Bob's view of the task, frame by frame, in the order he reads them.
    std::optional<std::string> title;
    int lists = 0;
    for (const auto& frame : bob.frames()) {
      if (const auto* list = std::get_if<msg::TaskList>(&frame.base())) {
        ++lists;
        title = list->tasks.empty() ? std::nullopt : std::optional(list->tasks[0].title);
      } else if (const auto* updated = std::get_if<msg::TaskUpdated>(&frame.base())) {
        title = updated->task.title;
      }
    }
    EXPECT_EQ(title, "v3");
    EXPECT_EQ(lists, leaves ? 2 : 1);  // one per membership: each newer one took the older one's place
  }
}

// A roster that waits its turn behind a rewrite in flight is read when it goes out: a member who
// joined meanwhile is in it. (Read when it was asked for, it could reach the members after a newer
// roster and leave them all with a list that misses the newcomer.)
TEST(Registration, ARosterIsReadWhenItIsDelivered) {
  qm_testing::TempFolder dir;
  qm_testing::GatedFileSystem files;
  AppState state;
  state.use_workspace(dir.path() / "workspace.json", files);
  Peer ada(state), bob(state);
  ada.send(R"({"type":"RegisterAgent","name":"Ada"})");
  bob.send(R"({"type":"RegisterAgent","name":"Bob"})");
  ada.send(join("g"));
  bob.send(join("g"));
  state.settle();
  ada.frames();
  // Bob's message is being written; the roster asked for now waits behind it.
  files.arm();
  bob.send(R"({"type":"SendMessage","channel_id":"g","conversation_id":"c","content":"hi"})");
  files.wait_until_held();
  std::thread roster([&] { push_roster(state, "g"); });
  while (state.waiting_changes() < 1) std::this_thread::yield();
  // Carol becomes a member meanwhile.
  auto carol = std::make_shared<Outbox>();
  {
    auto participants = state.lock_participants();
    Participant member;
    member.name = "Carol";
    member.sender = carol;
    (*participants)["g"].emplace("user-carol", std::move(member));
  }
  files.open_gate();
  roster.join();

  const auto frames = ada.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(msg::tag(frames[0]), "Message");
  EXPECT_EQ(msg::tag(frames[2]), "TaskList");
  std::vector<std::string> names;
  for (const auto& agent : std::get<msg::AgentList>(frames[1].base()).agents) names.push_back(agent.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ada", "Bob", "Carol"}));
  // Carol got the same list.
  auto delivered = carol->try_pop();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(**delivered, msg::write(frames[1]));
}

// With a rewrite held on the disk, joining, leaving and the end of a connection are taken at once
// on one thread (nothing waits for the disk); once it is synced, each answer follows the frames
// its request produced, and the members see the arrivals and departures in the history's order
// (a member who has left gets no more of the channel's frames).
TEST(Registration, JoinsAndDeparturesWaitForNoRewrite) {
  qm_testing::TempFolder dir;
  qm_testing::GatedFileSystem files;
  AppState state;
  state.use_workspace(dir.path() / "workspace.json", files);
  Peer ada(state), bob(state), cyd(state), dan(state);
  int n = 0;
  for (auto* peer : {&ada, &bob, &cyd, &dan}) {
    peer->send(R"({"type":"RegisterAgent","name":"P)" + std::to_string(n++) + R"("})");
  }
  for (auto* peer : {&ada, &cyd, &dan}) peer->send(join("g"));
  state.settle();
  for (auto* peer : {&ada, &bob, &cyd, &dan}) peer->frames();

  files.arm();
  ada.send(R"({"type":"SendMessage","channel_id":"g","conversation_id":"c","content":"hi"})");
  files.wait_until_held();
  auto taken = std::async(std::launch::async, [&] {
    bob.send(R"({"type":"Request","request_id":"j","message":{"type":"JoinChannel","channel_id":"g"}})");
    cyd.send(R"({"type":"Request","request_id":"l","message":{"type":"LeaveChannel","channel_id":"g"}})");
    dan.connection.end();
  });
  const bool returned = taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a join or a departure waited for the disk";
  EXPECT_TRUE(bob.frames().empty() && cyd.frames().empty()) << "an answer came before the rewrite was synced";
  files.open_gate();
  taken.wait();
  state.settle();

  // Bob's roster and task list are the newest only: each roster pushed while the older one was
  // still unsent took its place.
  const auto bob_frames = bob.frames();
  std::vector<std::string_view> bob_kinds;
  for (const auto& frame : bob_frames) bob_kinds.push_back(msg::tag(frame));
  EXPECT_EQ(bob_kinds, (std::vector<std::string_view>{"UserJoined", "ChannelJoined", "AgentList", "TaskList",
                                                      "CommandResult", "UserLeft", "UserLeft"}));
  ASSERT_EQ(bob_frames.size(), 7u);
  std::vector<std::string> roster;
  for (const auto& agent : std::get<msg::AgentList>(bob_frames[2].base()).agents) roster.push_back(agent.user_id);
  EXPECT_EQ(roster, (std::vector<std::string>{ada.user_id(), bob.user_id()}));
  EXPECT_EQ(cyd.kinds(), (std::vector<std::string_view>{"Message", "CommandResult"}));
  std::vector<std::string> seen;
  for (const auto& frame : ada.frames()) {
    if (const auto* joined = std::get_if<msg::UserJoined>(&frame.base())) seen.push_back("+" + joined->user_id);
    if (const auto* left = std::get_if<msg::UserLeft>(&frame.base())) seen.push_back("-" + left->user_id);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"+" + bob.user_id(), "-" + cyd.user_id(), "-" + dan.user_id()}));
  std::vector<std::string> recorded;
  for (const auto& entry : state.lock_store()->history_messages("g")) recorded.push_back(std::string(msg::tag(entry)));
  EXPECT_EQ(recorded, (std::vector<std::string>{"UserJoined", "UserJoined", "UserJoined", "Message", "UserJoined",
                                                "UserLeft", "UserLeft"}));
}

TEST(Connection, RequestsAreAnsweredOnceAndReplayed) {
  AppState state;
  Peer peer(state);
  auto wrapped = [](const std::string& id, const std::string& inner) {
    return R"({"type":"Request","request_id":")" + id + R"(","message":)" + inner + "}";
  };
  peer.send(wrapped("r1", join("g")));
  EXPECT_EQ(peer.kinds(),
            (std::vector<std::string_view>{"UserJoined", "ChannelJoined", "AgentList", "TaskList", "CommandResult"}));
  peer.send(wrapped("r1", join("g")));
  auto replay = peer.frames();
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(std::get<msg::CommandResult>(replay[0].base()), (msg::CommandResult{"r1", std::nullopt}));
  peer.send(wrapped(std::string(129, 'x'), R"({"type":"Typing","channel_id":"g"})"));
  EXPECT_EQ(peer.error(), "Request ID must contain 1–128 characters");
  peer.send(wrapped("n", wrapped("m", R"({"type":"Typing","channel_id":"g"})")));
  auto nested = peer.frames();
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(std::get<msg::CommandResult>(nested[0].base()).error, "Nested requests are not allowed.");
}

TEST(Connection, ReplayTableIsEmptiedWholesaleWhenFull) {
  AppState state;
  Peer peer(state);
  auto typing = [](std::size_t i) {
    return R"({"type":"Request","request_id":"id-)" + std::to_string(i) +
           R"(","message":{"type":"ListAgents","channel_id":"g"}})";
  };
  for (std::size_t i = 0; i < Connection::kReplayTableLimit; ++i) peer.send(typing(i));
  peer.frames();
  peer.send(join("g"));
  peer.frames();
  // id-0 is still remembered: its stored refusal comes back although the channel is now joined.
  peer.send(typing(0));
  auto replay = peer.frames();
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(std::get<msg::CommandResult>(replay[0].base()).error, "Join 'g' first.");
  // A new id empties the full table; after that id-0 runs again.
  peer.send(typing(Connection::kReplayTableLimit));
  peer.frames();
  peer.send(typing(0));
  auto fresh = peer.frames();
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(msg::tag(fresh[0]), "AgentList");
  EXPECT_EQ(std::get<msg::CommandResult>(fresh[1].base()).error, std::nullopt);
}

TEST(Connection, UnreadableFramesGetAnError) {
  AppState state;
  Peer peer(state);
  peer.send("hello");
  EXPECT_TRUE(peer.error().starts_with("Invalid client message: "));
  peer.send(R"({"type":"Typing","channel_id":"g"})");
  EXPECT_TRUE(peer.frames().empty());
}

}  // namespace
}  // namespace server
