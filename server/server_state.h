// What the server's routes work on: the chat hub, the office when one is attached, the token
// that guards the chat routes, and the one admission check those routes share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/http_types.h"
#include "server/office/office.h"
#include "server/outbox.h"

namespace server {

struct AppState;

/// The state of one listener's routes. The office is attached for a loopback listener only; the
/// hub never sees it.
struct ServerState {
  AppState& hub;
  std::optional<office::Office> office;
  std::optional<std::string> token;
  bool loopback = false;
  /// The bound on the unsent bytes of all chat connections together.
  std::shared_ptr<OutgoingBudget> outgoing = std::make_shared<OutgoingBudget>(OutgoingBudget::default_limit());
};

/// The admission check of the token-guarded routes ("/ws" and the media routes): true when no
/// token is configured or the query's "token" equals it.
bool admitted(const ServerState& server, const QueryMap& query);

}  // namespace server
