#pragma once

// Typed records over parsed JSON trees. One field table per record drives every form of it:
// reading an object (from text with positions, or from a parsed tree), reading the array form
// (the field values in table order), reading tagged records, writing compact text with each
// field's omission rule, and the compact byte form in table order.
//
// A record is a plain struct and a table:
//
//   struct Team { std::string id; std::optional<std::string> note; bool paused = false; };
//
//   template <>
//   struct common::json::RecordFields<Team> {
//     static constexpr std::string_view expecting = "struct Team";
//     static constexpr Unknown unknown = Unknown::Refuse;  // the default; Skip ignores them
//     static constexpr FieldSpec fields[] = {
//         field<&Team::id>("id"),                               // required
//         field<&Team::note>("note"),                           // optional: absent or null
//         field<&Team::paused>("paused", Presence::Defaulted, Write::WhenTrue),
//     };
//   };
//
//   auto team = json::read_text_as<Team>(text);   // or json::read<Team>(tree)
//   std::string out = json::write(team);          // {"id":"t","note":null}
//   std::string bytes = json::compact(team);      // every field in table order, for hashing
//   json::Value value = json::to_value(team);     // the same as a tree (write_canonical sorts it)
//
// The write rules (`Write`): Always, WhenPresent (optionals), WhenTrue (bools), WhenNonEmpty
// (containers), WhenNotDefault (compared with a default-made record's member).
//
// A field's value is read and written by its codec: `Codec<T>` for the member's type (texts,
// booleans, u32/u64/i64/f64, `Value`, vectors, string maps, records, enumerations with
// `EnumNames<E>`, variants with `Tags<V>`), or the codec named in the table
// (`field<&R::m, MyCodec>(...)`; `Via<reader>` adapts a function returning std::expected).
// For a std::optional member the codec is its value type's; the engine reads null as absent
// (unless the field says `Null::Refuse`) and writes absent as null. Enumerations read their
// string form only; `UnitVariant<E>` also takes the object form {"name": null}.
//
// Reading: members are taken in document order (the first bad key or value wins); then the first
// missing required field in table order is reported. The array form is accepted in place of the
// object unless the table says `accept_array = false`.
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
// Readers take the tree by mutable reference and move texts out of it; the `const Value&` entry
// points copy it first.
//
// Straight from text: records and lists of them also stream (`Codec::stream`). read_text_as()
// and read_from_text() check the whole text first (json::validate, no tree), then read it member
// by member through a json::Cursor, each member's value alone as a tree unless its codec streams
// too, so a large document is never one tree; results and errors are those of the tree readers.
// read_from_text() checks a long text on a second thread while it reads it.
//
// Tagged records ("type", "action", "kind"...): `Tags<V>` names the tag key and the alternatives
// of a variant whose alternatives are records; `find_tag()`/`read_tag()` find the tag anywhere
// among the members (or first in the array form); the alternative's fields are then read without
// positions. json.h's read_tagged_frame() finds the tag of a whole frame text as it is parsed.
//
// Nothing here throws; errors are values.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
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
  /// counted. Parse with `kUnlimitedDepth` to skip deep unread members.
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
  // The same for a container whose opening bracket is at `begin` of the text (or kNoSource).
  std::expected<ReadContext, ParseError> enter_at(std::size_t begin) const;
  // Gives `e` the position a streaming reader would stand at after an error raised at byte
  // `offset` inside a container closed by `close`: past whitespace and past `close` if it follows.
  // Errors that already have a position, and contexts without positions, are left alone.
  void settle(ParseError& e, std::size_t offset, char close) const;
  // Checks that a generic value read whole stays within the nesting limit.
  Status check_depth(const Value& v) const {
    // Most values are scalars: they add no level, and the call costs nothing then.
    if (!positions_ || max_depth_ == kUnlimitedDepth || !(v.is_array() || v.is_object())) return {};
    return check_nesting(v);
  }

 private:
  Status check_nesting(const Value& v) const;
  std::string_view text_;
  bool positions_ = false;
  std::size_t max_depth_ = kUnlimitedDepth;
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
/// Any value, kept whole as a free value: one member per key (keep_one_member_per_key), nesting
/// counted when read from text. The nesting is judged on the value as written.
std::expected<Value, ParseError> read_any(const Value& v, const ReadContext& ctx);
/// A string naming one of `names` (a unit enumeration): gives its index. An unknown string is
/// "unknown variant `x`, expected ..."; a non-string is "expected value" in text (as a streaming
/// reader refuses it) and "invalid type: ..., expected string or map" in a parsed tree.
std::expected<std::size_t, ParseError> read_variant(const Value& v, const ReadContext& ctx,
                                                    std::span<const std::string_view> names);
