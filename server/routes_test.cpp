#include "server/routes.h"

#include <gtest/gtest.h>

#include "common/digest.h"
#include "server/app_state.h"

namespace server {
namespace {

HttpRequest get(std::string path, QueryMap query = {}) {
  HttpRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

// What each route answers through its table entry, the way the HTTP session calls it.
HttpResponse answer(ServerState& server, std::string_view method, const std::string& path, QueryMap query = {},
                    bool upgrade = true) {
  const RouteMatch match = match_route(method, path);
  EXPECT_TRUE(match.route) << path;
  if (!match.route) return HttpResponse::empty(0);
  HttpRequest request = get(path, std::move(query));
  request.method = std::string(method);
  request.param = match.id;
  if (match.route->mode == RouteMode::websocket) {
    EXPECT_TRUE(match.route->admit) << path;
    auto refused = match.route->admit(server, request, upgrade);
    return refused ? *refused : HttpResponse::empty(101);  // 101: the upgrade would go ahead
  }
  EXPECT_TRUE(match.route->handle) << path;
  return match.route->handle(server, request);
}

TEST(RouteTable, EachRouteRunsInItsMode) {
  const std::pair<const char*, RouteMode> cases[] = {
      {"/", RouteMode::inline_answer},
      {"/office/v1/identity", RouteMode::blocking_pool},
      {"/office/v1/events", RouteMode::websocket},
      {"/ws", RouteMode::websocket},
      {"/chat-images/x", RouteMode::blocking_pool},
      {"/chat-attachments/x", RouteMode::blocking_pool},
  };
  for (const auto& [path, mode] : cases) {
    const auto match = match_route("GET", path);
    ASSERT_TRUE(match.route) << path;
    EXPECT_EQ(match.route->mode, mode) << path;
    // A websocket route is admitted and upgraded; every other one has a handler.
    EXPECT_EQ(match.route->handle == nullptr, mode == RouteMode::websocket) << path;
    EXPECT_EQ(match.route->admit != nullptr, mode == RouteMode::websocket) << path;
  }
  EXPECT_EQ(match_route("POST", "/office/v1/command").route->mode, RouteMode::blocking_pool);
  EXPECT_NE(match_route("GET", "/ws").route->socket, nullptr);
  EXPECT_NE(match_route("GET", "/office/v1/events").route->socket, nullptr) << "the event feed";
}

// With a token, "/ws" and the media routes admit only a request that carries it; the service
// description and the office routes do not look at it.
TEST(RouteTable, OneAdmissionCheckGuardsTheChatRoutes) {
  AppState hub;
  const std::string id = common::digest::sha256_hex("stored");
  ASSERT_TRUE(hub.media().store(media::Kind::attachment, id, "stored"));
  ServerState open{hub, std::nullopt, std::nullopt, true};
  ServerState guarded{hub, std::nullopt, std::string("s3cret"), true};
  const QueryMap right{{"token", "s3cret"}};
  const QueryMap wrong{{"token", "s3cre"}};
  struct Case {
    ServerState* server;
    std::string path;
    QueryMap query;
    unsigned status;
  };
  const Case cases[] = {
      {&open, "/ws", {}, 101},
      {&guarded, "/ws", {}, 401},
      {&guarded, "/ws", wrong, 401},
      {&guarded, "/ws", right, 101},
      {&open, "/chat-attachments/" + id, {}, 200},
      {&guarded, "/chat-attachments/" + id, {}, 401},
      {&guarded, "/chat-attachments/" + id, wrong, 401},
      {&guarded, "/chat-attachments/" + id, right, 200},
      {&guarded, "/chat-images/" + id, right, 404},
      {&guarded, "/", {}, 200},
      {&guarded, "/office/v1/events", {}, 503},
  };
  for (const auto& c : cases) {
    const auto response = answer(*c.server, "GET", c.path, c.query);
    EXPECT_EQ(response.status, c.status) << c.path << (c.server->token ? " with a token" : "");
  }
  EXPECT_EQ(answer(guarded, "GET", "/chat-attachments/" + id, right).body, "stored");
  EXPECT_EQ(answer(guarded, "GET", "/ws", wrong).body, "invalid or missing token");
  // Not an upgrade: refused before the token is looked at.
  const auto plain = answer(guarded, "GET", "/ws", wrong, false);
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  // The feed without an upgrade is refused as such before the missing office is looked at.
  EXPECT_EQ(answer(open, "GET", "/office/v1/events", {}, false).status, 400u);
}

}  // namespace
}  // namespace server
