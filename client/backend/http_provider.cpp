/*
 * Checks a provider connection, turns it into HTTP requests and converts the records that parent
 * and worker exchange to and from JSON. In the parent, a decoded startup frame is matched with the
 * agent's settings by `resolve` and serialised by `worker_input`. The worker reads that text back,
 * prepares a client, then passes it to `request`, and returns its reply with the token counts
 * through `write_worker_output`. The connection is validated again at several of these steps, so
 * none of them relies on an earlier one. Refusals come back as ready sentences, and no mutable
 * state is shared.
 */
#include "client/backend/http_provider.h"

#include <exception>

#include <openssl/crypto.h>

#include "common/base64.h"
#include "common/json_record.h"
#include "common/unicode.h"

namespace client::backend::http_provider {

namespace json = common::json;
namespace mp = common::model_provider;

namespace {

constexpr std::string_view kInvalidConnection = "Invalid provider connection.";
constexpr std::string_view kNoKey = "This provider connection has no API key. Set it in Model providers.";
constexpr std::string_view kInvalidFrame = "Invalid provider connection startup frame.";
constexpr std::string_view kNoTransport = "Could not prepare provider transport.";
constexpr std::string_view kInvalidRoute = "Invalid provider route.";
constexpr std::string_view kAnthropicVersion = "2026-10-21";

constexpr std::string_view kChooseConnection = "Choose a provider connection for this agent.";
constexpr std::string_view kNotSupplied =
    "This agent's provider connection was not supplied when it started. Add the connection in Model providers and "
    "start the agent from the desktop app.";
constexpr std::string_view kKindChanged = "The provider connection type changed. Review the agent.";
constexpr std::string_view kConversationOnly =
    "HTTP providers require a selected model and Conversation only access.";
constexpr std::string_view kCliOnly =
    "HTTP providers can use browser control, approved Windows apps, desktop screenshots and plugins. Web search, "
    "command network and custom tool connections need Claude or Codex.";


constexpr std::chrono::seconds kShortestTimeout{5};
constexpr std::chrono::seconds kLongestTimeout{3600};

// Adapts the plain error of the kind conversion to the record reader, attaching it to the
// offending value so that a wrong kind is reported like any other field error.
std::expected<ProviderKind, json::ParseError> read_kind(const json::Value& value, const json::ReadContext& context) {
  auto kind = mp::provider_kind_from_json(value);
  if (!kind) return std::unexpected(context.error_at(value, kind.error()));
  return *kind;
}

// The startup frame's one member.
struct FrameRecord {
  Connection connection;
};

}  // namespace
}  // namespace client::backend::http_provider

// The strict records of the worker protocol: objects only (no array form), no unknown key.
namespace common::json {

// These specialisations stand between the two halves of the namespace because they belong to
// `common::json` and must be declared before `read_strict` first uses them. The key names must
// match what `write_connection` writes: unknown keys are refused, so renaming one on a single side
// makes every worker input unreadable.
template <>
struct RecordFields<client::backend::http_provider::Connection> {
  using R = client::backend::http_provider::Connection;
  static constexpr std::string_view expecting = "struct Connection";
  static constexpr bool accept_array = false;
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::kind, Via<client::backend::http_provider::read_kind>>("kind"),
      field<&R::endpoint>("endpoint"),
      field<&R::api_key>("apiKey"),
  };
};

template <>
struct RecordFields<client::backend::http_provider::FrameRecord> {
  using R = client::backend::http_provider::FrameRecord;
  static constexpr std::string_view expecting = "struct StartupFrame";
  static constexpr bool accept_array = false;
  static constexpr FieldSpec fields[] = {field<&R::connection>("providerConnection")};
};

// The reading side of `worker_input`, which writes these keys by hand; change both together.
template <>
struct RecordFields<client::backend::http_provider::WorkerInput> {
  using R = client::backend::http_provider::WorkerInput;
  static constexpr std::string_view expecting = "struct WorkerInput";
  static constexpr bool accept_array = false;
  static constexpr FieldSpec fields[] = {
      field<&R::connection>("connection"), field<&R::model>("model"),
      field<&R::prompt>("prompt"),         field<&R::images>("images"),
      field<&R::timeout_seconds>("timeoutSeconds"),
  };
};

template <>
struct RecordFields<client::backend::http_provider::WorkerOutput> {
  using R = client::backend::http_provider::WorkerOutput;
  static constexpr std::string_view expecting = "struct WorkerOutput";
  static constexpr bool accept_array = false;
  static constexpr FieldSpec fields[] = {field<&R::text>("text"), field<&R::usage>("usage")};
};

}  // namespace common::json

