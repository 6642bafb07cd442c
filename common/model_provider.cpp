/*
 * Turns provider kinds into words and back, and checks connection details before they are used.
 * One table, kKinds, serves the word, display name and JSON conversions. validate() checks the id,
 * then the name, then hands the endpoint to base_url(), which parses it and asks is_local()
 * whether plain HTTP is acceptable. requires_key() uses the same locality test but parses the
 * endpoint itself, so it works without validate() having run. Nothing here keeps mutable state,
 * and refusals come back as values.
 */
#include "common/model_provider.h"

#include <array>

#include "common/unicode.h"

namespace common::model_provider {

namespace {

// Every sentence of the provider checks, as the person entering a connection reads it.
constexpr std::string_view kInvalidConnection = "Invalid provider connection.";
constexpr std::string_view kInvalidUrl = "Enter a valid provider URL.";
constexpr std::string_view kInsecureUrl =
    "Use HTTPS, or HTTP on localhost, without credentials, query parameters or fragments in the URL.";
constexpr std::string_view kRequestUrl = "Enter the provider base URL, not a models or chat request URL.";
constexpr std::string_view kAnthropicV1 = "For the Anthropic API, enter https://api.anthropic.com without /v1.";
constexpr std::string_view kOllamaPath =
    "For Ollama, enter its server URL such as http://127.0.0.1:11434 without /api or /v1.";

// Inclusive limit on the raw text, tested before parsing: 2048 bytes pass, 2049 do not.
constexpr std::size_t kMaxEndpointBytes = 2048;

struct KindInfo {
  ProviderKind kind;
  std::string_view word;
  std::string_view display;
};

// Rows are found by comparing values, not by enum index, but the first row doubles as the fallback
// of info().
constexpr std::array<KindInfo, 3> kKinds{{
    {ProviderKind::Ollama, "ollama", "Ollama"},
    {ProviderKind::OpenaiCompatible, "openai_compatible", "OpenAI-compatible endpoint"},
    {ProviderKind::Anthropic, "anthropic", "Anthropic API"},
}};

// A value outside the enum yields the first row, so the reference always points into the static
// table.
const KindInfo& info(ProviderKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string_view word(ProviderKind kind) { return info(kind).word; }

std::string_view display_name(ProviderKind kind) { return info(kind).display; }

std::optional<ProviderKind> from_command(std::string_view command) {
  for (const auto& k : kKinds) {
    if (k.word == command) return k.kind;
  }
  return std::nullopt;
}

json::Value to_json(ProviderKind kind) { return json::Value(word(kind)); }

std::expected<ProviderKind, std::string> provider_kind_from_json(const json::Value& value) {
  if (!value.is_string()) {
    return std::unexpected("invalid type: " + json::describe(value) + ", expected enum ProviderKind");
  }
  if (auto kind = from_command(value.as_string())) return *kind;
  return std::unexpected("unknown variant `" + value.as_string() +
                         "`, expected one of `ollama`, `openai_compatible`, `anthropic`");
}

bool valid_id(std::string_view text) {
  // 32 hex digits plus 4 hyphens; the fixed length also keeps the hyphen positions below in range.
  if (text.size() != 36) return false;
  bool all_zero = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      continue;
    }
    if (!is_lower_hex(text[i])) return false;
    if (text[i] != '0') all_zero = false;
  }
  return !all_zero;
}

bool valid_model(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  if (unicode::trim(text).size() != text.size()) return false;
  return !unicode::has_control(text);
}

bool valid_api_key(std::string_view text) {
  if (text.empty() || text.size() > 4096) return false;
  for (unsigned char c : text) {
    // Excludes the space (0x20) and DEL (0x7f). As unsigned values, the bytes of non-ASCII UTF-8
    // are 0x80 or more and fail the upper bound.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool is_local(const url::Url& u) {
  const auto& host = u.host_record();
  if (!host) return false;
  switch (host->kind) {
    case url::HostKind::IPv4: return (host->ipv4 >> 24) == 127;
    case url::HostKind::IPv6: {
      constexpr std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
      return host->ipv6 == loopback;
    }
    case url::HostKind::Domain: return host->text == "localhost";
    default: return false;
  }
}

std::expected<url::Url, std::string> base_url(ProviderKind kind, std::string_view text) {
  if (text.size() > kMaxEndpointBytes) return std::unexpected(std::string(kInvalidUrl));
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(std::string(kInvalidUrl));
  url::Url u = std::move(*parsed);
  // Presence is tested rather than content, so a bare "?" with an empty query is refused too.
  const bool clean = u.host_record().has_value() && u.username().empty() && u.password().empty() &&
                     !u.query().has_value() && !u.fragment().has_value();
  const bool secure = u.scheme() == "https" || (u.scheme() == "http" && is_local(u));
  if (!clean || !secure) return std::unexpected(std::string(kInsecureUrl));
  if (!u.pathname().ends_with('/')) u.push_path_segment("");
  // Trailing slashes are dropped from a copy, so "/v1/models/" is caught like "/v1/models" while
  // the returned URL keeps its final slash.
  std::string stem = u.pathname();
  while (stem.ends_with('/')) stem.pop_back();
  // These endings are refused for every kind, so "/messages" is also rejected on an
  // OpenAI-compatible endpoint.
  for (std::string_view request : {"/chat/completions", "/api/chat", "/api/tags", "/models", "/messages"}) {
    if (stem.ends_with(request)) return std::unexpected(std::string(kRequestUrl));
  }
  if (kind == ProviderKind::Anthropic && stem.ends_with("/v1")) return std::unexpected(std::string(kAnthropicV1));
  if (kind == ProviderKind::Ollama && (stem.ends_with("/v1") || stem.ends_with("/api"))) {
    return std::unexpected(std::string(kOllamaPath));
  }
  return u;
}

std::expected<url::Url, std::string> ProviderConnection::validate() const {
  // Id and name failures share one general sentence; endpoint failures keep the specific one from
  // base_url().
  if (!valid_id(id)) return std::unexpected(std::string(kInvalidConnection));
  if (unicode::is_blank(name) || name.size() > 100 || unicode::has_control(name)) {
    return std::unexpected(std::string(kInvalidConnection));
  }
  return base_url(kind, endpoint);
}

bool ProviderConnection::requires_key() const {
  switch (kind) {
    case ProviderKind::Ollama: return false;
    case ProviderKind::Anthropic: return true;
    case ProviderKind::OpenaiCompatible: {
      auto parsed = url::parse(endpoint);
      // An endpoint that does not parse counts as remote, so a key is demanded.
      return !parsed || !is_local(*parsed);
    }
  }
  return true;
}

}  // namespace common::model_provider
