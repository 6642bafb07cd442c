#pragma once

// The project's one JSON module: a value tree that keeps object members in order, a reader from
// text with exact error texts and positions, and the writers.
//
// Two readings of one text. parse() gives the document as written: every object member in order,
// a key given twice included, because the record readers (json_record.h and the hand-written
// ones) refuse a repeated key of theirs and must see it. A free JSON value (a payload, a schema,
// an attribution: any value a record keeps whole) holds one member per key, as a map does: the
// later member of a repeated key replaces the earlier one. Free values are made so by
// keep_one_member_per_key() (ParseOptions::one_member_per_key when parsing one directly, and the
// record engine's `Value` fields and read_any()), and the canonical writer, which hashes rely on,
// writes one member per key of any tree.
//
// Uses: chat frames, host lines, tool frames, stored payloads, office requests and records.
// The parser also finds the tag of a tagged frame as it reads (read_tagged_frame), and the
// sentences of the reader family are built here, for every reader (JSON records, TOML tables).
// Typed records over a parsed tree live in common/json_record.h.
//
// Numbers: the reader gives `UInt` for a non-negative integer that fits in 64 bits, `Int` for a
// negative one down to -9223372036854775808, and `Float` for everything else (a fraction, an
// exponent, "-0", or an integer outside both ranges).
//
// Equality is kind-strict between integers and floats: 1 never equals 1.0. `Int` and `UInt` are
// two storage forms of one integer kind, so Int 1 equals UInt 1 (a reader gives UInt 1 for "1",
// code builds Int 1 from the literal 1; both mean the same JSON integer).
//
// Nothing here throws; deep trees (a million nested arrays) are destroyed, compared and written
// without recursion.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::json {

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

namespace detail {
struct ValueBuilder;  // the reader's way of filling values in place (json.cpp)
}

/// Marks a value that did not come from text (or whose text offset does not fit).
inline constexpr std::uint32_t kNoSource = 0xFFFFFFFFu;

