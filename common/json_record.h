#pragma once

// Typed record reading over parsed JSON trees, with the reader family's error texts:
//   "missing field `x`", "duplicate field `x`", "unknown field `x`, expected ...",
//   "unknown variant `x`, expected ...", "invalid type: <found>, expected <what>",
//   "invalid value: <found>, expected <what>", "invalid length N, expected <what>".
//
// A record declares its fields and reads them in one call:
//
//   Team t;
//   auto ok = json::read_record(value, ctx, {"struct Team", json::Unknown::Refuse}, {
//       json::field("id", t.id),                      // required text
//       json::field("note", t.note),                  // std::optional<...>: may be absent or null
//       json::field("members", t.members, read_member),  // custom reader for the value
//       json::field_or_default("paused", t.paused),   // absent keeps the preset value
//   });
//
// Members are taken in document order (the first bad key or value wins); then the first missing
// required field in declaration order is reported. The array form (the field values in declaration
// order) is accepted in place of the object unless its `RecordSpec` turns it off (`accept_array`).
//
// Positions. A `ReadContext` says where values came from:
// - `ReadContext(text)`: the tree was parsed from `text` (source offsets kept). Every error then
//   carries the line and column where a streaming reader over that text would have stopped: after
//   a wrongly typed scalar, at the bracket of a wrongly typed array or object, at the colon after an
//   unknown or repeated key, after the closing brace for a missing field, and an error without a
//   position coming out of a member gets the place after that member (and after the closing brace
//   when it follows). A longer array form is "trailing characters".
// - `ReadContext()` (or `ctx.buffered()`): values from an already parsed tree (the fields of a
//   tagged record, a tree built in code). Errors carry no position; a longer array form is
//   "invalid length N, expected M elements in sequence".
//
// Tagged records ("type", "action", "kind"...): `read_tag()` finds the tag anywhere among the
// members (or first in the array form) and hands back the other members; their fields are then
// read with a buffered context. `read_tagged_frame()` does the same for a whole frame text in one
// pass, reporting a repeated or bad tag the moment a streaming reader would. A frame's path prefix
// ("meeting.attendees[2]: ...") is in ParseError::path; see ParseError::with_path().
//
// Nothing here throws; errors are values.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"

namespace common::json {

using Status = std::expected<void, ParseError>;

class ReadContext {
 public:
  /// Values from an already parsed tree: errors carry no position.
  ReadContext() = default;
  /// Values parsed from `text` with source offsets kept. Arrays and objects read into records may
  /// nest `max_depth` levels (the outermost value counts as 1); values that are skipped are not
  /// counted. Parse with `unlimited_depth` to skip deep unread members.
  explicit ReadContext(std::string_view text, std::size_t max_depth = 127)
      : text_(text), positions_(true), max_depth_(max_depth) {}

  bool positions() const { return positions_; }
  std::string_view text() const { return text_; }
  /// The same source without positions (for the buffered fields of a tagged record).
  ReadContext buffered() const;

  /// An error found at `v`: after a scalar, at the bracket of an array or object.
  ParseError error_at(const Value& v, std::string message, ErrorKind kind = ErrorKind::Data) const;
  /// "invalid type: <describe(v)>, expected <expecting>" at `v`.
  ParseError invalid_type(const Value& v, std::string_view expecting) const;
  /// "invalid value: <describe(v)>, expected <expecting>" at `v`.
  ParseError invalid_value(const Value& v, std::string_view expecting) const;
  /// An error without a position (positions are added by the enclosing record if any).
  static ParseError plain(std::string message);

  // Used by container readers: entering `container` one level deeper.
  std::expected<ReadContext, ParseError> enter(const Value& container) const;
  // Gives `e` the position a streaming reader would stand at after an error raised at byte
  // `offset` inside a container closed by `close`: past whitespace and past `close` if it follows.
  // Errors that already have a position, and contexts without positions, are left alone.
  void settle(ParseError& e, std::size_t offset, char close) const;
  // Checks that a generic value read whole stays within the nesting limit.
  Status check_depth(const Value& v) const;