/// Like read_variant(), and also the object form of a unit variant: one key naming it, with null
/// as its value ({"rest": null}), from text and from a tree. Any other value under the key is
/// "invalid type: ..., expected unit"; an object of another size is refused like a non-string.
std::expected<std::size_t, ParseError> read_unit_variant(const Value& v, const ReadContext& ctx,
                                                         std::span<const std::string_view> names);
/// A JSON object of strings, ordered by key; a key given twice keeps the later value.
std::expected<std::map<std::string, std::string>, ParseError> read_string_map(const Value& v,
                                                                            const ReadContext& ctx);
/// An array whose elements are read with `element(const Value&, const ReadContext&)`, which
/// returns std::expected<T, ParseError>.
template <class F>
auto read_list(const Value& v, const ReadContext& ctx, F&& element)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, const Value&, const ReadContext&>::value_type>,
                     ParseError>;

/// The name a unit enumeration value is given by in a parsed tree: a string, or an object whose
/// only member is the name with null or an empty object as its value. None for any other value.
std::optional<std::string_view> unit_variant_name(const Value& v);

// ---------------------------------------------------------------------------------------------
// Field tables

enum class Presence {
  Required,   // must be given (null only where the codec takes it)
  Optional,   // object form: absent keeps the preset value; array form: must be given
  Defaulted,  // absent (also past the end of the array form) keeps the preset value
};
/// When a writer puts the field out.
enum class Write { Always, WhenPresent, WhenTrue, WhenNonEmpty, WhenNotDefault };
/// What null means for a std::optional member: absent, or a value of the wrong type.
enum class Null { Absent, Refuse };

/// One row of a record's table. Built with field<&Record::member>(...), never by hand.
struct FieldSpec {
  std::string_view key;
  Presence presence = Presence::Required;
  Status (*read)(Value&, const ReadContext&, void* record) = nullptr;
  /// Reads the value straight from text; none if the codec only reads trees (the value is then
  /// read as a tree and handed to `read`).
  Status (*stream)(Cursor&, const ReadContext&, void* record) = nullptr;
  void (*write)(std::string&, const void* record) = nullptr;  // the value alone; none if unwritable
  bool (*written)(const void* record) = nullptr;               // by the write rule; none: always
  bool (*absent)(const void* record) = nullptr;                // optional members: holds no value
  const void* owner = nullptr;                                 // which record type the row is for
  bool reads = false;                                          // `read` is set
  bool writes = false;                                         // `write` is set
};

/// A record's table: specialise with `expecting`, `fields` (an array of FieldSpec in table order)
/// and optionally `unknown` (default Refuse), `accept_array` (default true) and `compact_nulls`
/// (default true: the compact form writes absent optionals as null rather than leaving them out).
template <class Record>
struct RecordFields;

/// The table of a record with no fields (unit alternatives of a tagged record).
inline constexpr std::span<const FieldSpec> no_fields{};

/// How a value of type T is read and written:
///   static Status read(Value&, const ReadContext&, T&);
///   static void write(std::string&, const T&);   (where the type is ever written)
///   static Status stream(Cursor&, const ReadContext&, T&);  (optional: reads the value at the
///       cursor of a checked text with the very result and error `read` gives for its tree)
template <class T, class = void>
struct Codec;

/// The names of an enumeration in the order of its values; specialise with
/// `static constexpr std::string_view names[] = {...}`. Codec<E> then reads a string naming one
/// (read_variant) and writes the name.
template <class E>
struct EnumNames;

/// A tagged variant (or a type derived from one, naming it as `Variant`): specialise with
/// `key`, `names` (in alternative order) and `expecting`; optionally `index_tags`. Every
/// alternative is a record. Codec<V> reads and writes the object form with the tag first.
template <class V>
struct Tags;

/// A codec from a reader function `std::expected<T, ParseError>(const Value&, const ReadContext&)`
/// and, optionally, a writer `void(std::string&, const T&)`.
template <auto Reader, auto Writer = nullptr>
struct Via;

