#pragma once

// Where a plugin may send requests. A plugin reaches exactly one HTTPS origin, the single entry
// of its manifest's "allowedOrigins": every REST request goes there, and a remote MCP endpoint
// must lie on it. These functions judge texts and addresses only; they do no I/O. Name
// resolution is the HTTP client's job, which must check every resolved address with `public_ip`
// and connect only to those, so a name cannot rebind to a private address after this check.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/json.h"
#include "common/url.h"
#include "plugins/contracts.h"
#include "plugins/metadata.h"

namespace quillmarsh_plugins::network {

/// Checks a REST action's path template ("/items/{item_id}"): starts with one "/", at most 2048
/// bytes, and every segment after it is empty, a whole-segment placeholder "{name}" (name of
/// ASCII letters, digits and "_"), or literal text of ASCII letters, digits, "-", ".", "_" and
/// "~" other than "." and "..". Refusal: `InvalidManifest`.
std::expected<void, Error> validate_template(std::string_view path);

/// Parses an acceptable HTTPS endpoint: scheme https, port 443, no user name, password, query
/// or fragment (an empty "?" or "#" counts as present), and a host that holds a ".", does not
/// end in one, is not "localhost" and does not end in ".localhost", ".local" or ".internal", and
/// when it is an IP address is public. Refusal: `DestinationDenied`.
std::expected<common::url::Url, Error> endpoint(std::string_view text);

/// Parses an allowed origin: an acceptable endpoint written in canonical form, "https://" and
/// the lower-case host with nothing after it. Refusal: `DestinationDenied`.
std::expected<common::url::Url, Error> origin(std::string_view text);

/// What a REST request's URL is built from: the action's path template and its "query" map
/// (query key to the name of the input property that gives the value).
struct RestRoute {
  std::string_view path;
  const std::map<std::string, std::string>* query = nullptr;  ///< null: no query
};

/// Builds a REST request's URL on the first allowed origin: each "{name}" segment of the path is
/// the input's string property `name` (printable ASCII without "#", "%", "/", "?" and "\", not
/// empty, "." or ".."), with " < > ` { } percent-encoded; other segments, empty ones included,
/// stay as written; then the query pairs in ascending key order, form-encoded. Refusals:
/// `InvalidManifest` (no route, or a bad template), `DestinationDenied` (no allowed origin, or
/// one that fails `origin`), `InvalidInput` (a value missing, not a string or refused).
std::expected<common::url::Url, Error> rest_url(std::span<const std::string> allowed_origins,
                                                const std::optional<RestRoute>& http,
                                                const common::json::Value& input);

/// rest_url() for one action of a manifest: its allowed origins and the action's "http" (an
/// action without one is `InvalidManifest`).
std::expected<common::url::Url, Error> rest_url(const PluginManifest& manifest, const PluginAction& action,
                                                const common::json::Value& input);

/// True when an address may be reached: IPv4 outside the private, loopback, link-local, shared,
/// documentation, benchmarking, relay, platform-service, multicast and reserved ranges; IPv6 in
/// 2000::/3 outside 2001::/23, 2001:db8::/32, 2002::/16, 3ffe::/16 and 3fff::/16. IPv6 is judged
/// as IPv6: a mapped, compatible, NAT64, 6to4 or Teredo form of any IPv4 address is not public.
bool public_ipv4(std::uint32_t address);  ///< host byte order: 127.0.0.1 is 0x7F000001
bool public_ipv6(const std::array<std::uint8_t, 16>& address);
/// The resolver's form: 4 bytes (IPv4) or 16 bytes (IPv6), network order; other sizes are not public.
bool public_ip(std::span<const std::uint8_t> address);

// ---------------------------------------------------------------------------------------------
// The pinned HTTPS client of one exchange.

/// The time limits of a plugin's requests, from its "timeoutMs": each request as a whole (from
/// connecting until its body is read) may take `total`; connecting may take `connect`, the
/// smaller of `total` and 5 seconds.
struct Timeouts {
  std::chrono::nanoseconds connect{};
  std::chrono::nanoseconds total{};
  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};
/// Milliseconds converted exactly (whole seconds and the remaining nanoseconds).
Timeouts timeouts(std::uint64_t timeout_ms);

/// A resolved address: 4 bytes (IPv4) or 16 bytes (IPv6) in network order, as `public_ip` takes.
using Address = std::vector<std::uint8_t>;

/// One request of an exchange. Nothing is added to it: no user agent, no referrer, no default
/// headers; only "host" (and a "content-length" for a body) as HTTP/1.1 needs.
struct HttpRequest {
  std::string method;                                        ///< sent as written
  std::vector<std::pair<std::string, std::string>> headers;  ///< in sending order
  std::optional<std::string> body;                           ///< none: no body at all
};

/// How reading a body ended short of its end.
enum class BodyFault : std::uint8_t {
  Oversized,  ///< the bytes received would have passed the limit
  Failed,     ///< the transport failed (see `error`)
};
struct BodyError {
  BodyFault fault = BodyFault::Failed;
  boost::system::error_code error;
};

/// An answer whose status line and headers were read; its body is read only on request.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const;
  /// The first value of the header `name` (matched regardless of ASCII letter case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  /// The declared "content-length", when the answer gives one.
  std::optional<std::uint64_t> content_length() const;

