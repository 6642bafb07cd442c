#include "server/media_routes.h"

#include "common/unicode.h"
#include "server/app_state.h"
#include "server/media.h"

#include <mutex>

namespace server {

namespace {

HttpResponse serve_media(AppState& state, media::Kind kind, const std::string& id, const QueryMap& query) {
  if (state.token) {
    const auto given = query.find("token");
    if (given == query.end() || !constant_time_equal(given->second, *state.token)) return HttpResponse::empty(401);
  }
  std::optional<std::string> bytes;
  if (!media::is_media_id(id)) {
    bytes = std::nullopt;
  } else if (state.workspace_path) {
    bytes = media::read_file(media::media_root(*state.workspace_path), kind, id);
  } else {
    auto& mutex = kind == media::Kind::image ? state.image_cache_mutex : state.attachment_cache_mutex;
    auto& cache = kind == media::Kind::image ? state.image_cache : state.attachment_cache;
    std::lock_guard lock(mutex);
    if (const auto found = cache.find(common::unicode::ascii_lower(id)); found != cache.end()) bytes = found->second;
  }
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

HttpResponse chat_image(AppState& state, const std::string& id, const QueryMap& query) {
  return serve_media(state, media::Kind::image, id, query);
}

HttpResponse chat_attachment(AppState& state, const std::string& id, const QueryMap& query) {
  return serve_media(state, media::Kind::attachment, id, query);
}

}  // namespace server