/// The opt-in unit-variant codec for an enumeration with EnumNames: read_unit_variant().
template <class E>
struct UnitVariant;

namespace detail {
template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Record = C;
  using Type = F;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct value_of {
  using type = T;
};
template <class T>
struct value_of<std::optional<T>> {
  using type = T;
};
template <class Record>
inline constexpr char owner_tag = 0;

// Whether == really compiles for T: the standard containers declare == for any element type, so
// their elements are looked at too.
template <class T>
struct comparable : std::bool_constant<std::equality_comparable<T>> {};
template <class T, class A>
struct comparable<std::vector<T, A>> : comparable<T> {};
template <class T>
struct comparable<std::optional<T>> : comparable<T> {};
template <class K, class V, class C, class A>
struct comparable<std::map<K, V, C, A>> : std::bool_constant<comparable<K>::value && comparable<V>::value> {};
template <class... T>
struct comparable<std::variant<T...>> : std::bool_constant<(comparable<T>::value && ...)> {};

template <auto M>
using member_t = typename MemberOf<decltype(M)>::Type;
template <auto M>
using record_t = typename MemberOf<decltype(M)>::Record;
template <auto M>
using held_t = typename value_of<member_t<M>>::type;

template <class C, class T>
concept writable = requires(std::string& out, const T& v) { C::write(out, v); };
template <class C, class T>
concept readable = requires(Value& v, const ReadContext& ctx, T& out) { C::read(v, ctx, out); };
template <class C, class T>
concept streamable = requires(Cursor& c, const ReadContext& ctx, T& out) { C::stream(c, ctx, out); };

template <auto M, class C, bool Nullable>
Status read_member(Value& v, const ReadContext& ctx, void* record) {
  auto& member = static_cast<record_t<M>*>(record)->*M;
  if constexpr (is_optional<member_t<M>>::value) {
    if (Nullable && v.is_null()) {
      member.reset();
      return {};
    }
    held_t<M> value{};
    if (auto st = C::read(v, ctx, value); !st) return st;
    member = std::move(value);
    return {};
  } else {
    return C::read(v, ctx, member);
  }
}

// The syntax error at the cursor of a text a streaming reader cannot go on with.
ParseError broken_text(Cursor& c);

template <auto M, class C, bool Nullable>
Status stream_member(Cursor& c, const ReadContext& ctx, void* record) {
  auto& member = static_cast<record_t<M>*>(record)->*M;
  if constexpr (is_optional<member_t<M>>::value) {
    if (Nullable && c.peek() == 'n') {  // the literal null, or a broken text
      member.reset();
      if (!c.skip()) return std::unexpected(broken_text(c));
      return {};
    }
    held_t<M> value{};
    if (auto st = C::stream(c, ctx, value); !st) return st;
    member = std::move(value);
    return {};
  } else {
    return C::stream(c, ctx, member);
  }
}

template <auto M, class C>
void write_member(std::string& out, const void* record) {
  const auto& member = static_cast<const record_t<M>*>(record)->*M;
  if constexpr (is_optional<member_t<M>>::value) {
    if (member) {
      C::write(out, *member);
    } else {
      out += "null";
    }
  } else {
    C::write(out, member);
  }
}

template <auto M>
bool has_value(const void* record) {
  return (static_cast<const record_t<M>*>(record)->*M).has_value();
}
template <auto M>
bool lacks_value(const void* record) {
  return !(static_cast<const record_t<M>*>(record)->*M).has_value();
}
template <auto M>
bool is_true(const void* record) {
  return static_cast<const record_t<M>*>(record)->*M;
}
template <auto M>
bool non_empty(const void* record) {
  return !(static_cast<const record_t<M>*>(record)->*M).empty();
}
template <auto M>
bool not_default(const void* record) {
  static const record_t<M> fresh{};
  return !(static_cast<const record_t<M>*>(record)->*M == fresh.*M);
}

// The shape of a record's table, with the defaults filled in.
struct Shape {
  std::string_view expecting;
  Unknown unknown = Unknown::Refuse;
  bool accept_array = true;
  bool compact_nulls = true;
  std::span<const FieldSpec> fields;
};

template <class R>
constexpr Shape make_shape() {
  using F = RecordFields<R>;
  Shape s;
  s.expecting = F::expecting;
  if constexpr (requires { F::unknown; }) s.unknown = F::unknown;
  if constexpr (requires { F::accept_array; }) s.accept_array = F::accept_array;
  if constexpr (requires { F::compact_nulls; }) s.compact_nulls = F::compact_nulls;
  s.fields = std::span<const FieldSpec>(std::data(F::fields), std::size(F::fields));
  return s;
}

template <class R>
constexpr bool table_fits() {
  constexpr Shape s = make_shape<R>();
  if (s.fields.size() > 64) return false;
  for (const FieldSpec& f : s.fields)
    if (f.owner != &owner_tag<R>) return false;
  return true;
}

// Whether every row of R's table can be read (written): codecs may serve one direction only.
template <class R>
constexpr bool table_reads() {
  for (const FieldSpec& f : make_shape<R>().fields)
    if (!f.reads) return false;
  return true;
}
template <class R>
constexpr bool table_writes() {
  for (const FieldSpec& f : make_shape<R>().fields)
    if (!f.writes) return false;
  return true;
}

template <class R>
inline constexpr Shape shape_of = [] {
  static_assert(table_fits<R>(), "a record's table holds at most 64 rows, each made for that record");
  return make_shape<R>();
}();

// Where the tag of a tagged record still stands among the fields (nested records keep it).
struct SkipTag {
  std::size_t member = static_cast<std::size_t>(-1);  // object form: the tag's member
  bool first_element = false;                          // array form: the tag is element 0
};

Status read_fields(Value& v, const ReadContext& ctx, const Shape& shape, void* record, SkipTag skip = {});
// read_fields() over the value at the cursor: an object is read member by member from the text
// (each member's value alone as a tree, or streamed by its codec); any other value as a tree.
Status stream_fields(Cursor& c, const ReadContext& ctx, const Shape& shape, void* record);
/// validate(text, options) and then `read`, with validate's error first: a text of a mebibyte
/// or more is checked on a second thread while `read` runs on this one (the reader is sound on
/// any text, and what it made of a text that fails the check is thrown away).
Status checked_read(std::string_view text, const ParseOptions& options, Status (*read)(void*), void* reader);
// `first` is true when nothing was written after the opening brace yet.
void write_fields(std::string& out, const Shape& shape, const void* record, bool first);
void write_compact_fields(std::string& out, const Shape& shape, const void* record);

// Wraps a list element error the way a streaming reader would place it.
void settle_element(const ReadContext& ctx, const Value& element, ParseError& e);
// The same for an element streamed from `begin` of the context's text.
void settle_streamed(const ReadContext& ctx, std::size_t begin, char close, ParseError& e);
// Checks the array kind and the nesting of a list; gives the context for its elements.
std::expected<ReadContext, ParseError> begin_list(const Value& v, const ReadContext& ctx);

template <class T>
concept record = requires { RecordFields<T>::expecting; RecordFields<T>::fields; };
template <class T>
concept named_enum = std::is_enum_v<T> && requires { EnumNames<T>::names; };
template <class T>
concept tagged = requires { Tags<T>::key; Tags<T>::names; };

}  // namespace detail

