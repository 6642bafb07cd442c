#pragma once

// Whether a plugin manifest is acceptable, whether data satisfy an action's JSON schema, and the
// manifest hash that ties an installation to the exact manifest it was installed with.
//
// A manifest passes, in this order: the schema version (the integer 1), the embedded manifest
// schema (plugins/manifest_schema.json, built into the program), the record reader, and the
// checks the schema cannot state (version numbers, credential headers, method against effect,
// body and path parameters, the network policy). Every refusal is one category, the first that
// fails; nothing here changes the manifest.
//
// The hash is the SHA-256, in lowercase hexadecimal, of the validated manifest value written as
// canonical compact JSON (plugins/README.md spells out the bytes, which the desktop application
// computes too).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_schema.h"
#include "plugins/contracts.h"
#include "plugins/metadata.h"

namespace quillmarsh_plugins {

namespace manifest_validator {

/// The embedded manifest schema, compiled on first use once per process and then shared by every
/// thread (only read after that).
class CompiledSchema {
 public:
  /// The compiled schema; null only if the built-in text failed to compile, in which case every
  /// manifest is refused.
  const common::json_schema::Schema* get() const;
  /// How many times this process compiled the schema: 0 before the first use, then 1.
  std::size_t compilations() const;
};

inline constexpr CompiledSchema SCHEMA{};

/// The embedded schema's JSON text, as built in.
std::string_view text();

}  // namespace manifest_validator

namespace manifest {

/// Writes the record to a JSON value and runs validate_value() on it (a record the writer cannot
/// write, such as one holding text that is not UTF-8, is `InvalidManifest`).
std::expected<void, Error> validate(const PluginManifest& manifest);

/// The full check of a manifest given as a JSON value. Refusals, in check order:
/// `UnsupportedVersion` ("schemaVersion" is not the integer 1, or the value is no object), then
/// `InvalidManifest` (schema, record, version text, credentials, actions and their schemas, path
/// templates) and `DestinationDenied` (an allowed origin or the MCP endpoint off the network
/// policy, or the endpoint on another origin).
std::expected<void, Error> validate_value(const common::json::Value& manifest);

/// The written and validated manifest value (what the hash covers); errors as validate().
std::expected<common::json::Value, Error> export_(const PluginManifest& manifest);

/// Lowercase hexadecimal SHA-256 of the value written canonically (keys in ascending byte order at
/// every level, compact).
std::string digest(const common::json::Value& value);

/// digest() of export_(); an error of export_() instead.
std::expected<std::string, Error> manifest_hash(const PluginManifest& manifest);

/// Accepts an action's input or output schema and compiles it. Only a small plain-data subset of
/// JSON Schema is allowed: nodes are objects at most 8 levels below the root ("properties"
/// members and "items" one level down each), at most 256 of them, holding only "type" (one of the
/// seven type names), "properties", "items", "additionalProperties" (a boolean), and "enum",
/// "const", "title", "description", "required", "minimum", "maximum", "minItems", "maxItems",
/// "minLength", "maxLength", "minProperties", "maxProperties". The walk stops at the first node
/// that breaks a rule, so nothing outside the subset (a "pattern", a "$ref") reaches the
/// compiler. Refusal: `InvalidManifest`.
std::expected<common::json_schema::Schema, Error> validate_schema(const common::json::Value& schema);

/// validate_schema() of `schema` (refused: `InvalidManifest`), then `data` must satisfy it (else
/// `category`, the caller's: `InvalidInput` for a call's input, `InvalidOutput` for its result).
std::expected<void, Error> validate_data(const common::json::Value& schema, const common::json::Value& data,
                                         Error category);

}  // namespace manifest

}  // namespace quillmarsh_plugins
