#pragma once

// Reading the role library's and the usage module's JSON records from a parsed tree, with the
// record readers' texts ("missing field `x`", "invalid type: null, expected a string").
//
// A fault is a message and the value it concerns; `locate` turns it into the finished text,
// adding " at line L column C" when the document text is known.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace common::json_fields {

/// A reading fault: the message and the value where it lies (null when it has no place).
struct Fault {
  std::string message;
  const json::Value* at = nullptr;
};

template <typename T>
using Result = std::expected<T, Fault>;

/// The message, with the line and column of the value inside `text` when both are known.
std::string locate(const Fault& fault, std::string_view text);

std::unexpected<Fault> invalid_type(const json::Value& v, std::string_view expected);

Result<std::string> read_string(const json::Value& v);
Result<bool> read_bool(const json::Value& v);
Result<std::uint64_t> read_u64(const json::Value& v);
Result<std::uint32_t> read_u32(const json::Value& v);
/// Any JSON number, as a 64-bit float.
Result<double> read_f64(const json::Value& v);
Result<std::vector<std::string>> read_strings(const json::Value& v);

/// One keyed field of a record.
template <typename Record>
struct Field {
  std::string_view name;
  bool required;
  std::function<Result<void>(Record&, const json::Value&)> read;
};

template <typename Record, typename Member, typename Reader>
Field<Record> field(std::string_view name, Member Record::*member, Reader reader, bool required = true) {
  return Field<Record>{name, required, [member, reader](Record& record, const json::Value& v) -> Result<void> {
                         auto value = reader(v);
                         if (!value) return std::unexpected(std::move(value.error()));
                         record.*member = std::move(*value);
                         return {};
                       }};
}

enum class Unknown { Refuse, Skip };

template <typename Record>
struct RecordShape {
  std::string_view struct_name;
  std::vector<Field<Record>> fields;
  Unknown unknown = Unknown::Refuse;
  bool array_form = true;  // an array of exactly as many values as fields is accepted
};

/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_keys(const std::vector<std::string_view>& keys);

/// Reads an object (members in order; the first absent required field in field order reported
/// at the end) or, when allowed, an array of the field values in field order.
template <typename Record>
Result<Record> read_record(const json::Value& v, const RecordShape<Record>& shape, Record record = Record{}) {
  const std::string expectation = "struct " + std::string(shape.struct_name);
  if (v.is_array() && shape.array_form) {
    const auto& values = v.as_array();
    if (values.size() != shape.fields.size()) {
      return std::unexpected(Fault{"invalid length " + std::to_string(values.size()) + ", expected " + expectation +
                                       " with " + std::to_string(shape.fields.size()) + " elements",
                                   &v});
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto ok = shape.fields[i].read(record, values[i]); !ok) return std::unexpected(std::move(ok.error()));
    }
    return record;
  }
  if (!v.is_object()) return invalid_type(v, expectation);
  std::vector<bool> seen(shape.fields.size(), false);
  for (const auto& [key, value] : v.as_object()) {
    std::size_t index = 0;
    while (index < shape.fields.size() && shape.fields[index].name != key) ++index;
    if (index == shape.fields.size()) {
      if (shape.unknown == Unknown::Skip) continue;
      std::vector<std::string_view> names;
      for (const auto& f : shape.fields) names.push_back(f.name);
      return std::unexpected(Fault{"unknown field `" + key + "`, expected " + expected_keys(names), &value});
    }
    if (seen[index]) return std::unexpected(Fault{"duplicate field `" + key + "`", &value});
    seen[index] = true;
    if (auto ok = shape.fields[index].read(record, value); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && !seen[i]) {
      return std::unexpected(Fault{"missing field `" + std::string(shape.fields[i].name) + "`", &v});
    }
  }
  return record;
}

}  // namespace common::json_fields
