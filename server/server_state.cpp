/*
 * Decides admission from the configured token and the query alone; a missing parameter is refused.
 */
#include "server/server_state.h"

namespace server {

bool admitted(const ServerState& server, const QueryMap& query) {
  if (!server.token) return true;
  const auto given = query.find("token");
  return given != query.end() && constant_time_equal(given->second, *server.token);
}

}  // namespace server