class Value {
 public:
  Value() noexcept : kind_(Kind::Null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  Value(bool b) noexcept : kind_(Kind::Bool) { b_ = b; }
  Value(int i) noexcept : kind_(Kind::Int) { i_ = i; }
  Value(long i) noexcept : kind_(Kind::Int) { i_ = i; }
  Value(long long i) noexcept : kind_(Kind::Int) { i_ = i; }
  Value(unsigned u) noexcept : kind_(Kind::UInt) { u_ = u; }
  Value(unsigned long u) noexcept : kind_(Kind::UInt) { u_ = u; }
  Value(unsigned long long u) noexcept : kind_(Kind::UInt) { u_ = u; }
  Value(double d) noexcept : kind_(Kind::Float) { d_ = d; }
  Value(std::string s) noexcept : kind_(Kind::String) { new (&s_) std::string(std::move(s)); }
  Value(std::string_view s) : kind_(Kind::String) { new (&s_) std::string(s); }
  Value(const char* s) : kind_(Kind::String) { new (&s_) std::string(s); }
  Value(Array a) noexcept : kind_(Kind::Array) { new (&a_) Array(std::move(a)); }
  Value(Object o) noexcept : kind_(Kind::Object) { new (&o_) Object(std::move(o)); }

  /// An empty array or object value.
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(Kind::Null) { move_from(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    if (kind_ >= Kind::Array) return move_assign_container(other);
    // Nothing of `other` can live inside a scalar or a string.
    destroy();
    move_from(other);
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::String) destroy();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  /// Int or UInt.
  bool is_integer() const { return kind_ == Kind::Int || kind_ == Kind::UInt; }
  bool is_float() const { return kind_ == Kind::Float; }
  /// Int, UInt or Float.
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors give the value when the kind fits and a neutral value (false, 0, empty) otherwise.
  // as_int() takes a UInt up to INT64_MAX; as_uint() takes a non-negative Int; as_double() takes
  // any number.
  bool as_bool() const { return kind_ == Kind::Bool && b_; }
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  double as_double() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;
  /// Mutable forms: the value becomes an empty string/array/object first if it is another kind.
  std::string& as_string() { return kind_ == Kind::String ? s_ : become_string(); }
  Array& as_array();
  Array& as_array_mut() { return as_array(); }
  Object& as_object();
  Object& as_object_mut() { return as_object(); }

  /// The first member named `key` of an object, or null when there is none (or not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  /// Appends an element; a non-array value becomes an empty array first.
  void push_back(Value v);
  /// Appends a member (duplicates kept); a non-object value becomes an empty object first.
  void add(std::string key, Value v);

  /// Array length or object member count; 0 for other kinds.
  std::size_t size() const;

  /// Offsets into the text this value was read from: the first byte and the byte after the last;
  /// `kNoSource` for values built in code.
  std::uint32_t source_begin() const { return begin_; }
  std::uint32_t source_end() const { return end_; }
  bool has_source() const { return begin_ != kNoSource; }
  void set_source(std::uint32_t begin, std::uint32_t end) {
    begin_ = begin;
    end_ = end;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueBuilder;
  void destroy() noexcept {
    if (kind_ == Kind::String)
      s_.~basic_string();
    else if (kind_ >= Kind::Array)
      destroy_container();
    kind_ = Kind::Null;
  }
  void destroy_container() noexcept;
  void destroy_flat() noexcept;  // a container's own storage; its elements hold no containers
  std::string& become_string();
  void copy_from(const Value& other);
  Value& move_assign_container(Value& other) noexcept;
  void move_from(Value& other) noexcept {
    kind_ = other.kind_;
    begin_ = other.begin_;
    end_ = other.end_;
    switch (kind_) {
      case Kind::Null: break;
      case Kind::Bool: b_ = other.b_; break;
      case Kind::Int: i_ = other.i_; break;
      case Kind::UInt: u_ = other.u_; break;
      case Kind::Float: d_ = other.d_; break;
      case Kind::String:
        new (&s_) std::string(std::move(other.s_));
        other.s_.~basic_string();
        break;
      case Kind::Array:
        new (&a_) Array(std::move(other.a_));
        other.a_.~Array();
        break;
      case Kind::Object:
        new (&o_) Object(std::move(other.o_));
        other.o_.~Object();
        break;
    }
    other.kind_ = Kind::Null;
  }

  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
  Kind kind_;
  std::uint32_t begin_ = kNoSource;
  std::uint32_t end_ = kNoSource;
};

/// Which family an error belongs to: the text ended inside a value, the text is not JSON (also
/// nesting too deep and trailing characters), or the JSON does not fit the record read from it.
enum class ErrorKind : std::uint8_t { Eof, Syntax, Data };

/// A reading error. `message` is the bare message ("expected value", "missing field `x`");
/// `line` and `column` are 0 when the error has no position (an error found in an already parsed
/// tree); `path` is empty when the error arose outside any member.
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string path;
  ErrorKind kind = ErrorKind::Syntax;

  bool has_position() const { return line != 0; }
  /// "message at line L column C" (or just "message" without a position). The path is not part
  /// of it; see with_path().
  std::string to_string() const;
  /// "path: message at line L column C" when there is a path, else to_string().
  std::string with_path() const;
};

struct ParseOptions {
  /// Arrays and objects nest at most this deep (the outermost counts as 1); the next level is
  /// refused with "recursion limit exceeded". `kUnlimitedDepth` turns the check off.
  std::size_t max_depth = 127;
  /// Keep each value's source offsets (needed for typed reading with positions).
  bool keep_source = true;
  /// Stop after the value instead of refusing anything but whitespace after it.
  bool allow_trailing = false;
  /// Read a free value: keep_one_member_per_key() of what was read. Off, a repeated key stays in
  /// the tree for the record readers to refuse.
  bool one_member_per_key = false;
};
inline constexpr std::size_t kUnlimitedDepth = static_cast<std::size_t>(-1);

/// Reads one JSON value from `text`. Strings must be valid UTF-8 ("invalid unicode code point").
std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

/// Like parse() with allow_trailing: also gives the offset just after the value.
std::expected<std::pair<Value, std::size_t>, ParseError> parse_prefix(
    std::string_view text, const ParseOptions& options = {});

/// Checks `text` as parse() reads it (the same errors at the same places) without building the
/// tree. Gives the offset just after the value (with allow_trailing, text may follow it).
std::expected<std::size_t, ParseError> validate(std::string_view text, const ParseOptions& options = {});

/// A pull reader over a text, meant for one that parse() or validate() accepted: it steps over
/// brackets, commas and colons itself and reads one key or value at a time, so that a large
/// document can be read a part at a time without its whole tree. Values read keep their source
/// offsets into the whole text. On a broken text it fails or reads something, never past the
/// text's end, and every value it reads is checked as parse() checks it, nesting without limit.
class Cursor {
 public:
  explicit Cursor(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}
  std::string_view text() const { return text_; }
  /// The offset of the next byte that is not whitespace (the whitespace is stepped over).
  std::size_t pos();
  /// The byte at pos(), or '\0' at the end of the text.
  char peek();
  /// Steps over the byte at pos() (a bracket, comma or colon).
  void step() { pos_ = pos() + 1; }
  /// Reads the string at pos() (a member's key); false if no valid string stands there.
  bool key(std::string& out);
  /// Reads the value at pos() as a tree, nesting without limit.
  std::expected<Value, ParseError> value();
  /// Steps over the value at pos() without building it; false if no valid value stands there.
  bool skip();

 private:
  std::string_view text_;
  std::size_t pos_;
};

/// Gives every object of `v`, at every depth, one member per key, as a map holds them: the value
/// of the later of two members with one key replaces the earlier one's, in the earlier one's
/// place, and the later member goes. A tree without a repeated key is left exactly as it is.
void keep_one_member_per_key(Value& v);

/// Line and column of a byte offset: lines count from 1, the column counts the bytes of the line
/// before the offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

/// Compact text, members in their stored order.
std::string write_compact(const Value& v);
/// Compact text with object members ordered by key bytes at every depth, one member per key: of
/// members with one key only the later is written, as keep_one_member_per_key() keeps it.
std::string write_canonical(const Value& v);
/// Two-space indented text; "key": value with one blank after the colon; empty containers as []
/// and {}.
std::string write_pretty(const Value& v);

void write_compact(std::string& out, const Value& v);
void write_canonical(std::string& out, const Value& v);

/// Appends `s` as a JSON string: quotation mark and backslash escaped with a backslash,
/// U+0008/09/0A/0C/0D as \b \t \n \f \r, other characters below U+0020 as \u00xx (lowercase hex),
/// everything else (solidus, U+007F, non-ASCII) as its bytes.
void append_string(std::string& out, std::string_view s);
/// Appends a float in its shortest round-trip form: "1.0", "0.1", "1e-7", "1.5e300"; NaN and the
/// infinities as null.
void append_double(std::string& out, double d);
std::string format_double(double d);

/// How reader messages name a value they did not expect: `string "x"`, "integer `5`",
/// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);
/// The same description for a string.
std::string describe_string(std::string_view s);

// ---------------------------------------------------------------------------------------------
// The sentences of the reader family, built in one place.

/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how messages list the expected names.
std::string one_of(std::span<const std::string_view> names);
std::string one_of(std::initializer_list<std::string_view> names);

/// What a record reader (JSON or TOML) does with a key that names none of its fields.
enum class Unknown { Skip, Refuse };

namespace says {
/// "missing field `key`"
std::string missing_field(std::string_view key);
/// "duplicate field `key`"
std::string duplicate_field(std::string_view key);
/// "unknown field `key`, expected <one_of(keys)>", or ", there are no fields" for none.
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
/// "unknown variant `name`, expected <one_of(names)>", or ", there are no variants" for none.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
/// "invalid type: <found>, expected <wanted>"
std::string invalid_type(std::string_view found, std::string_view wanted);
/// "invalid value: <found>, expected <wanted>"
std::string invalid_value(std::string_view found, std::string_view wanted);
/// "invalid length <n>, expected <wanted>"
std::string invalid_length(std::size_t n, std::string_view wanted);
/// "1 element", "3 elements": the count of a positional form.
std::string elements(std::size_t n);
}  // namespace says

// ---------------------------------------------------------------------------------------------
// Tagged frames: a JSON object whose tag member ("type", "action", "kind"...) names its kind, or
// the array form with the tag first.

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
  /// the tag. Read them without positions (they are buffered content).
  Value fields;
  /// Frames only: the offset just after the frame's value (see expect_end).
  std::size_t end = 0;
};

/// Reads a whole frame text up to its tag: syntax errors, nesting beyond options.max_depth, the
/// wrong kind of frame, a bad, unknown, repeated or missing tag, in the order a streaming reader
/// meets them, with positions (and paths when shape.paths). Text after the value is not examined
/// yet: read the fields, then call expect_end(), so that a field error wins over trailing text.
std::expected<Tagged, ParseError> read_tagged_frame(std::string_view text, const TagSpec& shape,
                                                    const ParseOptions& options = {});

/// "trailing characters" (with position) unless only whitespace follows `end`.
std::expected<void, ParseError> expect_end(std::string_view text, std::size_t end);

}  // namespace common::json
