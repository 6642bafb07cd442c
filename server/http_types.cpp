/*
 * Small helpers around requests and answers: header lookup, query decoding, a websocket key check,
 * a body framing check and a secret comparison. They work only on their arguments and share no
 * state. Refusals are returned as finished responses, built through HttpResponse::text, so a
 * caller can send them as they are.
 */
#include "server/http_types.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/base64.h"
#include "common/unicode.h"
#include "common/url.h"

namespace server {

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The match is exact, so a name with capitals finds nothing among the lower-case keys.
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
  // Overwriting is what lets the last value win: "a=1&a=2" leaves only "2".
  for (auto& [name, value] : common::url::parse_form(query)) out.insert_or_assign(std::move(name), std::move(value));
  return out;
}

bool valid_websocket_key(std::string_view key) {
  // The strict reader has one accepted text per payload, so only the canonical 24 characters pass.
  const auto bytes = common::base64::decode(key);
  // The size test is needed besides the decoding, since 17 bytes also encode to 24 characters.
  return bytes && bytes->size() == 16;
}

std::optional<HttpResponse> unframed_body_refusal(const BodyFraming& framing) {
  if (framing.transfer_encodings.empty()) return std::nullopt;
  if (framing.version < 11) return HttpResponse::text(400, "An HTTP/1.0 request cannot carry Transfer-Encoding.");
  if (framing.content_length) {
    return HttpResponse::text(400, "A request cannot carry both Transfer-Encoding and Content-Length.");
  }
  // Field lines of one name make one list; empty elements of a list do not count.
  std::vector<std::string_view> codings;
  for (std::string_view value : framing.transfer_encodings) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view element = value.substr(0, comma);
      // Without a comma the rest becomes empty, which ends the loop. ", chunked," gives "", "
      // chunked" and, after its last comma, an empty rest, so one coding is kept.
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      const auto first = element.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      element = element.substr(first, element.find_last_not_of(" \t") - first + 1);
      codings.push_back(element);
    }
  }
  const auto chunked = [](std::string_view coding) { return common::unicode::ascii_iequals(coding, "chunked"); };
  if (codings.empty() || !chunked(codings.back())) {
    return HttpResponse::text(400, "The last transfer coding of a request must be chunked.");
  }
  // This must come before the size test below, or "chunked, chunked" would be answered 501 instead
  // of 400.
  if (std::count_if(codings.begin(), codings.end(), chunked) > 1) {
    return HttpResponse::text(400, "A request's body can be chunked only once.");
  }
  if (codings.size() > 1) return HttpResponse::text(501, "Only the chunked transfer coding is supported.");
  return std::nullopt;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length of the configured token is not a secret worth hiding; its bytes are.
  if (a.size() != b.size()) return false;
  // Empty texts return early, so the pointers of empty views, which may be null, never reach
  // CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace server
