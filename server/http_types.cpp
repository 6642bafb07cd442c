#include "server/http_types.h"

#include <openssl/crypto.h>

#include "common/base64.h"
#include "common/url.h"

namespace server {

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  return HttpResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  return HttpResponse{status, {{"content-type", "application/json"}}, std::move(body)};
}

QueryMap decode_query(std::string_view query) {
  QueryMap out;
  for (auto& [name, value] : common::url::parse_form(query)) out.insert_or_assign(std::move(name), std::move(value));
  return out;
}

bool valid_websocket_key(std::string_view key) {
  // The strict reader has one accepted text per payload, so only the canonical 24 characters pass.
  const auto bytes = common::base64::decode(key);
  return bytes && bytes->size() == 16;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length of the configured token is not a secret worth hiding; its bytes are.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace server
