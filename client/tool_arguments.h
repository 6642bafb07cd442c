#pragma once

#include <expected>
#include <string>

#include "common/json.h"

// The argument check every tool server runs before a tool: a small, fixed subset of JSON Schema
// written for our own tool sets. It knows the types "string", "integer", "boolean", "array" and
// "object", the keywords minLength/maxLength, minimum/maximum, minItems/maxItems, items and enum,
// refuses every argument the schema does not declare and reports the first failure as a sentence
// that names no expected type or bound.
namespace client::tool_arguments {

/// Checks `arguments` against a tool's "inputSchema": nothing when acceptable, else the text of
/// the first failure ("Tool arguments must be an object.", "Invalid native tool schema.",
/// "Unexpected tool argument; use only declared fields.", "A required tool argument is
/// missing.", or "Invalid value for tool argument 'NAME'." for the first invalid argument in byte
/// order of the names).
std::expected<void, std::string> validate_arguments(const common::json::Value& schema,
                                                    const common::json::Value& arguments);

/// Whether `value` satisfies one property schema. Lengths count Unicode scalar values; an
/// "integer" is an integral JSON number in the signed 64-bit range (5.0 is not one); "enum"
/// compares kind-strictly (1 is not 1.0, objects compare regardless of member order).
bool valid_value(const common::json::Value& property, const common::json::Value& value);

}  // namespace client::tool_arguments
