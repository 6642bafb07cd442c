/*
 * Turns toml++ nodes into plain C++ values, or into one-line error texts that say what was found,
 * what was expected and where. A reader tests the node's kind first and returns its value on a
 * match; otherwise the node is described, worded by the `json::says` helpers and passed through
 * `fault`, which appends key path and position. Errors travel as `std::expected` values, and the
 * exception toml++ throws for a syntax error is converted to the same form.
 */
#include "common/toml_record.h"


#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace common::toml_record {

namespace {

// A text as the readers quote it inside a description: double quotes, with the quote, the
// backslash and control characters escaped so that the sentence stays on one line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Keeps a whole number recognisable as a float: a value printed as "3" becomes "3.0". Text with a
// point or an exponent stays as it is, and the `n` in the search set does the same for "inf" and
// "nan".
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Under "a", the key "b" gives "a.b"; at the top level it gives just "b", without a leading dot.
Place Place::child(std::string_view key) const {
  if (path.empty()) return Place{std::string(key)};
  return Place{path + "." + std::string(key)};
}

std::string fault(std::string_view text, const Place& place, const toml::source_region& where) {
  std::string out(text);
  if (!place.path.empty()) out += fmt::format(" for key `{}`", place.path);
  if (where.begin.line != 0) out += fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
  return out;
}

std::unexpected<std::string> fail(std::string_view text, const Place& place, const toml::node& node) {
  return std::unexpected(fault(text, place, node.source()));
}

// The pointers refer into `table`, which must outlive the result and keep its entries meanwhile.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  // Sorts by where the keys stand, line first and then column. Being stable, it leaves entries
  // with equal positions in the table's own key order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    // The first `*` follows the pointer and the second unwraps the toml++ value. The pointer
    // cannot be null here because the switch has already matched the type.
    case toml::node_type::string: return "string " + quoted(**node.as_string());
    case toml::node_type::integer: return fmt::format("integer `{}`", **node.as_integer());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(**node.as_floating_point()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", **node.as_boolean());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // Dates, times and date-times share this one word.
    default: return "datetime";
  }
}

std::unexpected<std::string> invalid_type(const toml::node& node, std::string_view expected, const Place& place) {
  return fail(json::says::invalid_type(describe(node), expected), place, node);
}

std::string expected_keys(const std::vector<std::string_view>& keys) { return json::one_of(keys); }

std::unexpected<std::string> unknown_field(const toml::key& key, const std::vector<std::string_view>& keys,
                                           const Place& place) {
  // `place` is the table that holds the key, so the path leaves out the unknown key itself; the
  // position is that of the key, not of its value.
  return std::unexpected(
      fault(json::says::unknown_field(key.str(), keys), place, key.source()));
}

Result<std::string> read_string(const toml::node& node, const Place& place) {
  if (const auto* s = node.as_string()) return std::string(**s);
  return invalid_type(node, "a string", place);
}

Result<bool> read_bool(const toml::node& node, const Place& place) {
  if (const auto* b = node.as_boolean()) return **b;
  return invalid_type(node, "a boolean", place);
}

namespace {

// `type_name` is the expectation in both errors: a wrong kind is an invalid type, an integer out
// of range an invalid value.
template <typename Unsigned>
Result<Unsigned> read_unsigned(const toml::node& node, std::string_view type_name, const Place& place) {
  const auto* i = node.as_integer();
  if (!i) return invalid_type(node, type_name, place);
  const std::int64_t value = **i;
  // The sign is tested first because the cast would turn -1 into the largest 64-bit value, which
  // passes the range test for `std::uint64_t`. For `std::uint32_t`, 4294967295 is accepted and
  // 4294967296 refused.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Unsigned>::max()) {
    return fail(json::says::invalid_value("integer `" + std::to_string(value) + "`", type_name), place, node);
  }
  return static_cast<Unsigned>(value);
}

}  // namespace

Result<std::uint64_t> read_u64(const toml::node& node, const Place& place) {
  return read_unsigned<std::uint64_t>(node, "u64", place);
}

Result<std::uint32_t> read_u32(const toml::node& node, const Place& place) {
  return read_unsigned<std::uint32_t>(node, "u32", place);
}

Result<double> read_f64(const toml::node& node, const Place& place) {
  if (const auto* f = node.as_floating_point()) return **f;
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (const auto* i = node.as_integer()) return static_cast<double>(**i);
  return invalid_type(node, "f64", place);
}

Result<std::vector<std::string>> read_strings(const toml::node& node, const Place& place) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence", place);
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    // The first element that is not a string ends the reading. Its error carries the list's key
    // path without an index, but the line and column of the element itself. An empty array gives
    // an empty list.
    auto text = read_string(element, place);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

Result<toml::table> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    // No key has been entered yet, so the empty place leaves only the description and the
    // position.
    return std::unexpected(fault(error.description(), Place{}, error.source()));
  }
}

}  // namespace common::toml_record