  /// Reads the whole body, chunk by chunk. Before each chunk is taken the running total is
  /// tested, and no read asks for more than one byte past `limit`: a body above `limit` bytes is
  /// `Oversized` after at most `limit` + 1 bytes of it were received. A body after a "HEAD"
  /// request or a 1xx, 204, 205 or 304 status is empty and nothing is read.
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::uint64_t limit);

  struct State;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// An HTTPS client bound to one host name and the addresses vetted for it. Each `send` opens one
/// connection to those addresses (in order, the first that accepts), verifies the server's
/// certificate against the host name with the built-in roots, sends one request and reads the
/// answer's head; it never consults proxy settings, never follows a redirect and never retries.
/// Dropping it, or cancelling a pending operation, drops the connection at once.
class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  /// Sends `request` to `url`, which must be an https URL of this client's host on port 443
  /// (else the error `operation_not_supported`, and nothing is sent). Transport failures and the
  /// time-outs (`boost::beast::error::timeout`) are the error.
  boost::asio::awaitable<std::expected<HttpResponse, boost::system::error_code>> send(common::url::Url url,
                                                                                     HttpRequest request);

  const std::string& host() const;
  /// The vetted addresses, in the resolver's order.
  const std::vector<Address>& addresses() const;
  const Timeouts& limits() const;

  struct State;

 private:
  friend boost::asio::awaitable<std::expected<HttpClient, Error>> pinned_client(common::url::Url url,
                                                                              std::uint64_t timeout_ms);
  explicit HttpClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

/// Builds the client of one exchange for `url` (already accepted by `endpoint` or `rest_url`):
/// the host's addresses from the system resolver (run on the blocking pool; an IP address as host
/// stands for itself, without a lookup), every one of them public, 1 to 32 of them. Refusals:
/// `DestinationDenied` (no host, no address, more than 32, or any address not public: nothing is
/// filtered out), `Unavailable` (the lookup failed, or the TLS settings could not be made). Sends
/// nothing. When the caller stops waiting, a pending lookup's answer is dropped.
boost::asio::awaitable<std::expected<HttpClient, Error>> pinned_client(common::url::Url url,
                                                                     std::uint64_t timeout_ms);

/// Stand-ins for the outside world, set only by the unit tests and the test harness program: a
/// host's resolver answer (an empty list: the lookup fails), the local address to dial instead of
/// a vetted address, and one more trust root (PEM) beside the built-in ones. With none set, which
/// is how every shipped program runs, the client resolves with the system, dials the vetted
/// address itself and trusts the built-in roots only.
struct TestSeams {
  std::map<std::string, std::vector<Address>> resolve;
  std::map<Address, std::pair<std::string, std::uint16_t>> connect;  ///< to an IP text and port
  std::string extra_root_pem;
  std::chrono::milliseconds lookup_delay{0};  ///< how long a stand-in answer takes on the blocking pool
  std::size_t lookups = 0;  ///< how many lookups reached the resolver stand-in (read back by tests)
};
void set_test_seams(TestSeams seams);
/// A copy of the current seams (for reading `lookups`).
TestSeams test_seams();
/// Parses an IP address text into its resolver form; none for anything else.
std::optional<Address> parse_address(std::string_view text);

}  // namespace quillmarsh_plugins::network
