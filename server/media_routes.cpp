/*
 * Answers the two chat media routes through one helper, which checks admission, reads the stored
 * bytes by id and picks the headers for that kind of media.
 */
#include "server/media_routes.h"

#include "server/app_state.h"
#include "server/media.h"
#include "server/server_state.h"

namespace server {

namespace {

HttpResponse serve_media(ServerState& server, media::Kind kind, const HttpRequest& request) {
  // Admission comes before the read, so a caller who is not admitted gets 401 whether or not the
  // id names something stored.
  if (!admitted(server, request.query)) return HttpResponse::empty(401);
  std::optional<std::string> bytes = server.hub.media().read(kind, request.param);
  if (!bytes) return HttpResponse::empty(404);
  HttpResponse answer{200, {}, std::move(*bytes)};
  if (kind == media::Kind::image) {
    answer.headers = {{"content-type", "image/png"}, {"cache-control", "private, max-age=3600"}};
  } else {
    answer.headers = {{"content-type", "application/octet-stream"},
                      {"cache-control", "private, max-age=3600"},
                      {"x-content-type-options", "nosniff"}};
  }
  return answer;
}

}  // namespace

HttpResponse chat_image(ServerState& server, const HttpRequest& request) {
  return serve_media(server, media::Kind::image, request);
}

HttpResponse chat_attachment(ServerState& server, const HttpRequest& request) {
  return serve_media(server, media::Kind::attachment, request);
}

}  // namespace server
