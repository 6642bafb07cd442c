#include "common/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/ssl/context.hpp>

namespace common::tls {

namespace {

constexpr std::string_view kBuiltInRoots =
#include "common/tls_roots.inc"
    ;

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Adds every certificate of `pem` to `store`; returns how many were added.
std::size_t add_roots(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) stop("TLS trust anchors could not be loaded");
  std::size_t added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  BIO_free(bio);
  return added;
}

}  // namespace

ClientSettings client_config_with_roots(std::string_view pem_roots) {
  auto settings = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = settings->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    stop("supported TLS versions");
  }
  // A fresh store: only the given anchors, never the system's default paths.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) stop("TLS trust anchors could not be loaded");
  add_roots(store, pem_roots);
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return settings;
}

ClientSettings client_config() { return client_config_with_roots(kBuiltInRoots); }

std::expected<void, std::string> prepare_connection(ssl_st* connection, std::string_view host_view) {
  std::string host(host_view);
  // A bracketed IPv6 literal as written in a URL.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is checked against the certificate's IP entries; a name against its DNS names
  // and is also sent as the server name (which may not carry an address).
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return {};
  ERR_clear_error();
  if (SSL_set_tlsext_host_name(connection, host.c_str()) != 1 ||
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    ERR_clear_error();
    return std::unexpected("Invalid TLS server name.");
  }
  return {};
}

std::size_t built_in_root_count() {
  X509_STORE* store = X509_STORE_new();
  const std::size_t count = add_roots(store, kBuiltInRoots);
  X509_STORE_free(store);
  return count;
}

}  // namespace common::tls
