#pragma once

// JSON Schema (draft 2020-12) for the keywords the plugin library uses: the embedded manifest
// schema and the input and output schemas of plugin actions.
//
// Supported: "type", "const", "enum", "pattern", "minLength", "maxLength", "required",
// "properties", "additionalProperties", "items", "minItems", "maxItems", "uniqueItems",
// "minimum", "maximum", "minProperties", "maxProperties", "propertyNames", "oneOf", "allOf",
// "if"/"then"/"else", boolean schemas, "$defs", "$ref" to a JSON pointer within the same document
// ("#", "#/$defs/x"), a "$id" on the root schema, "$schema" naming draft 2020-12, and the
// annotations ("title", "description", "default", "examples", "$comment", "deprecated",
// "readOnly", "writeOnly"), which do not affect validity.
//
// Refused at compile time rather than ignored, so a schema never means less than it says: every
// other keyword of draft 2020-12 (anyOf, not, format, prefixItems, patternProperties, contains,
// $anchor, $dynamicRef, unevaluated*, ...), a "$id" below the root, a "$ref" that leaves the
// document, another "$schema", a "$ref" cycle that consumes no data, and a keyword whose value
// breaks the draft's meta-schema ("minLength": -1, "required": [1], "enum": {}). Words that are
// no keyword of the draft are ignored, as the draft says.
//
// Semantics: lengths count Unicode scalar values; "integer" takes any number with a zero
// fraction (1.0); numbers compare by value, exactly across integer and float forms (2^53 + 1 is
// not 2^53); "pattern" is an unanchored ECMAScript regular expression, matched on scalar values.
//
// Limits that keep hostile input from exhausting the stack (each answers "invalid", never
// "valid"): a pattern is not matched against a text longer than `pattern_text_limit` scalar
// values, and validation descends at most `evaluation_depth_limit` schema applications. Two
// costs stay with the schema's author, so compile only schemas whose "pattern", "$ref", "allOf"
// and "oneOf" come from people the program trusts: the regular expression engine is only as
// strong as std::regex, and references that fan out at every level take exponential time.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "common/json.h"

namespace common::json_schema {

inline constexpr std::size_t pattern_text_limit = 4096;
inline constexpr std::size_t evaluation_depth_limit = 512;

struct Program;

/// A compiled schema: immutable, cheap to copy, and safe to use from many threads at once.
class Schema {
 public:
  /// True when `data` satisfies the schema.
  bool valid(const json::Value& data) const;

 private:
  friend std::expected<Schema, std::string> compile(const json::Value& schema);
  explicit Schema(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

/// Compiles `schema` (a JSON object or boolean). The refusal is a sentence naming the keyword
/// and where it stands ("#/properties/a").
std::expected<Schema, std::string> compile(const json::Value& schema);

/// Equality as the draft defines it for "const", "enum" and "uniqueItems": numbers by value
/// whatever their form (1 equals 1.0), objects by their sets of members, arrays element by element.
bool equal(const json::Value& a, const json::Value& b);

}  // namespace common::json_schema