 private:
  std::string_view text_;
  bool positions_ = false;
  std::size_t max_depth_ = unlimited_depth;
  std::size_t depth_ = 0;  // containers entered so far
};

// ---------------------------------------------------------------------------------------------
// Value readers. Each takes one value and gives the typed value or the reader's error.

std::expected<std::string, ParseError> read_string(const Value& v, const ReadContext& ctx);
std::expected<bool, ParseError> read_bool(const Value& v, const ReadContext& ctx);
/// A non-negative integer up to `max`: negative or too large is "invalid value", a float or any
/// other kind "invalid type". `expecting` is "u64", "u32", "usize"...
std::expected<std::uint64_t, ParseError> read_unsigned(const Value& v, const ReadContext& ctx,
                                                       std::uint64_t max = UINT64_MAX,
                                                       std::string_view expecting = "u64");
std::expected<std::int64_t, ParseError> read_signed(const Value& v, const ReadContext& ctx,
                                                    std::string_view expecting = "i64");
/// Any number as a double.
std::expected<double, ParseError> read_float(const Value& v, const ReadContext& ctx,
                                             std::string_view expecting = "f64");
/// Any value, kept whole (nesting counted when read from text).
std::expected<Value, ParseError> read_any(const Value& v, const ReadContext& ctx);
/// A string naming one of `names` (a unit enumeration): gives its index. An unknown string is
/// "unknown variant `x`, expected ..."; a non-string is "expected value" in text (as a streaming
/// reader refuses it) and "invalid type: ..., expected string or map" in a parsed tree.
std::expected<std::size_t, ParseError> read_variant(const Value& v, const ReadContext& ctx,
                                                    std::span<const std::string_view> names);
/// An array whose elements are read with `element(const Value&, const ReadContext&)`, which
/// returns std::expected<T, ParseError>.
template <class F>
auto read_list(const Value& v, const ReadContext& ctx, F&& element)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, const Value&, const ReadContext&>::value_type>,
                     ParseError>;

/// The name a unit enumeration value is given by in a parsed tree: a string, or an object whose
/// only member is the name with null or an empty object as its value. None for any other value.
std::optional<std::string_view> unit_variant_name(const Value& v);

/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how messages list the expected names.
std::string one_of(std::span<const std::string_view> names);
std::string one_of(std::initializer_list<std::string_view> names);

/// The default reader of each field type: std::string, bool, std::uint64_t ("u64"),
/// std::uint32_t ("u32"), std::int64_t ("i64"), double ("f64"), Value, std::vector<T>.
template <class T>
struct ValueReader;

// ---------------------------------------------------------------------------------------------
// Records

enum class Unknown { Skip, Refuse };
enum class Presence {
  Required,   // must be given (null only where the value reader takes it)
  Optional,   // object form: absent or null gives no value; array form: must be given (null)
  Defaulted,  // absent (also past the end of the array form) keeps the preset value
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
  std::function<Status(const Value&, const ReadContext&)> read;
};

struct RecordSpec {
  /// What a wrong kind of value is told it should be: "struct Team",
  /// "struct variant OfficeRequest::TeamDetail". The array form's length message adds
  /// " with N elements".
  std::string_view expecting;
  Unknown unknown = Unknown::Refuse;
  bool accept_array = true;
};

/// Reads an object (or the array form) into the declared fields.
Status read_record(const Value& v, const ReadContext& ctx, const RecordSpec& shape,
                   std::span<const Field> fields);
Status read_record(const Value& v, const ReadContext& ctx, const RecordSpec& shape,
                   std::initializer_list<Field> fields);

/// A required field read with the type's default reader; a std::optional<T> target makes it
/// Optional (null or absent gives std::nullopt).
template <class T>
Field field(std::string_view name, T& out);
/// A field read with a custom reader: `reader(const Value&, const ReadContext&)` returns
/// std::expected<T, ParseError> (for a std::optional<T> target the reader gives T).
template <class T, class R>
Field field(std::string_view name, T& out, R reader);
/// Absent keeps the preset value of `out`.
template <class T>
Field field_or_default(std::string_view name, T& out);
template <class T, class R>
Field field_or_default(std::string_view name, T& out, R reader);
/// An enumeration field: the value names one of `names`, stored as `static_cast<E>(index)`.
template <class E>
Field variant_field(std::string_view name, E& out, std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Tagged records

struct TagSpec {
  std::string_view key;                     // "type", "action", "kind"...
  std::span<const std::string_view> names;  // accepted tags, in table order
  std::string_view expecting;               // "internally tagged enum ServerMessage"
  /// Frames only: prefix errors raised inside members with their path ("action: ...").
  bool paths = false;
  /// The tag may also be a non-negative integer giving the row by position; a larger one is
  /// "invalid value: integer `N`, expected variant index 0 <= i < <rows>".
  bool index_tags = false;
};

struct Tagged {
  std::size_t index = 0;    // the tag's row in TagSpec::names
  bool positional = false;  // array form
  /// Object form: every other member, in order, duplicates kept. Array form: the elements after
  /// the tag. Read them with a buffered context.
  Value fields;
  /// Frames only: the offset just after the frame's value (see expect_end).
  std::size_t end = 0;
};

/// Finds the tag of a value read from a tree or from text (see ReadContext).
std::expected<Tagged, ParseError> read_tag(const Value& v, const ReadContext& ctx, const TagSpec& shape);
std::expected<Tagged, ParseError> read_tag(Value&& v, const ReadContext& ctx, const TagSpec& shape);

/// Reads a whole frame text up to its tag: syntax errors, nesting beyond options.max_depth, the
/// wrong kind of frame, a bad, unknown, repeated or missing tag, in the order a streaming reader
/// meets them, with positions (and paths when shape.paths). Text after the value is not examined
/// yet: read the fields, then call expect_end(), so that a field error wins over trailing text.
std::expected<Tagged, ParseError> read_tagged_frame(std::string_view text, const TagSpec& shape,
                                                    const ParseOptions& options = {});

/// "trailing characters" (with position) unless only whitespace follows `end`.
Status expect_end(std::string_view text, std::size_t end);

/// Reads a whole text as one record the way a streaming reader would: parses it (members that
/// the record skips may nest without limit), calls `read(const Value&, const ReadContext&)` with
/// positions and the nesting limit `max_depth` for what it reads, then refuses trailing text
/// (after the record's own errors). `read` returns std::expected<T, ParseError> or Status.
/// (One difference from a streaming reader: a syntax error anywhere in the text is reported even
/// when a record error comes before it.)
template <class F>
auto read_text(std::string_view text, F&& read, std::size_t max_depth = 127)
    -> std::invoke_result_t<F&, const Value&, const ReadContext&>;

// ---------------------------------------------------------------------------------------------
// Writing compact records member by member, after the opening brace and first member:
// each helper appends `,"key":` and the value.

void put_key(std::string& out, std::string_view key);
/// The value escaped by the JSON writer's rules.
void put_text(std::string& out, std::string_view key, std::string_view value);
/// The value, or null when absent.
void put_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value);
/// A name that needs no escaping (an enumeration's word), quoted as it is.
void put_name(std::string& out, std::string_view key, std::string_view name);
void put_number(std::string& out, std::string_view key, std::uint64_t value);
void put_bool(std::string& out, std::string_view key, bool value);
/// In-memory values: a JSON array of the texts in order; the text, or null when absent.
Value string_array(const std::vector<std::string>& texts);
Value optional_string(const std::optional<std::string>& text);

/// A plain decimal integer, without a key.
template <class Integer>
  requires std::is_integral_v<Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// ---------------------------------------------------------------------------------------------
// Implementation of the templates

template <>
struct ValueReader<std::string> {
  static std::expected<std::string, ParseError> read(const Value& v, const ReadContext& c) {
    return read_string(v, c);
  }
};
template <>
struct ValueReader<bool> {
  static std::expected<bool, ParseError> read(const Value& v, const ReadContext& c) {
    return read_bool(v, c);
  }
};
template <>
struct ValueReader<std::uint64_t> {
  static std::expected<std::uint64_t, ParseError> read(const Value& v, const ReadContext& c) {
    return read_unsigned(v, c, UINT64_MAX, "u64");
  }
};
template <>
struct ValueReader<std::uint32_t> {
  static std::expected<std::uint32_t, ParseError> read(const Value& v, const ReadContext& c) {
    auto r = read_unsigned(v, c, UINT32_MAX, "u32");
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<std::uint32_t>(*r);
  }
};
template <>
struct ValueReader<std::int64_t> {
  static std::expected<std::int64_t, ParseError> read(const Value& v, const ReadContext& c) {
    return read_signed(v, c, "i64");
  }
};
template <>
struct ValueReader<double> {
  static std::expected<double, ParseError> read(const Value& v, const ReadContext& c) {
    return read_float(v, c, "f64");
  }
};
template <>
struct ValueReader<Value> {
  static std::expected<Value, ParseError> read(const Value& v, const ReadContext& c) {
    return read_any(v, c);
  }
};
template <class T>
struct ValueReader<std::vector<T>> {
  static std::expected<std::vector<T>, ParseError> read(const Value& v, const ReadContext& c) {
    return read_list(v, c, [](const Value& e, const ReadContext& ec) { return ValueReader<T>::read(e, ec); });
  }
};

namespace detail {

// Wraps a list element error the way a streaming reader would place it.
void settle_element(const ReadContext& ctx, const Value& element, ParseError& e);
// Checks the array kind and the nesting of a list; gives the context for its elements.
std::expected<ReadContext, ParseError> begin_list(const Value& v, const ReadContext& ctx);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};

}  // namespace detail

