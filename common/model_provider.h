#pragma once

// HTTP model providers (an Ollama server, an OpenAI-compatible endpoint, the Anthropic API): their
// kinds, the part of a provider connection that can be checked without its API key, and the checks
// on model names, keys, identifiers and base URLs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/url.h"

namespace common::model_provider {

/// The three provider kinds, selected by a profile's `command` word.
enum class ProviderKind { Ollama, OpenaiCompatible, Anthropic };

/// "ollama", "openai_compatible" or "anthropic": the profile command word and the JSON text.
std::string_view word(ProviderKind kind);

/// "Ollama", "OpenAI-compatible endpoint" or "Anthropic API", as messages name the kind.
std::string_view display_name(ProviderKind kind);

/// The kind whose word equals `command` exactly (case-sensitive, no trimming).
std::optional<ProviderKind> from_command(std::string_view command);

/// The JSON string holding the kind's word.
json::Value to_json(ProviderKind kind);

/// Reads a kind from a JSON string holding exactly one of the three words; the error is the
/// record reader's ("unknown variant `x`, expected one of `ollama`, ...").
std::expected<ProviderKind, std::string> provider_kind_from_json(const json::Value& value);

/// A provider connection as the desktop application describes it, without its API key.
struct ProviderConnection {
  std::string id;
  std::string name;
  ProviderKind kind = ProviderKind::Ollama;
  std::string endpoint;

  /// Checks the identity and name, then returns the normalised base URL of the endpoint.
  std::expected<url::Url, std::string> validate() const;

  /// Whether the connection needs an API key: never for Ollama, always for Anthropic, and for an
  /// OpenAI-compatible endpoint unless it is on this machine.
  bool requires_key() const;
};

/// A connection identifier: a UUID in lowercase hyphenated form, not the nil UUID.
bool valid_id(std::string_view text);

/// A model name: 1 to 128 bytes, no surrounding white space, no control character.
bool valid_model(std::string_view text);

/// An API key: 1 to 4096 bytes of visible ASCII.
bool valid_api_key(std::string_view text);

/// True when the URL's host is an IPv4 address 127.x.x.x, the IPv6 address ::1 or "localhost".
bool is_local(const url::Url& url);

/// Checks a provider's base URL for `kind` and returns it with its path ending in "/".
std::expected<url::Url, std::string> base_url(ProviderKind kind, std::string_view text);

}  // namespace common::model_provider
