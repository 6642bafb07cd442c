/*
 * Turns values of a parsed JSON tree into strings, booleans, numbers and string lists, and words
 * the faults met on the way. A reader checks the value's kind before taking its content, and on a
 * mismatch returns a Fault with a message and a pointer to the offending value. That pointer owns
 * nothing, so the tree must stay alive and in place until locate() has turned the fault into text.
 */
#include "common/json_fields.h"

#include <limits>

namespace common::json_fields {

std::string locate(const Fault& fault, std::string_view text) {
  // An end offset beyond the text means the value was not read from this text, so no line or
  // column is claimed.
  if (text.empty() || !fault.at || !fault.at->has_source() || fault.at->source_end() > text.size()) {
    return fault.message;
  }
  // Like the streaming reader, a fault is placed just after the value it concerns.
  const auto [line, column] = json::line_column(text, fault.at->source_end());
  return fault.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::unexpected<Fault> invalid_type(const json::Value& v, std::string_view expected) {
  return std::unexpected(Fault{"invalid type: " + json::describe(v) + ", expected " + std::string(expected), &v});
}

Result<std::string> read_string(const json::Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.as_string();
}

Result<bool> read_bool(const json::Value& v) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  return v.as_bool();
}

namespace {

// The sign is tested before as_uint(), so a negative number is reported with its own digits: -1
// read as u32 gives "invalid value: integer `-1`, expected u32".
template <typename Unsigned>
Result<Unsigned> read_unsigned(const json::Value& v, std::string_view type_name) {
  if (v.kind() == json::Kind::Int) {
    if (v.as_int() < 0) {
      return std::unexpected(Fault{"invalid value: integer `" + std::to_string(v.as_int()) + "`, expected " +
                                       std::string(type_name),
                                   &v});
    }
  } else if (v.kind() != json::Kind::UInt) {
    return invalid_type(v, type_name);
  }
  const std::uint64_t value = v.as_uint();
  // For u32 the bound is 4294967295, so 4294967296 is refused here instead of being cut to 0 by
  // the cast. For u64 the test cannot be true.
  if (value > std::numeric_limits<Unsigned>::max()) {
    return std::unexpected(
        Fault{"invalid value: integer `" + std::to_string(value) + "`, expected " + std::string(type_name), &v});
  }
  return static_cast<Unsigned>(value);
}

}  // namespace

Result<std::uint64_t> read_u64(const json::Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

Result<std::uint32_t> read_u32(const json::Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }

Result<double> read_f64(const json::Value& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.as_double();
}

Result<std::vector<std::string>> read_strings(const json::Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& element : v.as_array()) {
    auto text = read_string(element);
    // The first bad element ends the read, and its fault points at that element, not at the list.
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

std::string expected_keys(const std::vector<std::string_view>& keys) {
  if (keys.size() == 1) return "`" + std::string(keys[0]) + "`";
  if (keys.size() == 2) return "`" + std::string(keys[0]) + "` or `" + std::string(keys[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(keys[i]) + "`";
  }
  return out;
}

}  // namespace common::json_fields