template <class F>
auto read_list(const Value& v, const ReadContext& ctx, F&& element)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, const Value&, const ReadContext&>::value_type>,
                     ParseError> {
  using T = typename std::invoke_result_t<F&, const Value&, const ReadContext&>::value_type;
  auto inner = detail::begin_list(v, ctx);
  if (!inner) return std::unexpected(std::move(inner.error()));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Value& e : v.as_array()) {
    auto r = element(e, *inner);
    if (!r) {
      detail::settle_element(ctx, e, r.error());
      return std::unexpected(std::move(r.error()));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

template <class F>
auto read_text(std::string_view text, F&& read, std::size_t max_depth)
    -> std::invoke_result_t<F&, const Value&, const ReadContext&> {
  ParseOptions options;
  options.max_depth = unlimited_depth;
  auto parsed = parse_prefix(text, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto result = read(parsed->first, ReadContext(text, max_depth));
  if (!result) return result;
  if (auto end = expect_end(text, parsed->second); !end) return std::unexpected(std::move(end.error()));
  return result;
}

template <class T, class R>
Field field(std::string_view name, T& out, R reader) {
  if constexpr (detail::is_optional<T>::value) {
    return Field{name, Presence::Optional, [&out, reader](const Value& v, const ReadContext& c) -> Status {
                   if (v.is_null()) {
                     out.reset();
                     return {};
                   }
                   auto r = reader(v, c);
                   if (!r) return std::unexpected(std::move(r.error()));
                   out = std::move(*r);
                   return {};
                 }};
  } else {
    return Field{name, Presence::Required, [&out, reader](const Value& v, const ReadContext& c) -> Status {
                   auto r = reader(v, c);
                   if (!r) return std::unexpected(std::move(r.error()));
                   out = std::move(*r);
                   return {};
                 }};
  }
}

template <class T>
Field field(std::string_view name, T& out) {
  if constexpr (detail::is_optional<T>::value) {
    return field(name, out, &ValueReader<typename T::value_type>::read);
  } else {
    return field(name, out, &ValueReader<T>::read);
  }
}

template <class T, class R>
Field field_or_default(std::string_view name, T& out, R reader) {
  Field f = field(name, out, std::move(reader));
  f.presence = Presence::Defaulted;
  return f;
}

template <class T>
Field field_or_default(std::string_view name, T& out) {
  Field f = field(name, out);
  f.presence = Presence::Defaulted;
  return f;
}

template <class E>
Field variant_field(std::string_view name, E& out, std::span<const std::string_view> names) {
  using Enum = typename detail::unwrap_optional<E>::type;
  return field(name, out, [names](const Value& v, const ReadContext& c) -> std::expected<Enum, ParseError> {
    auto r = read_variant(v, c, names);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<Enum>(*r);
  });
}

}  // namespace common::json
