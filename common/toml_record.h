#pragma once

// Reading TOML tables into plain records, for the profile file and its nested tables.
//
// toml++ keeps the keys of a table in a sorted map; the record readers here visit them in the
// order in which they stand in the document (by source position), so that of several faults the
// first one in the text is reported. Faults are worded like the system's JSON record readers
// ("unknown field `x`, expected ...", "invalid type: string \"x\", expected a boolean") and carry
// the dotted path of the table they occur in and the line and column of the offending key or
// value.
//
// This header pulls in toml++: include it only from .cpp files.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "common/json.h"

namespace common::toml_record {

template <typename T>
using Result = std::expected<T, std::string>;

/// Where a reader stands: the dotted key path of the current table ("" at the top level).
struct Place {
  std::string path;

  /// The place of the value under `key` inside this one.
  Place child(std::string_view key) const;
};

/// The finished error text: `text`, the key path when not at the top level, and the position.
std::string fault(std::string_view text, const Place& place, const toml::source_region& where);

/// Shorthand for a fault located at `node`.
std::unexpected<std::string> fail(std::string_view text, const Place& place, const toml::node& node);

/// The entries of a table in document order.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table);

/// How the readers describe a value that they did not expect: `string "x"`, "integer `5`",
/// "floating point `1.5`", "boolean `true`", "sequence", "map", "datetime".
std::string describe(const toml::node& node);

/// "invalid type: {found}, expected {expected}" located at the node.
std::unexpected<std::string> invalid_type(const toml::node& node, std::string_view expected,
                                          const Place& place);

/// The keys of a record in backticks, joined as "one of `a`, `b`, `c`" or "`a` or `b`".
std::string expected_keys(const std::vector<std::string_view>& keys);

/// "unknown field `{key}`, expected {keys}" located at the key.
std::unexpected<std::string> unknown_field(const toml::key& key, const std::vector<std::string_view>& keys,
                                           const Place& place);

/// Scalar and list readers; each checks the TOML kind and, for integers, the range of the type.
Result<std::string> read_string(const toml::node& node, const Place& place);
Result<bool> read_bool(const toml::node& node, const Place& place);
Result<std::uint64_t> read_u64(const toml::node& node, const Place& place);
Result<std::uint32_t> read_u32(const toml::node& node, const Place& place);
/// A float; a TOML integer is taken as its value as a float.
Result<double> read_f64(const toml::node& node, const Place& place);
Result<std::vector<std::string>> read_strings(const toml::node& node, const Place& place);

/// One keyed field of a record: its key, whether the record needs it, and how to read its value
/// into the record.
template <typename Record>
struct Field {
  std::string_view name;
  bool required;
  std::function<Result<void>(Record&, const toml::node&, const Place&)> read;
};

/// A field stored in `member` and read by `reader` (a function of the node and the place that
/// returns a Result of the value); optional members take the value read.
template <typename Record, typename Member, typename Reader>
Field<Record> field(std::string_view name, Member Record::*member, Reader reader, bool required = false) {
  return Field<Record>{name, required,
                       [member, reader](Record& record, const toml::node& node, const Place& place) -> Result<void> {
                         auto value = reader(node, place);
                         if (!value) return std::unexpected(std::move(value.error()));
                         record.*member = std::move(*value);
                         return {};
                       }};
}

/// How a record treats keys it does not name: the JSON records' choice.
using Unknown = json::Unknown;

/// The shape of one record reader.
template <typename Record>
struct RecordShape {
  std::string_view struct_name;          // "Permissions": the expectation reads "struct Permissions"
  std::vector<Field<Record>> fields;     // in field order
  Unknown unknown = Unknown::Refuse;
  std::size_t min_array_length = 0;      // the positional form needs at least this many values
  bool surplus_allowed = true;           // the positional form may hold more values than fields
};

/// Reads a record from a table (keys in document order; the first missing required key in field
/// order is reported after the table) or from an array of its values in field order (values
/// missing at the end keep the record's start value). Any other value is refused with
/// "invalid type: {}, expected struct {name}".
template <typename Record>
Result<Record> read_record(const toml::node& node, const Place& place, const RecordShape<Record>& shape,
                           Record record = Record{});

/// An enum value: its word as a string, or (never written by the system, accepted all the same)
/// a table whose single key names the value and holds an empty table. `words` pairs each word
/// with its value, in the enum's order.
template <typename Enum, typename Words>
Result<Enum> read_variant(const toml::node& node, const Place& place, const Words& words,
                          std::string_view enum_name);

/// Parses a whole document. A syntax fault comes back as toml++'s description with its position.
Result<toml::table> parse_document(std::string_view text);

template <typename Record>
Result<Record> read_record(const toml::node& node, const Place& place, const RecordShape<Record>& shape,
                           Record record) {
  const std::string expectation = "struct " + std::string(shape.struct_name);
  if (const auto* array = node.as_array()) {
    const std::size_t n = array->size();
    const std::size_t fields = shape.fields.size();
    if (n < shape.min_array_length || (!shape.surplus_allowed && n > fields)) {
      return fail(json::says::invalid_length(n, expectation + " with " + std::to_string(fields) + " elements"),
                  place, node);
    }
    for (std::size_t i = 0; i < n && i < fields; ++i) {
      const auto& field = shape.fields[i];
      if (auto ok = field.read(record, (*array)[i], place.child(field.name)); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    return record;
  }
  const auto* table = node.as_table();
  if (!table) return invalid_type(node, expectation, place);
  std::vector<bool> seen(shape.fields.size(), false);
  for (const auto& [key, value] : in_document_order(*table)) {
    std::size_t index = 0;
    while (index < shape.fields.size() && shape.fields[index].name != key->str()) ++index;
    if (index == shape.fields.size()) {
      if (shape.unknown == Unknown::Skip) continue;
      std::vector<std::string_view> names;
      for (const auto& field : shape.fields) names.push_back(field.name);
      return unknown_field(*key, names, place);
    }
    if (seen[index]) {
      return std::unexpected(fault(json::says::duplicate_field(key->str()), place, key->source()));
    }
    seen[index] = true;
    const auto& field = shape.fields[index];
    if (auto ok = field.read(record, *value, place.child(field.name)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && !seen[i]) {
      return fail(json::says::missing_field(shape.fields[i].name), place, node);
    }
  }
  return record;
}

template <typename Enum, typename Words>
Result<Enum> read_variant(const toml::node& node, const Place& place, const Words& words,
                          std::string_view enum_name) {
  auto lookup = [&](std::string_view text, const toml::source_region& where) -> Result<Enum> {
    std::vector<std::string_view> names;
    for (const auto& [word, value] : words) {
      if (word == text) return value;
      names.push_back(word);
    }
    return std::unexpected(fault(json::says::unknown_variant(text, names),
                                 place, where));
  };
  if (const auto* text = node.as_string()) return lookup(**text, node.source());
  if (const auto* table = node.as_table()) {
    if (table->empty()) return fail("wanted exactly 1 element, found 0 elements", place, node);
    if (table->size() > 1) return fail("wanted exactly 1 element, more than 1 element", place, node);
    const auto first = table->begin();  // its element lives inside the iterator
    const auto& [key, value] = *first;
    auto found = lookup(key.str(), key.source());
    if (!found) return found;
    const auto* inner = value.as_table();
    if (!inner || !inner->empty()) return invalid_type(value, "enum " + std::string(enum_name), place);
    return found;
  }
  return fail("wanted string or table", place, node);
}

}  // namespace common::toml_record