/// A row of the table of `Member`'s record. The presence defaults to Optional for a std::optional
/// member and Required otherwise; the write rule must fit the member (WhenPresent an optional,
/// WhenTrue a bool, WhenNonEmpty a container, WhenNotDefault anything comparable).
template <auto Member, class C = Codec<detail::held_t<Member>>>
constexpr FieldSpec field(std::string_view key,
                          Presence presence = detail::is_optional<detail::member_t<Member>>::value
                                                  ? Presence::Optional
                                                  : Presence::Required,
                          Write when = Write::Always, Null null = Null::Absent) {
  using M = detail::member_t<Member>;
  FieldSpec f;
  f.key = key;
  f.presence = presence;
  f.owner = &detail::owner_tag<detail::record_t<Member>>;
  if constexpr (detail::readable<C, detail::held_t<Member>>) {
    f.read = null == Null::Absent ? &detail::read_member<Member, C, true> : &detail::read_member<Member, C, false>;
    f.reads = true;
  }
  if constexpr (detail::streamable<C, detail::held_t<Member>>) {
    f.stream =
        null == Null::Absent ? &detail::stream_member<Member, C, true> : &detail::stream_member<Member, C, false>;
  }
  if constexpr (detail::writable<C, detail::held_t<Member>>) {
    f.write = &detail::write_member<Member, C>;
    f.writes = true;
  }
  if constexpr (detail::is_optional<M>::value) f.absent = &detail::lacks_value<Member>;
  switch (when) {
    case Write::Always: break;
    case Write::WhenPresent:
      if constexpr (detail::is_optional<M>::value) {
        f.written = &detail::has_value<Member>;
      } else {
        throw "Write::WhenPresent needs a std::optional member";
      }
      break;
    case Write::WhenTrue:
      if constexpr (std::is_same_v<M, bool>) {
        f.written = &detail::is_true<Member>;
      } else {
        throw "Write::WhenTrue needs a bool member";
      }
      break;
    case Write::WhenNonEmpty:
      if constexpr (requires(const M& m) { m.empty(); }) {
        f.written = &detail::non_empty<Member>;
      } else {
        throw "Write::WhenNonEmpty needs a container member";
      }
      break;
    case Write::WhenNotDefault:
      if constexpr (detail::comparable<M>::value) {
        f.written = &detail::not_default<Member>;
      } else {
        throw "Write::WhenNotDefault needs a comparable member";
      }
      break;
  }
  return f;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing records

/// Reads an object (or the array form) into `out`, over its preset values.
template <class R>
Status read_record(Value& v, const ReadContext& ctx, R& out) {
  static_assert(detail::table_reads<R>(), "every field of the record needs a codec that reads");
  return detail::read_fields(v, ctx, detail::shape_of<R>, &out);
}

/// Reads a record of type R (from a default R).
template <class R>
std::expected<R, ParseError> read(Value&& v, const ReadContext& ctx = {}) {
  R out{};
  if (auto st = Codec<R>::read(v, ctx, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}
template <class R>
std::expected<R, ParseError> read(const Value& v, const ReadContext& ctx = {}) {
  Value copy = v;
  return read<R>(std::move(copy), ctx);
}

/// Reads a whole text as one record the way a streaming reader would: parses it (members that
/// the record skips may nest without limit), calls `read(const Value&, const ReadContext&)` with
/// positions and the nesting limit `max_depth` for what it reads, then refuses trailing text
/// (after the record's own errors). `read` returns std::expected<T, ParseError> or Status.
/// (One difference from a streaming reader: a syntax error anywhere in the text is reported even
/// when a record error comes before it.)
template <class F>
auto read_text(std::string_view text, F&& read, std::size_t max_depth = 127)
    -> std::invoke_result_t<F&, Value&, const ReadContext&>;

/// Reads a value of type R from `text` as read<R>(*parse(text, options), ctx) does, with the same
/// result and the same first error, but when R's codec streams (records and lists of them) without
/// building the whole tree: the text is checked first, then read a part at a time. `ctx` is
/// ReadContext() or ReadContext(text, ...).
template <class R>
std::expected<R, ParseError> read_from_text(std::string_view text, const ReadContext& ctx,
                                            const ParseOptions& options = {}) {
  if constexpr (detail::streamable<Codec<R>, R>) {
    R out{};
    auto read = [&]() -> Status {
      Cursor c(text);
      return Codec<R>::stream(c, ctx, out);
    };
    auto call = [](void* reader) { return (*static_cast<decltype(read)*>(reader))(); };
    if (auto st = detail::checked_read(text, options, call, &read); !st) return std::unexpected(std::move(st.error()));
    return out;
  } else {
    auto parsed = parse(text, options);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return read<R>(std::move(*parsed), ctx);
  }
}

/// read_text() for a type with a codec (a record, a tagged variant...); streamed like
/// read_from_text() where the codec streams.
template <class R>
std::expected<R, ParseError> read_text_as(std::string_view text, std::size_t max_depth = 127) {
  if constexpr (detail::streamable<Codec<R>, R>) {
    ParseOptions options;
    options.max_depth = kUnlimitedDepth;
    options.allow_trailing = true;
    auto end = validate(text, options);
    if (!end) return std::unexpected(std::move(end.error()));
    Cursor c(text);
    R out{};
    if (auto st = Codec<R>::stream(c, ReadContext(text, max_depth), out); !st)
      return std::unexpected(std::move(st.error()));
    if (auto rest = expect_end(text, *end); !rest) return std::unexpected(std::move(rest.error()));
    return out;
  }
  return read_text(
      text,
      [](Value& v, const ReadContext& ctx) -> std::expected<R, ParseError> {
        return read<R>(std::move(v), ctx);
      },
      max_depth);
}

/// Compact text: `{`, the fields that their write rules put out in table order, `}`.
template <class R>
void append_record(std::string& out, const R& record) {
  static_assert(detail::table_writes<R>(), "every field of the record needs a codec that writes");
  out += '{';
  detail::write_fields(out, detail::shape_of<R>, &record, true);
  out += '}';
}
/// The compact text of anything with a writing codec.
template <class T>
std::string write(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

/// The compact byte form of a record, for texts that get hashed: every field in table order, the
/// write rules set aside; an absent optional is null, or left out when the table says
/// `compact_nulls = false`. Nested records are written by their codecs.
template <class R>
void append_compact(std::string& out, const R& record) {
  static_assert(detail::table_writes<R>(), "every field of the record needs a codec that writes");
  detail::write_compact_fields(out, detail::shape_of<R>, &record);
}
template <class R>
std::string compact(const R& record) {
  std::string out;
  append_compact(out, record);
  return out;
}
/// The in-memory value of a record's compact form, or the reader's error when that form does not
/// read back as JSON (a text member that is not valid UTF-8, say). Read back without a nesting
/// limit: a free value built in code (a `Value` member) may nest deeper than any reader would take.
template <class R>
std::expected<Value, ParseError> checked_value(const R& record) {
  ParseOptions options;
  options.max_depth = kUnlimitedDepth;
  options.keep_source = false;
  options.one_member_per_key = true;  // a free value built in code holds one member per key too
  return parse(compact(record), options);
}
/// checked_value(), with an empty object for a record whose form does not read back. Writers that
/// store or hash the value use checked_value() and refuse such a record instead.
template <class R>
Value to_value(const R& record) {
  auto parsed = checked_value(record);
  return parsed ? std::move(*parsed) : Value::object();
}

// ---------------------------------------------------------------------------------------------
// Tagged records

struct TagScan {
  std::size_t index = 0;     // the tag's row in TagSpec::names
  std::size_t position = 0;  // object form: the tag's member; array form: 0
};

/// Finds the tag of a value read from a tree or from text (see ReadContext); checks the nesting
/// of the other members.
std::expected<TagScan, ParseError> find_tag(const Value& v, const ReadContext& ctx, const TagSpec& shape);
/// find_tag(), handing back the other members.
std::expected<Tagged, ParseError> read_tag(const Value& v, const ReadContext& ctx, const TagSpec& shape);
std::expected<Tagged, ParseError> read_tag(Value&& v, const ReadContext& ctx, const TagSpec& shape);

/// The TagSpec of a variant's Tags.
template <class V>
constexpr TagSpec tags_of() {
  TagSpec s{Tags<V>::key, Tags<V>::names, Tags<V>::expecting};
  if constexpr (requires { Tags<V>::index_tags; }) s.index_tags = Tags<V>::index_tags;
  return s;
}

namespace detail {
template <class V>
struct variant_of {
  using type = V;
};
template <class V>
  requires requires { typename Tags<V>::Variant; }
struct variant_of<V> {
  using type = typename Tags<V>::Variant;
};
template <class V>
using variant_t = typename variant_of<V>::type;

template <class V, std::size_t... I>
Status read_alternative(std::size_t index, Value& fields, const ReadContext& ctx, V& out, SkipTag skip,
                        std::index_sequence<I...>) {
  Status st;
  ((index == I ? (void)(st = [&]() -> Status {
     std::variant_alternative_t<I, variant_t<V>> alternative{};
     static_assert(table_reads<decltype(alternative)>(), "every field of the record needs a codec that reads");
     Status s = read_fields(fields, ctx, shape_of<decltype(alternative)>, &alternative, skip);
     if (s) out = std::move(alternative);
     return s;
   }())
               : (void)0),
   ...);
  return st;
}
}  // namespace detail

/// Reads the fields of alternative `index` of V from the members kept beside its tag (or from a
/// value that still holds the tag at `skip`), without positions of their own.
template <class V>
Status read_alternative(std::size_t index, Value& fields, const ReadContext& ctx, V& out,
                        detail::SkipTag skip = {}) {
  using Base = detail::variant_t<V>;
  return detail::read_alternative(index, fields, ctx, out, skip,
                                  std::make_index_sequence<std::variant_size_v<Base>>{});
}

/// Reads a tagged record: the tag with the context's positions, then the alternative's fields
/// as buffered content (errors there take the enclosing record's position).
template <class V>
Status read_tagged(Value& v, const ReadContext& ctx, V& out) {
  static constexpr TagSpec shape = tags_of<V>();
  auto scan = find_tag(v, ctx, shape);
  if (!scan) return std::unexpected(std::move(scan.error()));
  detail::SkipTag skip;
  if (v.is_object()) {
    skip.member = scan->position;
  } else {
    skip.first_element = true;
  }
  return read_alternative(scan->index, v, ctx.buffered(), out, skip);
}

/// `{"<key>":"<tag>"`, the alternative's fields by their write rules, `}`.
template <class V>
void append_tagged(std::string& out, const V& value) {
  const detail::variant_t<V>& base = value;
  out += "{\"";
  out += Tags<V>::key;
  out += "\":\"";
  out += Tags<V>::names[base.index()];
  out += '"';
  std::visit(
      [&](const auto& alternative) {
        static_assert(detail::table_writes<std::decay_t<decltype(alternative)>>(),
                      "every field of the record needs a codec that writes");
        detail::write_fields(out, detail::shape_of<std::decay_t<decltype(alternative)>>, &alternative, false);
      },
      base);
  out += '}';
}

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
// Codecs of the common types

template <>
struct Codec<std::string> {
  static Status read(Value& v, const ReadContext& ctx, std::string& out) {
    if (!v.is_string()) return std::unexpected(ctx.invalid_type(v, "a string"));
    out = std::move(v.as_string());
    return {};
  }
  static void write(std::string& out, const std::string& s) { append_string(out, s); }
};
template <>
struct Codec<bool> {
  static Status read(Value& v, const ReadContext& ctx, bool& out) {
    if (!v.is_bool()) return std::unexpected(ctx.invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
  }
  static void write(std::string& out, bool b) { out += b ? "true" : "false"; }
};
template <>
struct Codec<std::uint64_t> {
  static Status read(Value& v, const ReadContext& ctx, std::uint64_t& out) {
    auto r = read_unsigned(v, ctx, UINT64_MAX, "u64");
    if (!r) return std::unexpected(std::move(r.error()));
    out = *r;
    return {};
  }
  static void write(std::string& out, std::uint64_t n) { append_integer(out, n); }
};
template <>
struct Codec<std::uint32_t> {
  static Status read(Value& v, const ReadContext& ctx, std::uint32_t& out) {
    auto r = read_unsigned(v, ctx, UINT32_MAX, "u32");
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<std::uint32_t>(*r);
    return {};
  }
  static void write(std::string& out, std::uint32_t n) { append_integer(out, n); }
};
template <>
struct Codec<std::int64_t> {
  static Status read(Value& v, const ReadContext& ctx, std::int64_t& out) {
    auto r = read_signed(v, ctx, "i64");
    if (!r) return std::unexpected(std::move(r.error()));
    out = *r;
    return {};
  }
  static void write(std::string& out, std::int64_t n) { append_integer(out, n); }
};
template <>
struct Codec<double> {
  static Status read(Value& v, const ReadContext& ctx, double& out) {
    auto r = read_float(v, ctx, "f64");
    if (!r) return std::unexpected(std::move(r.error()));
    out = *r;
    return {};
  }
  static void write(std::string& out, double d) { append_double(out, d); }
};
/// A free value (a payload, a schema): read as read_any() reads it, one member per key.
template <>
struct Codec<Value> {
  static Status read(Value& v, const ReadContext& ctx, Value& out) {
    if (auto st = ctx.check_depth(v); !st) return st;
    keep_one_member_per_key(v);
    out = std::move(v);
    return {};
  }
  static void write(std::string& out, const Value& v) { write_compact(out, v); }
};
template <>
struct Codec<std::map<std::string, std::string>> {
  static Status read(Value& v, const ReadContext& ctx, std::map<std::string, std::string>& out) {
    auto r = read_string_map(v, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  static void write(std::string& out, const std::map<std::string, std::string>& map);
};

/// A list of values with the element type's codec, or with codec C.
template <class T, class C = Codec<T>>
struct ListOf {
  static Status read(Value& v, const ReadContext& ctx, std::vector<T>& out) {
    auto inner = detail::begin_list(v, ctx);
    if (!inner) return std::unexpected(std::move(inner.error()));
    out.clear();
    out.reserve(v.size());
    for (Value& e : v.as_array()) {
      if (auto st = C::read(e, *inner, out.emplace_back()); !st) {
        detail::settle_element(ctx, e, st.error());
        return st;
      }
    }
    return {};
  }
  static Status stream(Cursor& c, const ReadContext& ctx, std::vector<T>& out)
    requires detail::streamable<C, T>
  {
    if (c.peek() != '[') {
      auto v = c.value();
      if (!v) return std::unexpected(std::move(v.error()));
      return read(*v, ctx, out);
    }
    auto inner = ctx.enter_at(c.pos());
    if (!inner) return std::unexpected(std::move(inner.error()));
    c.step();
    out.clear();
    for (bool first = true;; first = false) {
      char next = c.peek();
      if (next == ']') {
        c.step();
        // Sized as the tree reader sizes it, to the count of elements.
        if (out.capacity() > out.size()) out.shrink_to_fit();
        return {};
      }
      if (!first) {
        if (next != ',') return std::unexpected(detail::broken_text(c));
        c.step();
      }
      const std::size_t begin = c.pos();
      if (auto st = C::stream(c, *inner, out.emplace_back()); !st) {
        detail::settle_streamed(ctx, begin, ']', st.error());
        return st;
      }
    }
  }
  static void write(std::string& out, const std::vector<T>& list)
    requires detail::writable<C, T>
  {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      C::write(out, list[i]);
    }
    out += ']';
  }
};
template <class T>
struct Codec<std::vector<T>> : ListOf<T> {};

template <class R>
struct Codec<R, std::enable_if_t<detail::record<R> && !detail::tagged<R>>> {
  static Status read(Value& v, const ReadContext& ctx, R& out)
    requires(detail::table_reads<R>())
  {
    return read_record(v, ctx, out);
  }
  static Status stream(Cursor& c, const ReadContext& ctx, R& out)
    requires(detail::table_reads<R>())
  {
    return detail::stream_fields(c, ctx, detail::shape_of<R>, &out);
  }
  static void write(std::string& out, const R& record)
    requires(detail::table_writes<R>())
  {
    append_record(out, record);
  }
};

template <class E>
struct Codec<E, std::enable_if_t<detail::named_enum<E>>> {
  static Status read(Value& v, const ReadContext& ctx, E& out) {
    auto r = read_variant(v, ctx, EnumNames<E>::names);
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<E>(*r);
    return {};
  }
  static void write(std::string& out, E e) {
    // Enumeration names are plain words that need no escaping.
    out += '"';
    out += EnumNames<E>::names[static_cast<std::size_t>(e)];
    out += '"';
  }
};

template <class E>
struct UnitVariant {
  static Status read(Value& v, const ReadContext& ctx, E& out) {
    auto r = read_unit_variant(v, ctx, EnumNames<E>::names);
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<E>(*r);
    return {};
  }
  static void write(std::string& out, E e) { Codec<E>::write(out, e); }
};

template <class V>
struct Codec<V, std::enable_if_t<detail::tagged<V>>> {
  static Status read(Value& v, const ReadContext& ctx, V& out) { return read_tagged(v, ctx, out); }
  static void write(std::string& out, const V& value) { append_tagged(out, value); }
};

template <auto Reader, auto Writer>
struct Via {
  using T = typename std::invoke_result_t<decltype(Reader), const Value&, const ReadContext&>::value_type;
  static Status read(Value& v, const ReadContext& ctx, T& out) {
    auto r = Reader(v, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  static void write(std::string& out, const T& value)
    requires(!std::is_null_pointer_v<decltype(Writer)>)
  {
    Writer(out, value);
  }
};

// ---------------------------------------------------------------------------------------------
// Implementation of the templates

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
    -> std::invoke_result_t<F&, Value&, const ReadContext&> {
  ParseOptions options;
  options.max_depth = kUnlimitedDepth;
  auto parsed = parse_prefix(text, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto result = read(parsed->first, ReadContext(text, max_depth));
  if (!result) return result;
  if (auto end = expect_end(text, parsed->second); !end) return std::unexpected(std::move(end.error()));
  return result;
}

}  // namespace common::json
