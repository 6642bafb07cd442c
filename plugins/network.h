#pragma once

// Where a plugin may send requests. A plugin reaches exactly one HTTPS origin, the single entry
// of its manifest's "allowedOrigins": every REST request goes there, and a remote MCP endpoint
// must lie on it. These functions judge texts and addresses only; they do no I/O. Name
// resolution is the HTTP client's job, which must check every resolved address with `public_ip`
// and connect only to those, so a name cannot rebind to a private address after this check.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace quillmarsh_plugins::network
