#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

// Kept as declarations so that this header does not pull Asio or OpenSSL into its includers.
namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace common::tls {

/// Shared, read-only TLS client settings; one value may serve several connections.
using ClientSettings = std::shared_ptr<boost::asio::ssl::context>;

/// The settings of every "wss" connection the programs make: the trust anchors built into the
/// program (the machine's certificate store is never consulted), TLS 1.3 or 1.2 and nothing
/// older, verification of the server's chain, and no client certificate. Each call builds a new
/// value. Host-name verification is per connection: see `prepare_connection`.
ClientSettings client_config();

/// The same settings with `pem_roots` (PEM certificates) as the only trust anchors.
ClientSettings client_config_with_roots(std::string_view pem_roots);

/// Readies one connection made from these settings for the server named `host` (a DNS name or
/// an IP address literal, as written in the URL): sends the name for virtual hosting and makes
/// the handshake refuse a certificate that is not issued for it.
std::expected<void, std::string> prepare_connection(ssl_st* connection, std::string_view host);

/// How many certificates the built-in trust anchors hold.
std::size_t built_in_root_count();

}  // namespace common::tls
