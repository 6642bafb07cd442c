#pragma once

// An agent on an HTTP model provider (an Ollama server, an OpenAI-compatible endpoint or the
// Anthropic API): the provider connection with its API key, the startup frame that hands it to
// the client, the checks of an agent's settings, the HTTP client and request of one turn, and the
// worker protocol. Each turn runs in a second copy of the client ("--http-provider-worker",
// client/backend/http_worker), which reads one `WorkerInput` on standard input and writes one
// `WorkerOutput` line; the parent never talks to the provider and the worker never talks to the
// channel.
//
// The API key travels only in the startup frame, the worker's standard input and the
// authentication header of a request. Every buffer that held it is wiped, not merely released,
// and no sentence of this module carries it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/config.h"
#include "common/json.h"
#include "common/model_provider.h"
#include "common/secrets.h"
#include "common/tls.h"
#include "common/url.h"
#include "common/usage.h"

namespace client::backend::http_provider {

using common::model_provider::ProviderKind;
using common::usage::TokenUsage;

/// Serialised worker input, a startup line, a header holding the key: wiped when dropped.
using common::secrets::SecretText;
using common::secrets::wipe;

/// The HTTP client of one turn. There is no proxy (the system's proxy settings are not read), no
/// redirect is followed and nothing is retried; `connect` bounds making the connection and
/// `total` one whole request (sending, waiting and reading the body).
struct HttpClient {
  std::chrono::seconds connect{5};
  std::chrono::seconds total{5};
  /// The built-in trust anchors, for https endpoints; empty for http ones.
  common::tls::ClientSettings tls;
};

/// One prepared provider request: where it goes and its headers; the caller adds the body.
/// Header values are wiped when the request is dropped, since one of them may be the key.
struct HttpRequest {
  std::string method;
  bool tls = false;
  std::string host;    // as the URL names it (an IPv6 address without brackets)
  std::uint16_t port = 0;
  std::string target;  // the path and query of the URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  HttpRequest() = default;
  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;
  ~HttpRequest();
};

/// One HTTP model provider connection as the desktop application hands it over.
struct Connection {
  std::string id;
  std::string name;
  ProviderKind kind = ProviderKind::Ollama;
  std::string endpoint;  // the base URL as the user entered it
  std::optional<std::string> api_key;

  Connection() = default;
  Connection(const Connection&) = default;
  Connection(Connection&&) = default;
  Connection& operator=(const Connection&) = default;
  Connection& operator=(Connection&&) = default;
  ~Connection();

  /// The provider's base URL (its path ends in "/"), or the sentence that refuses the
  /// connection: an invalid key, the identity, name or endpoint refused, or a key missing where
  /// the kind needs one.
  std::expected<common::url::Url, std::string> validate() const;

  /// The client of one turn, with `timeout_seconds` clamped to 5..3600 as its total time-out.
  std::expected<HttpClient, std::string> client(std::uint64_t timeout_seconds) const;

  /// A request with `method` to `route` (relative to the base URL) and the authentication
  /// headers of the kind: "anthropic-version" and "x-api-key" for Anthropic, Bearer otherwise,
  /// none without a key.
  std::expected<HttpRequest, std::string> request(const HttpClient& client, std::string_view method,
                                                  std::string_view route) const;
};

/// The connection's compact JSON: "id", "name", "kind", "endpoint", "apiKey" (null without one).
void write_connection(std::string& out, const Connection& connection);

/// The first standard-input line of an HTTP provider agent's session: {"providerConnection": …}.
struct StartupFrame {
  /// The validated connection of one line (trailing white space, the line end, is ignored):
  /// "Invalid provider connection startup frame." for anything but exactly that frame, else the
  /// connection's own refusal.
  static std::expected<Connection, std::string> decode(std::string_view line);
};

/// The provider kind of an agent: its backend is "cli" and its command word is exactly "ollama",
/// "openai_compatible" or "anthropic".
std::optional<ProviderKind> kind(const Config& config);

/// True when `kind` gives a kind.
bool is_http(const Config& config);

/// The agent's connection, checked against its settings: a connection chosen and supplied at
/// start, of the command's kind and valid, a valid model, Conversation only access, and no grant
/// that only the command-line agents honour. The first failed check's sentence.
std::expected<Connection, std::string> resolve(const Config& config);

/// What the parent writes to the worker's standard input.
struct WorkerInput {
  Connection connection;
  std::string model;
  std::string prompt;
  std::vector<std::string> images;  // standard base64 with padding
  std::uint64_t timeout_seconds = 0;
};

/// The standard-input bytes of one turn: {"connection","model","prompt","images",
/// "timeoutSeconds"}, compact; "Choose a model." without a model.
std::expected<SecretText, std::string> worker_input(const Connection& connection, const Config& config,
                                                    std::string_view prompt,
                                                    const std::vector<std::string>& images);

/// Reads the worker's input strictly (no unknown or repeated key, only white space after it);
/// the reader's message on failure. The parsed tree is wiped before it is dropped.
std::expected<WorkerInput, std::string> read_worker_input(std::string_view text);

/// What the worker writes on standard output: the reply text, not trimmed, and the turn's
/// tokens when every provider answer reported them.
struct WorkerOutput {
  std::string text;
  std::optional<TokenUsage> usage;

  bool operator==(const WorkerOutput&) const = default;
};

/// {"text": …, "usage": … or null}, compact, without the line feed.
std::string write_worker_output(const WorkerOutput& output);

/// Reads a worker's output strictly; "usage" may be absent or null.
std::expected<WorkerOutput, std::string> read_worker_output(std::string_view text);

/// A failure of the provider exchange; `text()` is what the user finally reads.
struct Failure {
  enum class Kind { Unauthorized, Unreachable, Other };
  Kind kind = Kind::Other;
  std::string sentence;  // for Unreachable and Other

  static Failure unauthorized() { return {Kind::Unauthorized, {}}; }
  static Failure other(std::string sentence) { return {Kind::Other, std::move(sentence)}; }
  std::string text() const;
};

/// How sending a request or receiving the answer head failed.
enum class TransportFault {
  TimedOut,      // the client's time-out elapsed
  NotConnected,  // the connection could not be made
  Broken,        // anything else: TLS, the protocol, a broken connection
};

/// The Unreachable failure for a transport fault.
Failure transport_error(TransportFault fault);

/// The media type of one image given as strict standard base64: "image/png", "image/jpeg" or
/// "image/webp" from its first bytes; "Invalid supplied image." or "Unsupported supplied image
/// format.".
std::expected<std::string, std::string> image_type(std::string_view base64);

/// The token counts of one parsed provider answer, by kind; none when a count the kind needs is
/// missing or is not a non-negative integer.
std::optional<TokenUsage> reported_usage(ProviderKind kind, const common::json::Value& answer);

/// The total time-out of one request and of the tool servers: `seconds` clamped to 5..3600.
std::chrono::seconds clamp_timeout(std::uint64_t seconds);

}  // namespace client::backend::http_provider