namespace client::backend::http_provider {
namespace {

// Reads `text` as one record followed only by white space. The reader moves the texts out of the
// parsed tree; whatever is left of it is wiped before it is dropped.
template <class R>
std::expected<R, std::string> read_strict(std::string_view text) {
  json::ParseOptions options;
  options.max_depth = json::kUnlimitedDepth;
  // Parsing stops after the first value and also returns where it ended. The rest of the text is
  // checked last, so an error inside the record is reported before one about trailing text.
  auto parsed = json::parse_prefix(text, options);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  R record;
  auto read = json::read_record(parsed->first, json::ReadContext(text), record);
  // Must stay after `read_record`, which takes the texts from the tree, and before the error
  // return below, so that a failed read also leaves no key in the tree.
  wipe(parsed->first);
  if (!read) return std::unexpected(read.error().to_string());
  if (auto end = json::expect_end(text, parsed->second); !end) return std::unexpected(end.error().to_string());
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wiping


HttpRequest::~HttpRequest() {
  // Requests can be moved but not copied, and a moved-from request has an empty header list, so
  // the values are wiped once, by the last owner.
  for (auto& [name, value] : headers) http_provider::wipe(value);
}

Connection::~Connection() {
  // Each copy of a connection owns its own key text and wipes it here. A moved-from optional still
  // holds a string, so this also runs for connections that were moved away.
  if (api_key) wipe(*api_key);
}

// ---------------------------------------------------------------------------------------------
// Connection

std::expected<common::url::Url, std::string> Connection::validate() const {
  if (api_key && !mp::valid_api_key(*api_key)) return std::unexpected(std::string(kInvalidConnection));
  // The key is deliberately absent from this temporary, which avoids one more copy to wipe. The
  // order of checks decides the sentence: with both a bad endpoint and a missing key, the
  // endpoint's refusal is returned.
  const mp::ProviderConnection checked{id, name, kind, endpoint};
  auto base = checked.validate();
  if (!base) return std::unexpected(std::move(base.error()));
  if (!api_key && checked.requires_key()) return std::unexpected(std::string(kNoKey));
  return base;
}

// Compares as unsigned before converting, so a value beyond the signed range becomes 3600 seconds
// instead of a negative time. 0 gives 5, 90 stays 90 and 10000 gives 3600.
std::chrono::seconds clamp_timeout(std::uint64_t seconds) {
  if (seconds < static_cast<std::uint64_t>(kShortestTimeout.count())) return kShortestTimeout;
  if (seconds > static_cast<std::uint64_t>(kLongestTimeout.count())) return kLongestTimeout;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::expected<HttpClient, std::string> Connection::client(std::uint64_t timeout_seconds) const {
  auto base = validate();
  if (!base) return std::unexpected(std::move(base.error()));
  HttpClient client;
  client.total = clamp_timeout(timeout_seconds);
  // For http the TLS settings stay empty, which `request` later uses to recognise a client that
  // cannot carry https.
  if (base->scheme() == "https") {
    try {
      client.tls = common::tls::client_config();
    } catch (const std::exception&) {
      return std::unexpected(std::string(kNoTransport));
    }
    // Settings may fail by exception or by coming back empty; both end in the same sentence.
    if (!client.tls) return std::unexpected(std::string(kNoTransport));
  }
  return client;
}

std::expected<HttpRequest, std::string> Connection::request(const HttpClient& client, std::string_view method,
                                                            std::string_view route) const {
  auto base = validate();
  if (!base) return std::unexpected(std::move(base.error()));
  // Resolved like a relative link: with the base path "/api/", the route "chat" gives "/api/chat",
  // while "/chat" would replace the whole base path. A full URL as route would replace scheme and
  // host too, hence the checks on the result.
  auto url = common::url::parse(route, &*base);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->host_record()) {
    return std::unexpected(std::string(kInvalidRoute));
  }
  const bool tls = url->scheme() == "https";
  // A client prepared for plain http cannot carry an https request.
  if (tls && !client.tls) return std::unexpected(std::string(kNoTransport));
  HttpRequest request;
  request.method = std::string(method);
  request.tls = tls;
  request.host = url->hostname();
  // Turns "[::1]" into "::1". The size test keeps the subtraction from wrapping around.
  if (request.host.size() >= 2 && request.host.front() == '[') request.host = request.host.substr(1, request.host.size() - 2);
  request.port = url->port_or_default().value_or(tls ? 443 : 80);
  // Path and query only; a fragment is not part of an HTTP request target.
  request.target = url->pathname() + url->search();
  if (kind == ProviderKind::Anthropic) {
    // Sent with or without a key, unlike the authentication header.
    request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
    if (api_key) request.headers.emplace_back("x-api-key", *api_key);
  } else if (api_key) {
    request.headers.emplace_back("Authorization", "Bearer " + *api_key);
  }
  return request;
}

// The first member is written by hand because the `put_` helpers supply the comma before theirs.
// The text is appended in place, so a caller that cares about stray key copies must reserve enough
// room first, as `worker_input` does.
void write_connection(std::string& out, const Connection& connection) {
  out += "{\"id\":";
  json::append_string(out, connection.id);
  json::put_text(out, "name", connection.name);
  json::put_name(out, "kind", mp::word(connection.kind));
  json::put_text(out, "endpoint", connection.endpoint);
  json::put_optional_text(out, "apiKey", connection.api_key);
  out += '}';
}

std::expected<Connection, std::string> StartupFrame::decode(std::string_view line) {
  auto frame = read_strict<FrameRecord>(common::unicode::trim_end(line));
  // The reader's message is replaced by a fixed sentence, so nothing it says about a line that
  // holds the key is passed on.
  if (!frame) return std::unexpected(std::string(kInvalidFrame));
  auto connection = std::optional<Connection>(std::move(frame->connection));
  if (auto valid = connection->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*connection);
}

// ---------------------------------------------------------------------------------------------
// The agent's settings

std::optional<ProviderKind> kind(const Config& config) {
  // The command is tested before it is dereferenced. A command word that names no HTTP provider
  // also yields none, which `is_http` reports as false.
  if (config.backend != BackendKind::Cli || !config.command) return std::nullopt;
  return mp::from_command(*config.command);
}

bool is_http(const Config& config) { return kind(config).has_value(); }

// The checks run from the choice of connection to the finer settings, and later ones rely on
// earlier ones: the id is compared only once a connection is known to exist, and the model is read
// only after it is known to be set.
std::expected<Connection, std::string> resolve(const Config& config) {
  if (!config.provider_connection_id) return std::unexpected(std::string(kChooseConnection));
  // Held by reference, so that a refusal makes no copy of the key.
  const auto& supplied = config.provider_connection;
  if (!supplied || supplied->id != *config.provider_connection_id) return std::unexpected(std::string(kNotSupplied));
  const auto agent_kind = kind(config);
  // The kind comes from the agent's current command, so changing the command after the connection
  // was supplied is caught here.
  if (!agent_kind || *agent_kind != supplied->kind) return std::unexpected(std::string(kKindChanged));
  if (auto valid = supplied->validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (!config.model || !mp::valid_model(*config.model) ||
      config.effective_capability() != common::profile::Capability::Discuss ||
      !config.additional_writable_folders.empty()) {
    return std::unexpected(std::string(kConversationOnly));
  }
  if (config.permissions.cli_only()) return std::unexpected(std::string(kCliOnly));
  // The caller gets its own copy, key included, and that copy wipes itself when dropped.
  return *supplied;
}

// ---------------------------------------------------------------------------------------------
// The worker protocol

std::expected<SecretText, std::string> worker_input(const Connection& connection, const Config& config,
                                                    std::string_view prompt,
                                                    const std::vector<std::string>& images) {
  // The only check made here, needed because the model is dereferenced below; judging the
  // connection and the other settings is left to `resolve`.
  if (!config.model) return std::unexpected(std::string("Choose a model."));
  // The connection (with the key) and the rest are written apart and joined into one buffer of
  // the exact size, so that no growing buffer leaves a copy of the key behind.
  SecretText head;
  // Escaping makes a character at most six bytes long.
  head.text().reserve(128 + 6 * (connection.id.size() + connection.name.size() + connection.endpoint.size() +
                                 (connection.api_key ? connection.api_key->size() : 0)));
  head.text() += "{\"connection\":";
  write_connection(head.text(), connection);
  // Holds no key, so it may grow freely. It opens with a comma and is valid JSON only when joined
  // to `head`.
  std::string rest;
  json::put_text(rest, "model", *config.model);
  json::put_text(rest, "prompt", prompt);
  json::put_key(rest, "images");
  rest += '[';
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (i) rest += ',';
    rest += '"';
    // The base64 alphabet has no character that JSON must escape, so the text goes between the
    // quotes as it is. Without images the array is "[]".
    rest += common::base64::encode(images[i]);
    rest += '"';
  }
  rest += ']';
  // Written as configured; the clamp is applied when the worker builds its client.
  json::put_number(rest, "timeoutSeconds", config.timeout_seconds);
  rest += '}';
  SecretText bytes;
  bytes.text().reserve(head.text().size() + rest.size());
  bytes.text() += head.text();
  bytes.text() += rest;
  return bytes;
}

std::expected<WorkerInput, std::string> read_worker_input(std::string_view text) {
  return read_strict<WorkerInput>(text);
}

// Usage is written as an explicit null when it is unknown, so the reader can tell that from a
// count of 0.
std::string write_worker_output(const WorkerOutput& output) {
  std::string out = "{\"text\":";
  json::append_string(out, output.text);
  json::put_key(out, "usage");
  if (output.usage) {
    json::write_compact(out, common::usage::to_json(*output.usage));
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::expected<WorkerOutput, std::string> read_worker_output(std::string_view text) {
  return read_strict<WorkerOutput>(text);
}

// ---------------------------------------------------------------------------------------------
// Small operations of the exchange

std::string Failure::text() const {
  // `unauthorized()` leaves `sentence` empty, so this kind has to supply its own text.
  if (kind == Kind::Unauthorized) return "The provider rejected this API key or model access.";
  return sentence;
}

// There is no default case, so a compiler can warn when a new fault is added; Broken falls out of
// the switch to the general sentence.
Failure transport_error(TransportFault fault) {
  switch (fault) {
    case TransportFault::TimedOut:
      return {Failure::Kind::Unreachable,
              "The provider timed out. A local model may still be loading; check its server before trying again. No "
              "automatic retry was sent."};
    case TransportFault::NotConnected:
      return {Failure::Kind::Unreachable,
              "Could not reach the provider. Start Ollama or your API server and check the base URL, port and "
              "network connection."};
    case TransportFault::Broken: break;
  }
  return {Failure::Kind::Unreachable, "The provider connection failed. Check its server and HTTPS certificate."};
}

std::expected<std::string, std::string> image_type(std::string_view base64) {
  auto bytes = common::base64::decode(base64);
  if (!bytes) return std::unexpected(std::string("Invalid supplied image."));
  // A view into the decoded bytes, valid only while `bytes` lives. The type is judged from the
  // content alone.
  const std::string_view b = *bytes;
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1a\n")) return std::string("image/png");
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return std::string("image/jpeg");
  // Bytes 4 to 7 hold the RIFF length and are skipped. Another RIFF format, such as WAVE audio,
  // fails the second test, and the size test keeps `substr` within range.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return std::string("image/webp");
  return std::unexpected(std::string("Unsupported supplied image format."));
}

namespace {

// A count: a non-negative JSON integer. `absent_is_zero` lets a missing or null count be 0.
std::optional<std::uint64_t> count(const json::Value* holder, std::string_view key, bool absent_is_zero) {
  // A null holder and one that is not an object both count as a missing value, so callers can pass
  // an absent "usage" straight in.
  const json::Value* value = holder && holder->is_object() ? holder->find(key) : nullptr;
  if (!value || value->is_null()) {
    if (absent_is_zero) return 0;
    return std::nullopt;
  }
  if (value->kind() == json::Kind::UInt) return value->as_uint();
  // Integers may arrive as either kind. 12 is accepted, while -1, 1.5 and "12" give none even with
  // `absent_is_zero`, which excuses only a missing or null count.
  if (value->kind() == json::Kind::Int && value->as_int() >= 0) return static_cast<std::uint64_t>(value->as_int());
  return std::nullopt;
}

}  // namespace

std::optional<TokenUsage> reported_usage(ProviderKind kind, const json::Value& answer) {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  switch (kind) {
    case ProviderKind::Ollama:
      // A missing prompt count reads as 0 input tokens, but a missing output count leaves the
      // whole usage unknown.
      input = count(&answer, "prompt_eval_count", true);
      output = count(&answer, "eval_count", false);
      break;
    case ProviderKind::OpenaiCompatible: {
      const json::Value* usage = answer.is_object() ? answer.find("usage") : nullptr;
      input = count(usage, "prompt_tokens", false);
      output = count(usage, "completion_tokens", false);
      break;
    }
    case ProviderKind::Anthropic: {
      const json::Value* usage = answer.is_object() ? answer.find("usage") : nullptr;
      const auto base = count(usage, "input_tokens", false);
      const auto created = count(usage, "cache_creation_input_tokens", true);
      const auto cached = count(usage, "cache_read_input_tokens", true);
      // Anthropic reports cached input apart from `input_tokens`, so the three are added: 100 new,
      // 2000 written to the cache and 5000 read from it give 7100. If a sum overflows, `input`
      // stays empty and no usage is reported instead of a wrapped number.
      if (base && created && cached) {
        std::uint64_t sum = 0;
        if (!__builtin_add_overflow(*base, *created, &sum) && !__builtin_add_overflow(sum, *cached, &sum)) {
          input = sum;
        }
      }
      output = count(usage, "output_tokens", false);
      break;
    }
  }
  // Both counts or none: an answer with only one of them yields no usage, never a half-filled one.
  if (!input || !output) return std::nullopt;
  return TokenUsage{*input, *output};
}

}  // namespace client::backend::http_provider
