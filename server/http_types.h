// Plain HTTP request and answer records that route handlers work on, so that handlers and their
// tests need no HTTP library.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

/// Query parameters, percent-decoded; a name given twice keeps its last value.
using QueryMap = std::map<std::string, std::string, std::less<>>;

/// One request as a handler sees it.
struct HttpRequest {
  std::string method;
  std::string path;    // the target before "?"
  std::string param;   // the segment a route's "{id}" matched, if it has one
  QueryMap query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  /// The first header of that (lower-case) name, or nullptr.
  const std::string* header(std::string_view name) const;
};

/// One answer of a handler.
struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"content-type", "text/plain"}
  std::string body;

  static HttpResponse empty(unsigned status) { return HttpResponse{status, {}, {}}; }
  static HttpResponse text(unsigned status, std::string body);
  static HttpResponse json(unsigned status, std::string body);
};

/// Decodes a form-encoded query string ("a=1&b=x%20y", "+" for a space) as browsers do: stray
/// "%" signs stay as they are and ill-formed UTF-8 becomes U+FFFD, so decoding never fails.
QueryMap decode_query(std::string_view query);

/// Whether a websocket handshake's Sec-WebSocket-Key is one: 16 bytes in standard base64, which
/// is 24 characters ending in "==" (RFC 6455 section 4.2.1).
bool valid_websocket_key(std::string_view key);

/// The refusal of a websocket handshake whose key is missing, given twice or not one.
inline constexpr std::string_view kBadWebsocketKey = "Sec-WebSocket-Key must be 16 bytes in base64.";

/// The fields of a request's head that say where its body ends.
struct BodyFraming {
  std::vector<std::string_view> transfer_encodings;  // the value of each Transfer-Encoding field, in order
  bool content_length = false;                        // whether a Content-Length field came
  unsigned version = 11;                              // 10 for HTTP/1.0, 11 for HTTP/1.1
};

/// The answer to a request whose body the server cannot delimit, or nothing when it can. The only
/// transfer coding taken is chunked, applied once and last (RFC 9112 section 6); a request refused
/// here must have its connection closed after the answer, since where its body ends, and so where
/// a next request would begin, is not known:
/// - 400 when the body's length cannot be known: a last coding other than chunked (or none),
///   chunked applied twice, Transfer-Encoding beside Content-Length, or Transfer-Encoding in an
///   HTTP/1.0 request;
/// - 501 when the body is chunked last but coded otherwise too ("gzip, chunked").
std::optional<HttpResponse> unframed_body_refusal(const BodyFraming& framing);

/// Compares two texts in time that depends only on their lengths, for secrets.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace server
