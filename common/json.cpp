#include "common/json.h"

#include <memory>
#include <optional>
#include <tuple>


#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace common::json {

namespace detail {

// Fills a value that holds no string or container (a fresh null, as the reader's slots are) in
// place, without a temporary value moved over it.
struct ValueBuilder {
  static void clear(Value& v) {
    if (v.kind_ >= Kind::String) v.destroy();
  }
  static void null(Value& v) {
    clear(v);
    v.kind_ = Kind::Null;
  }
  static void boolean(Value& v, bool b) {
    clear(v);
    v.b_ = b;
    v.kind_ = Kind::Bool;
  }
  static void integer(Value& v, std::int64_t i) {
    clear(v);
    v.i_ = i;
    v.kind_ = Kind::Int;
  }
  static void unsigned_integer(Value& v, std::uint64_t u) {
    clear(v);
    v.u_ = u;
    v.kind_ = Kind::UInt;
  }
  static void real(Value& v, double d) {
    clear(v);
    v.d_ = d;
    v.kind_ = Kind::Float;
  }
  static void string(Value& v, std::string_view text) {
    if (v.kind_ >= Kind::String) v.destroy();
    new (&v.s_) std::string(text);
    v.kind_ = Kind::String;
  }
  static void array(Value& v, Array&& a) {
    if (v.kind_ >= Kind::String) v.destroy();
    new (&v.a_) Array(std::move(a));
    v.kind_ = Kind::Array;
  }
  static void object(Value& v, Object&& o) {
    if (v.kind_ >= Kind::String) v.destroy();
    new (&v.o_) Object(std::move(o));
    v.kind_ = Kind::Object;
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Value

namespace {

const std::string& empty_string() {
  static const std::string s;
  return s;
}
const Array& empty_array() {
  static const Array a;
  return a;
}
const Object& empty_object() {
  static const Object o;
  return o;
}

bool is_container(const Value& v) { return v.kind() == Kind::Array || v.kind() == Kind::Object; }

}  // namespace

Value::Value(const Value& other) : kind_(Kind::Null) { copy_from(other); }


Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    destroy();
    move_from(copy);
  }
  return *this;
}

Value& Value::move_assign_container(Value& other) noexcept {
  // `other` may live inside this value's tree; detach it before tearing this one down.
  Value taken;
  taken.move_from(other);
  destroy();
  move_from(taken);
  return *this;
}

namespace {

bool has_nested(const Array& a) { return std::any_of(a.begin(), a.end(), is_container); }
bool has_nested(const Object& o) {
  return std::any_of(o.begin(), o.end(), [](const Member& m) { return is_container(m.second); });
}

}  // namespace

void Value::destroy_flat() noexcept {
  if (kind_ == Kind::Array)
    a_.~Array();
  else
    o_.~Object();
  kind_ = Kind::Null;
}

void Value::destroy_container() noexcept {
  const bool nested = kind_ == Kind::Array ? has_nested(a_) : has_nested(o_);
  if (nested) {
    // Tear nested containers down from a work list so that depth never reaches the stack. A child
    // holding no containers itself (the common record) is torn down in place at once.
    std::vector<Value> pending;
    auto take = [&pending](Value& child) {
      if (!is_container(child)) return;
      if (child.kind_ == Kind::Array ? has_nested(child.a_) : has_nested(child.o_))
        pending.push_back(std::move(child));
      else
        child.destroy_flat();
    };
    auto take_children = [&take](Value& v) {
      if (v.kind_ == Kind::Array) {
        for (Value& e : v.a_) take(e);
      } else {
        for (Member& m : v.o_) take(m.second);
      }
    };
    take_children(*this);
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
      take_children(v);
      // `v` now holds no nested containers; its own destruction is shallow.
      v.destroy_flat();
    }
  }
  destroy_flat();
}

void Value::copy_from(const Value& other) {
  // Iterative deep copy: each work item is a source container and the destination to fill.
  struct Item {
    const Value* src;
    Value* dst;
  };
  auto shallow = [](const Value& src, Value& dst) {
    dst.begin_ = src.begin_;
    dst.end_ = src.end_;
    switch (src.kind_) {
      case Kind::Null: dst.kind_ = Kind::Null; break;
      case Kind::Bool: dst.kind_ = Kind::Bool; dst.b_ = src.b_; break;
      case Kind::Int: dst.kind_ = Kind::Int; dst.i_ = src.i_; break;
      case Kind::UInt: dst.kind_ = Kind::UInt; dst.u_ = src.u_; break;
      case Kind::Float: dst.kind_ = Kind::Float; dst.d_ = src.d_; break;
      case Kind::String:
        new (&dst.s_) std::string(src.s_);
        dst.kind_ = Kind::String;
        break;
      case Kind::Array:
        new (&dst.a_) Array(src.a_.size());
        dst.kind_ = Kind::Array;
        break;
      case Kind::Object:
        new (&dst.o_) Object();
        dst.kind_ = Kind::Object;
        dst.o_.reserve(src.o_.size());
        for (const Member& m : src.o_) dst.o_.emplace_back(m.first, Value());
        break;
    }
  };
  shallow(other, *this);
  if (!is_container(other)) return;
  std::vector<Item> work{{&other, this}};
  while (!work.empty()) {
    Item item = work.back();
    work.pop_back();
    if (item.src->kind_ == Kind::Array) {
      for (std::size_t i = 0; i < item.src->a_.size(); ++i) {
        shallow(item.src->a_[i], item.dst->a_[i]);
        if (is_container(item.src->a_[i])) work.push_back({&item.src->a_[i], &item.dst->a_[i]});
      }
    } else {
      for (std::size_t i = 0; i < item.src->o_.size(); ++i) {
        shallow(item.src->o_[i].second, item.dst->o_[i].second);
        if (is_container(item.src->o_[i].second))
          work.push_back({&item.src->o_[i].second, &item.dst->o_[i].second});
      }
    }
  }
}

std::int64_t Value::as_int() const {
  if (kind_ == Kind::Int) return i_;
  if (kind_ == Kind::UInt && u_ <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(u_);
  return 0;
}

std::uint64_t Value::as_uint() const {
  if (kind_ == Kind::UInt) return u_;
  if (kind_ == Kind::Int && i_ >= 0) return static_cast<std::uint64_t>(i_);
  return 0;
}

double Value::as_double() const {
  switch (kind_) {
    case Kind::Float: return d_;
    case Kind::Int: return static_cast<double>(i_);
    case Kind::UInt: return static_cast<double>(u_);
    default: return 0.0;
  }
}

const std::string& Value::as_string() const { return kind_ == Kind::String ? s_ : empty_string(); }
const Array& Value::as_array() const { return kind_ == Kind::Array ? a_ : empty_array(); }
const Object& Value::as_object() const { return kind_ == Kind::Object ? o_ : empty_object(); }

std::string& Value::become_string() {
  if (kind_ < Kind::String) {
    // Nothing to tear down: start an empty string in place.
    new (&s_) std::string();
    kind_ = Kind::String;
  } else {
    *this = Value(std::string());
  }
  return s_;
}
Array& Value::as_array() {
  if (kind_ != Kind::Array) *this = Value(Array{});
  return a_;
}
Object& Value::as_object() {
  if (kind_ != Kind::Object) *this = Value(Object{});
  return o_;
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : o_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

void Value::push_back(Value v) { as_array().push_back(std::move(v)); }

void Value::add(std::string key, Value v) { as_object().emplace_back(std::move(key), std::move(v)); }

std::size_t Value::size() const {
  if (kind_ == Kind::Array) return a_.size();
  if (kind_ == Kind::Object) return o_.size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->is_integer() && y->is_integer()) {
      bool xneg = x->kind_ == Kind::Int && x->i_ < 0;
      bool yneg = y->kind_ == Kind::Int && y->i_ < 0;
      if (xneg != yneg) return false;
      if (xneg ? x->i_ != y->i_ : x->as_uint() != y->as_uint()) return false;
      continue;
    }
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Kind::Null: break;
      case Kind::Bool:
        if (x->b_ != y->b_) return false;
        break;
      case Kind::Float:
        if (!(x->d_ == y->d_)) return false;
        break;
      case Kind::String:
        if (x->s_ != y->s_) return false;
        break;
      case Kind::Array:
        if (x->a_.size() != y->a_.size()) return false;
        for (std::size_t i = 0; i < x->a_.size(); ++i) work.push_back({&x->a_[i], &y->a_[i]});
        break;
      case Kind::Object:
        if (x->o_.size() != y->o_.size()) return false;
        for (std::size_t i = 0; i < x->o_.size(); ++i) {
          if (x->o_[i].first != y->o_[i].first) return false;
          work.push_back({&x->o_[i].second, &y->o_[i].second});
        }
        break;
      default: break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string ParseError::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ParseError::with_path() const {
  if (path.empty()) return to_string();
  return path + ": " + to_string();
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* p = text.data();
  const char* end = p + offset;
  while (true) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - text.data());
  }
  return {line, offset - line_start};
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Out>
void push_utf8(Out& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII sixteen, then eight bytes at a time.
#if defined(__SSE2__)
    while (i + 16 <= n &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) == 0)
      i += 16;
#endif
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

#if defined(__x86_64__)
// Long strings (message bodies, images) are scanned 32 bytes at a time where the processor can.
const bool kWideScan = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Index of the first quotation mark, backslash or control character at or after `i`, or the
// first index with fewer than 32 bytes left; `high` is set if a byte at or above 0x80 was passed.
__attribute__((target("avx2"), noinline)) std::size_t scan_string_wide(const unsigned char* s, std::size_t i,
                                                                     std::size_t n, bool& high) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i below_space = _mm256_set1_epi8(0x1F);
  __m256i seen = _mm256_setzero_si256();
  while (i + 32 <= n) {
    const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    seen = _mm256_or_si256(seen, chunk);
    const __m256i is_ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(chunk, below_space), chunk);
    const __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(chunk, quote), _mm256_cmpeq_epi8(chunk, backslash)), is_ctrl);
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask != 0) {
      i += static_cast<std::size_t>(__builtin_ctz(mask));
      break;
    }
    i += 32;
  }
  high = _mm256_movemask_epi8(seen) != 0;
  return i;
}
#endif

// Index of the first quotation mark, backslash or control character at or after `i`. Unless
// already set, sets `high` to `i` if a byte at or above 0x80 may have been passed (so that only
// such strings need a UTF-8 check, and only from there).
__attribute__((always_inline)) inline std::size_t scan_string(const unsigned char* s, std::size_t i,
                                                              std::size_t n, std::size_t& high) {
  const std::size_t from = i;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i seen = _mm_setzero_si128();  // every byte passed, or-ed: bit 7 tells of non-ASCII
  while (i + 16 <= n) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    seen = _mm_or_si128(seen, chunk);
    __m128i is_quote = _mm_cmpeq_epi8(chunk, quote);
    __m128i is_bs = _mm_cmpeq_epi8(chunk, backslash);
    // Unsigned "below 0x20" through a signed compare of both sides shifted by 0x80.
    __m128i is_ctrl = _mm_cmplt_epi8(_mm_xor_si128(chunk, flip), _mm_xor_si128(space, flip));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(is_quote, is_bs), is_ctrl));
    if (mask != 0) {
      if (high == kNone && _mm_movemask_epi8(seen) != 0) high = from;
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    i += 16;
#if defined(__x86_64__)
    // Past the first 64 bytes without an end: a long string (shorter pieces lose more to the
    // call than they gain). The wide scan stops at the end (found again by the next chunk) or
    // near the end of the text.
    if (i - from == 64 && kWideScan && i + 32 <= n) {
      bool wide_high = false;
      i = scan_string_wide(s, i, n, wide_high);
      if (wide_high) seen = _mm_or_si128(seen, flip);
    }
#endif
  }
  if (high == kNone && _mm_movemask_epi8(seen) != 0) high = from;
#endif
  unsigned tail = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\' || c < 0x20) break;
    tail |= c;
    ++i;
  }
  if (high == kNone && (tail & 0x80)) high = from;
  return i;
}

std::size_t scan_string(const unsigned char* s, std::size_t i, std::size_t n) {
  std::size_t high = kNone;
  return scan_string(s, i, n, high);
}

// The decoded text of a string with escapes: a reused buffer written without the bounds
// bookkeeping of std::string on every byte.
class Scratch {
 public:
  void clear() { size_ = 0; }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  void append(const unsigned char* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), p, n);
    size_ += n;
  }
  __attribute__((always_inline)) void push_back(char c) {
    *room(1) = c;
    ++size_;
  }

 private:
  char* room(std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    return data_.get() + size_;
  }
  void grow(std::size_t need) {
    const std::size_t capacity = std::max({need, 2 * capacity_, std::size_t{256}});
    auto bigger = std::make_unique<char[]>(capacity);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

enum Code {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacter,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

const char* error_text(int code) {
  switch (code) {
    case EofList: return "EOF while parsing a list";
    case EofObject: return "EOF while parsing an object";
    case EofString: return "EOF while parsing a string";
    case EofValue: return "EOF while parsing a value";
    case ExpectedColon: return "expected `:`";
    case ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ExpectedSomeIdent: return "expected ident";
    case ExpectedSomeValue: return "expected value";
    case InvalidEscape: return "invalid escape";
    case InvalidNumber: return "invalid number";
    case NumberOutOfRange: return "number out of range";
    case InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case KeyMustBeAString: return "key must be a string";
    case LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case TrailingComma: return "trailing comma";
    case TrailingCharacters: return "trailing characters";
    case UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

struct Failure {
  int code;
  std::size_t offset;  // the error's position is line_column(text, offset)
};

// Reads one value without recursion. Containers under construction live on `frames_`, each
// building its own element vector; a container reserves the size of its previous sibling of the
// same kind, so that arrays of like records are built without regrowth.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        max_depth_(options.max_depth),
        keep_source_(options.keep_source && text.size() < kNoSource) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Checks the text without building a tree: each container keeps only the member or element
  // being read (for the error path), and no text is copied out.
  void discard() { discard_ = true; }
  // Starts reading at `offset` of the text instead of its first byte.
  void start_at(std::size_t offset) { pos_ = std::min(offset, n_); }

  // Parses the value starting at (after whitespace) `pos_`. On failure sets `failure_`.
  bool parse_value(Value& out);
  // Reads the string whose quotation mark is at `pos_` (see parse_string).
  bool parse_key(std::string_view& out) {
    if (at_end() || s_[pos_] != '"') return fail_peek(at_end() ? EofValue : KeyMustBeAString);
    return parse_string(out);
  }
  std::size_t pos() const { return pos_; }
  const Failure& failure() const { return failure_; }
  std::string failure_path() const;

  __attribute__((always_inline)) void skip_ws() {
    // Compact text has nothing to skip: one test decides.
    if (pos_ < n_ && s_[pos_] > ' ') return;
    while (pos_ < n_ && is_ws(s_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= n_; }

  bool fail(int code, std::size_t offset) {
    failure_ = {code, std::min(offset, n_)};
    return false;
  }
  // The reader's "peek" position: the byte it looked at counts as read.
  bool fail_peek(int code) { return fail(code, pos_ + 1); }
  bool fail_here(int code) { return fail(code, pos_); }

 private:
  struct Frame {
    bool object;
    std::uint32_t begin;
    std::size_t index = 0;  // the element (array) being read
    Array elements;         // array: the elements so far, the last one pending
    Object members;         // object: the members so far, the last one pending
    std::size_t array_hint = 0;   // size of the last array closed inside this container
    std::size_t object_hint = 0;  // size of the last object closed inside this container
  };

  bool parse_scalar(Value& out);
  // The string's text: a view into the input when it has no escapes, else into scratch_ (valid
  // until the next string is read).
  bool parse_string(std::string_view& out);
  bool parse_number(Value& out);
  bool parse_literal(const char* rest, std::size_t len);
  bool read_key();
  void close_frame();
  // Where the value being read goes: the innermost container's pending element or member, or
  // the result itself.
  Value& slot() {
    if (frames_.empty()) return *result_;
    return frames_.back().object ? frames_.back().members.back().second : frames_.back().elements.back();
  }
  void set_source(Value& v, std::size_t begin) {
    if (keep_source_) v.set_source(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(pos_));
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  bool keep_source_;
  Failure failure_{EofValue, 0};
  std::vector<Frame> frames_;
  Value* result_ = nullptr;
  Scratch scratch_;  // decoded text of a string with escapes
  bool in_member_ = false;  // the innermost frame is reading one of its elements' values
  bool discard_ = false;

 public:
  // Frame reading: watch the root object's tag member (or the root array's first element).
  const TagSpec* tag_ = nullptr;
  bool tag_seen_ = false;
  std::size_t tag_row_ = 0;
  std::optional<ParseError> custom_;  // a record error met during the scan

 private:
  bool tag_value_ = false;  // the root member now being read is the tag
  bool fail_custom(std::string message, std::size_t offset, bool with_path);
  bool check_tag(const Value& v);
  std::string_view text() const { return {reinterpret_cast<const char*>(s_), n_}; }
};


std::string Parser::failure_path() const {
  std::string path;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    // Outer frames are always inside one of their elements; the innermost one only while it was
    // reading an element's value (not its keys, commas or brackets).
    if (i + 1 == frames_.size() && !in_member_) break;
    const Frame& f = frames_[i];
    if (f.object) {
      if (!path.empty()) path += '.';
      path += f.members.back().first;
    } else {
      path += '[';
      path += std::to_string(f.index);
      path += ']';
    }
  }
  return path;
}

void Parser::close_frame() {
  if (discard_) {
    frames_.pop_back();
    if (!frames_.empty()) slot() = Value();
    return;
  }
  // The container is built in place in its parent's pending slot (or the result).
  const std::size_t depth = frames_.size();
  Frame& f = frames_.back();
  Value* to = result_;
  if (depth > 1) {
    Frame& parent = frames_[depth - 2];
    to = parent.object ? &parent.members.back().second : &parent.elements.back();
    (f.object ? parent.object_hint : parent.array_hint) = f.object ? f.members.size() : f.elements.size();
  }
  // A container that grew past its size gives the room back (one that was sized from its
  // sibling's hint fits already): trees are kept, and slack would be most of a small one.
  if (f.object) {
    if (f.members.capacity() > f.members.size()) f.members.shrink_to_fit();
    detail::ValueBuilder::object(*to, std::move(f.members));
  } else {
    if (f.elements.capacity() > f.elements.size()) f.elements.shrink_to_fit();
    detail::ValueBuilder::array(*to, std::move(f.elements));
  }
  set_source(*to, f.begin);
  frames_.pop_back();
}

bool Parser::fail_custom(std::string message, std::size_t offset, bool with_path) {
  ParseError e;
  e.message = std::move(message);
  e.kind = ErrorKind::Data;
  auto [line, column] = line_column(text(), offset);
  e.line = line;
  e.column = column;
  if (with_path && tag_->paths) e.path = frames_.back().object ? std::string(tag_->key) : "[0]";
  custom_ = std::move(e);
  return false;
}

bool Parser::check_tag(const Value& v) {
  tag_value_ = false;
  if (!v.is_string())
    return fail_custom(says::invalid_type(describe(v), "variant identifier"), pos_, true);
  for (std::size_t i = 0; i < tag_->names.size(); ++i) {
    if (tag_->names[i] == v.as_string()) {
      tag_seen_ = true;
      tag_row_ = i;
      return true;
    }
  }
  return fail_custom(says::unknown_variant(v.as_string(), tag_->names), pos_, true);
}

bool Parser::read_key() {
  // At the opening quotation mark of a key; ends at the start of the member's value.
  Frame& f = frames_.back();
  std::string_view text;
  if (discard_ && !f.members.empty()) {
    // Only the member being read is kept: its key names it in an error's path.
    if (!parse_string(text)) {
      f.members.back().first.clear();
      return false;
    }
    f.members.back().first.assign(text);
  } else if (!parse_string(text)) {
    f.members.emplace_back();  // the path names the member being read
    return false;
  } else {
    f.members.emplace_back(std::piecewise_construct, std::forward_as_tuple(text), std::forward_as_tuple());
  }
  const std::string& key = f.members.back().first;
  if (tag_ && frames_.size() == 1 && key == tag_->key) {
    if (tag_seen_) {
      // Refused as soon as the key is read; the reader stands past any whitespace (and past the
      // closing brace if it follows).
      std::size_t at = pos_;
      while (at < n_ && is_ws(s_[at])) ++at;
      if (at < n_ && s_[at] == '}') ++at;
      return fail_custom("duplicate field `" + key + "`", at, false);
    }
    tag_value_ = true;
  }
  skip_ws();
  if (at_end()) return fail_peek(EofObject);
  if (s_[pos_] != ':') return fail_peek(ExpectedColon);
  ++pos_;
  in_member_ = true;
  skip_ws();
  if (at_end()) return fail_peek(EofValue);
  return true;
}

bool Parser::parse_value(Value& out) {
  result_ = &out;
  skip_ws();
  if (at_end()) return fail_peek(EofValue);
  for (;;) {
    // At the first byte of a value (whitespace skipped, text not ended); it goes to slot().
    unsigned char c = s_[pos_];
    if (tag_value_ && (c == '[' || c == '{'))
      return fail_custom(std::string("invalid type: ") + (c == '[' ? "sequence" : "map") +
                             ", expected variant identifier",
                         pos_, true);
    if (c == '[' || c == '{') {
      if (frames_.size() >= max_depth_) return fail_peek(RecursionLimitExceeded);
      const bool object = c == '{';
      std::size_t hint = 0;
      if (!frames_.empty()) hint = object ? frames_.back().object_hint : frames_.back().array_hint;
      frames_.emplace_back();
      Frame& opened = frames_.back();
      opened.object = object;
      opened.begin = static_cast<std::uint32_t>(keep_source_ ? pos_ : 0);
      if (hint != 0 && !discard_) {
        if (object)
          opened.members.reserve(hint);
        else
          opened.elements.reserve(hint);
      }
      in_member_ = false;
      ++pos_;
      skip_ws();
      if (!object) {
        if (at_end()) return fail_peek(EofList);
        if (s_[pos_] != ']') {
          in_member_ = true;
          if (tag_ && frames_.size() == 1) tag_value_ = true;
          frames_.back().elements.emplace_back();
          continue;
        }
      } else {
        if (at_end()) return fail_peek(EofObject);
        if (s_[pos_] == '"') {
          if (!read_key()) return false;
          continue;
        }
        if (s_[pos_] != '}') return fail_peek(KeyMustBeAString);
      }
      ++pos_;
      close_frame();
    } else if (!parse_scalar(slot())) {
      return false;
    }
    // A value is complete: find where the next one starts.
    bool next_value = false;
    while (!next_value) {
      in_member_ = false;
      if (frames_.empty()) return true;
      if (tag_value_ && frames_.size() == 1 && !check_tag(slot())) return false;
      Frame& f = frames_.back();
      skip_ws();
      if (at_end()) return fail_peek(f.object ? EofObject : EofList);
      c = s_[pos_];
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (at_end()) return fail_peek(EofValue);
        c = s_[pos_];
        if (f.object) {
          if (c == '"') {
            if (!read_key()) return false;
          } else {
            return fail_peek(c == '}' ? TrailingComma : KeyMustBeAString);
          }
        } else {
          if (c == ']') return fail_peek(TrailingComma);
          ++f.index;
          in_member_ = true;
          if (!discard_) f.elements.emplace_back();
        }
        next_value = true;
      } else if (c == (f.object ? '}' : ']')) {
        ++pos_;
        close_frame();
      } else {
        return fail_peek(f.object ? ExpectedObjectCommaOrEnd : ExpectedListCommaOrEnd);
      }
    }
  }
}

bool Parser::parse_scalar(Value& out) {
  const std::size_t begin = pos_;
  switch (s_[pos_]) {
    case 'n':
      if (!parse_literal("ull", 3)) return false;
      detail::ValueBuilder::null(out);
      break;
    case 't':
      if (!parse_literal("rue", 3)) return false;
      detail::ValueBuilder::boolean(out, true);
      break;
    case 'f':
      if (!parse_literal("alse", 4)) return false;
      detail::ValueBuilder::boolean(out, false);
      break;
    case '"': {
      std::string_view text;
      if (!parse_string(text)) return false;
      if (!discard_) detail::ValueBuilder::string(out, text);
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      if (!parse_number(out)) return false;
      break;
    default:
      return fail_peek(ExpectedSomeValue);
  }
  set_source(out, begin);
  return true;
}

bool Parser::parse_literal(const char* rest, std::size_t len) {
  ++pos_;
  for (std::size_t k = 0; k < len; ++k) {
    if (at_end()) return fail_here(EofValue);
    if (s_[pos_++] != static_cast<unsigned char>(rest[k])) return fail_here(ExpectedSomeIdent);
  }
  return true;
}

bool Parser::parse_string(std::string_view& out) {
  const std::size_t start = ++pos_;
  std::size_t high = kNone;
  std::size_t i = scan_string(s_, start, n_, high);
  if (i < n_ && s_[i] == '"') {
    pos_ = i + 1;
    if (high != kNone && high < i && !valid_utf8(s_ + high, i - high)) return fail_here(InvalidUnicodeCodePoint);
    out = {reinterpret_cast<const char*>(s_ + start), i - start};
    return true;
  }
  // Escapes: decode into the reused scratch buffer (the caller copies it once, exactly sized).
  Scratch& decoded = scratch_;
  decoded.clear();
  std::size_t decoded_high = kNone;  // where the UTF-8 check of the decoded text starts
  for (;;) {
    if (decoded_high == kNone && high != kNone) decoded_high = decoded.size() + (high - pos_);
    if (i >= n_) {
      pos_ = n_;
      return fail_here(EofString);
    }
    decoded.append(s_ + pos_, i - pos_);
    const unsigned char c = s_[i];
    pos_ = i + 1;
    if (c == '"') {
      // Escapes decode to valid UTF-8; only raw bytes can be invalid.
      if (decoded_high < decoded.size() &&
          !valid_utf8(reinterpret_cast<const unsigned char*>(decoded.data()) + decoded_high,
                      decoded.size() - decoded_high))
        return fail_here(InvalidUnicodeCodePoint);
      out = {decoded.data(), decoded.size()};
      return true;
    }
    if (c != '\\') return fail_here(ControlCharacter);
    if (at_end()) return fail_here(EofString);
    const unsigned char e = s_[pos_++];
    switch (e) {
      case '"': decoded.push_back('"'); break;
      case '\\': decoded.push_back('\\'); break;
      case '/': decoded.push_back('/'); break;
      case 'b': decoded.push_back('\b'); break;
      case 'f': decoded.push_back('\f'); break;
      case 'n': decoded.push_back('\n'); break;
      case 'r': decoded.push_back('\r'); break;
      case 't': decoded.push_back('\t'); break;
      case 'u': {
        auto hex4 = [this](std::uint32_t& v) {
          if (pos_ + 4 > n_) {
            pos_ = n_;
            return fail_here(EofString);
          }
          // The reader stops just past the first byte that is not a hex digit.
          v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_val(s_[pos_++]);
            if (h < 0) return fail_here(InvalidEscape);
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return true;
        };
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(LoneLeadingSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) return fail_here(EofString);
          if (s_[pos_++] != '\\') return fail_here(UnexpectedEndOfHexEscape);
          if (at_end()) return fail_here(EofString);
          if (s_[pos_++] != 'u') return fail_here(UnexpectedEndOfHexEscape);
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_here(LoneLeadingSurrogate);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        push_utf8(decoded, cp);
        break;
      }
      default: return fail_here(InvalidEscape);
    }
    i = scan_string(s_, pos_, n_, high);
  }
}

bool Parser::parse_number(Value& out) {
  const std::size_t start = pos_;
  const bool negative = s_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_here(EofValue);
  const unsigned char first = s_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  std::size_t int_digits = 0;  // digits of the integer part after leading zeros
  if (first == '0') {
    if (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail_peek(InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    int_digits = 1;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const unsigned digit = s_[pos_] - '0';
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++int_digits;
      ++pos_;
    }
  } else {
    return fail_here(InvalidNumber);
  }
  bool is_float = false;
  bool nonzero = int_digits != 0;  // some digit of the significand is not 0
  std::size_t fraction_zeros = 0;  // leading zeros of the fraction when the integer part is 0
  if (!at_end() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits = 0;
    bool leading = int_digits == 0;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (leading && s_[pos_] == '0')
        ++fraction_zeros;
      else
        leading = false;
      if (s_[pos_] != '0') nonzero = true;
      ++digits;
      ++pos_;
    }
    if (digits == 0) return fail_peek(at_end() ? EofValue : InvalidNumber);
  }
  long long exponent = 0;
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) exp_negative = s_[pos_++] == '-';
    if (at_end()) return fail_here(EofValue);
    const unsigned char e = s_[pos_++];
    if (e < '0' || e > '9') return fail_here(InvalidNumber);
    exponent = e - '0';
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const int digit = s_[pos_++] - '0';
      if (exponent > (INT32_MAX - digit) / 10) {
        // An exponent beyond 32 bits: a non-zero number grows out of range (refused at this
        // digit); zero, or a negative exponent, reads as zero.
        if (nonzero && !exp_negative) return fail_here(NumberOutOfRange);
        while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        detail::ValueBuilder::real(out, negative ? -0.0 : 0.0);
        return true;
      }
      exponent = exponent * 10 + digit;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      detail::ValueBuilder::unsigned_integer(out, significand);
      return true;
    }
    if (significand != 0 && significand <= (static_cast<std::uint64_t>(1) << 63)) {
      detail::ValueBuilder::integer(out, static_cast<std::int64_t>(0 - significand));
      return true;
    }
    if (significand == 0) {
      detail::ValueBuilder::real(out, -0.0);
      return true;
    }
  }
  double d = 0;
  const char* b = reinterpret_cast<const char*>(s_ + start);
  const char* e = reinterpret_cast<const char*>(s_ + pos_);
  auto r = std::from_chars(b, e, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range || std::isinf(d)) {
    // Too large is an error; too small reads as zero.
    long long magnitude = static_cast<long long>(int_digits) + exponent;
    if (int_digits == 0) magnitude = exponent - static_cast<long long>(fraction_zeros);
    if (magnitude > 0) return fail_here(NumberOutOfRange);
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != e) {
    return fail_here(InvalidNumber);
  }
  detail::ValueBuilder::real(out, d);
  return true;
}

ParseError make_error(std::string_view text, const Failure& f, std::string path) {
  // (A record error met during a frame scan is reported through Parser::custom_ instead.)
  ParseError err;
  err.message = error_text(f.code);
  auto [line, column] = line_column(text, f.offset);
  err.line = line;
  err.column = column;
  err.path = std::move(path);
  err.kind = f.code <= EofValue ? ErrorKind::Eof : ErrorKind::Syntax;
  return err;
}

}  // namespace

std::expected<std::pair<Value, std::size_t>, ParseError> parse_prefix(
    std::string_view text, const ParseOptions& options) {
  Parser parser(text, options);
  Value v;
  if (!parser.parse_value(v)) return std::unexpected(make_error(text, parser.failure(), parser.failure_path()));
  if (options.one_member_per_key) keep_one_member_per_key(v);
  return std::pair<Value, std::size_t>(std::move(v), parser.pos());
}

std::expected<Tagged, ParseError> read_tagged_frame(std::string_view text, const TagSpec& shape,
                                                    const ParseOptions& options) {
  Parser parser(text, options);
  parser.tag_ = &shape;
  Value v;
  if (!parser.parse_value(v)) {
    if (parser.custom_) return std::unexpected(std::move(*parser.custom_));
    return std::unexpected(make_error(text, parser.failure(), parser.failure_path()));
  }
  auto data_error = [&](std::string message) {
    ParseError e;
    e.message = std::move(message);
    e.kind = ErrorKind::Data;
    auto [line, column] = line_column(text, parser.pos());
    e.line = line;
    e.column = column;
    return e;
  };
  if (!v.is_object() && !v.is_array())
    return std::unexpected(data_error(says::invalid_type(describe(v), shape.expecting)));
  if (!parser.tag_seen_) return std::unexpected(data_error(says::missing_field(shape.key)));
  Tagged t;
  t.index = parser.tag_row_;
  t.positional = v.is_array();
  t.end = parser.pos();
  const std::uint32_t begin = v.source_begin(), end = v.source_end();
  if (v.is_object()) {
    Object& o = v.as_object();
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (it->first == shape.key) {
        o.erase(it);
        break;
      }
    }
  } else {
    Array& a = v.as_array();
    a.erase(a.begin());
  }
  t.fields = std::move(v);
  t.fields.set_source(begin, end);
  return t;
}

std::expected<std::size_t, ParseError> validate(std::string_view text, const ParseOptions& options) {
  Parser parser(text, options);
  parser.discard();
  Value v;
  if (!parser.parse_value(v)) return std::unexpected(make_error(text, parser.failure(), parser.failure_path()));
  const std::size_t end = parser.pos();
  if (!options.allow_trailing) {
    parser.skip_ws();
    if (!parser.at_end()) {
      parser.fail_peek(TrailingCharacters);
      return std::unexpected(make_error(text, parser.failure(), {}));
    }
  }
  return end;
}

std::size_t Cursor::pos() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_;
}

char Cursor::peek() { return pos() < text_.size() ? text_[pos_] : '\0'; }

bool Cursor::key(std::string& out) {
  ParseOptions options;
  options.allow_trailing = true;
  Parser parser(text_, options);
  parser.start_at(pos());
  std::string_view text;
  if (!parser.parse_key(text)) return false;
  out.assign(text);
  pos_ = parser.pos();
  return true;
}

std::expected<Value, ParseError> Cursor::value() {
  ParseOptions options;
  options.max_depth = kUnlimitedDepth;
  options.allow_trailing = true;
  Parser parser(text_, options);
  parser.start_at(pos());
  Value v;
  if (!parser.parse_value(v)) return std::unexpected(make_error(text_, parser.failure(), parser.failure_path()));
  pos_ = parser.pos();
  return v;
}

bool Cursor::skip() {
  ParseOptions options;
  options.max_depth = kUnlimitedDepth;
  options.allow_trailing = true;
  Parser parser(text_, options);
  parser.discard();
  parser.start_at(pos());
  Value v;
  if (!parser.parse_value(v)) return false;
  pos_ = parser.pos();
  return true;
}

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  Parser parser(text, options);
  Value v;
  if (!parser.parse_value(v)) return std::unexpected(make_error(text, parser.failure(), parser.failure_path()));
  if (!options.allow_trailing) {
    parser.skip_ws();
    if (!parser.at_end()) {
      parser.fail_peek(TrailingCharacters);
      return std::unexpected(make_error(text, parser.failure(), {}));
    }
  }
  if (options.one_member_per_key) keep_one_member_per_key(v);
  return v;
}

namespace {

// The positions of `members` ordered by key, equal keys in document order.
void order_by_key(const Object& members, std::vector<std::uint32_t>& order) {
  order.resize(members.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return members[a].first < members[b].first; });
}

bool has_repeated_key(const Object& members, std::vector<std::uint32_t>& order) {
  const std::size_t n = members.size();
  if (n < 2) return false;
  if (n <= 16) {
    // Small objects are the rule: comparing every pair costs less than sorting.
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (members[i].first == members[j].first) return true;
    return false;
  }
  order_by_key(members, order);
  for (std::size_t i = 1; i < n; ++i)
    if (members[order[i - 1]].first == members[order[i]].first) return true;
  return false;
}

// One member per key: the last value of each key lands in the place of its first member.
void merge_repeated_keys(Object& members, std::vector<std::uint32_t>& order) {
  order_by_key(members, order);
  std::vector<bool> dropped(members.size(), false);
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && members[order[end]].first == members[order[start]].first) ++end;
    if (end - start > 1) {
      members[order[start]].second = std::move(members[order[end - 1]].second);
      for (std::size_t i = start + 1; i < end; ++i) dropped[order[i]] = true;
    }
    start = end;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

}  // namespace

void keep_one_member_per_key(Value& root) {
  if (!is_container(root)) return;
  std::vector<Value*> todo{&root};
  std::vector<std::uint32_t> order;
  while (!todo.empty()) {
    Value* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      Object& members = v->as_object();
      // Settled before its members are queued: their places do not move after that.
      if (has_repeated_key(members, order)) merge_repeated_keys(members, order);
      for (Member& m : members)
        if (is_container(m.second)) todo.push_back(&m.second);
    } else {
      for (Value& e : v->as_array())
        if (is_container(e)) todo.push_back(&e);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = scan_string(p, i, n);
    out.append(s.data() + i, j - i);
    if (j >= n) break;
    const unsigned char c = p[j];
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    i = j + 1;
  }
  out.push_back('"');
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

namespace {

enum class Style { Compact, Canonical, Pretty };

void append_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); break;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); break;
    case Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      break;
    }
    case Kind::UInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_uint());
      out.append(buf, r.ptr);
      break;
    }
    case Kind::Float: append_double(out, v.as_double()); break;
    case Kind::String: append_string(out, v.as_string()); break;
    default: break;
  }
}

template <Style style>
void write_value(std::string& out, const Value& root) {
  struct Frame {
    const Value* v;
    std::size_t next = 0;
    std::size_t order = 0;  // canonical: where the object's members, sorted by key, start in `orders`
    std::size_t count = 0;  // members or elements to write (canonical: one member per key)
  };
  std::vector<Frame> stack;
  // One buffer for the sorted members of every open object: a child's run follows its parent's
  // and ends before it, so objects of a large tree cost no allocation of their own.
  std::vector<const Member*> orders;
  auto newline = [&out](std::size_t depth) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  auto start = [&](const Value& v) {
    if (v.kind() == Kind::Array || v.kind() == Kind::Object) {
      if (v.size() == 0) {
        out.append(v.is_array() ? "[]" : "{}");
        return;
      }
      out.push_back(v.is_array() ? '[' : '{');
      Frame f{&v, 0, orders.size(), v.size()};
      if (style == Style::Canonical && v.is_object()) {
        for (const Member& m : v.as_object()) orders.push_back(&m);
        const auto first = orders.begin() + static_cast<std::ptrdiff_t>(f.order);
        const auto by_key = [](const Member* a, const Member* b) { return a->first < b->first; };
        if (v.size() <= 16) {
          // A stable insertion sort: small objects are the common case, and stable_sort would
          // allocate a buffer for each.
          for (auto i = first + 1; i != orders.end(); ++i) {
            const Member* m = *i;
            auto j = i;
            for (; j != first && by_key(m, *(j - 1)); --j) *j = *(j - 1);
            *j = m;
          }
        } else {
          std::stable_sort(first, orders.end(), by_key);
        }
        // Of members with one key (now side by side, in document order) only the last is written.
        auto kept = first;
        for (auto i = first; i != orders.end(); ++i) {
          if (i + 1 != orders.end() && (*i)->first == (*(i + 1))->first) continue;
          *kept++ = *i;
        }
        orders.erase(kept, orders.end());
        f.count = static_cast<std::size_t>(kept - first);
      }
      stack.push_back(f);
    } else {
      append_scalar(out, v);
    }
  };
  start(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool object = f.v->is_object();
    if (f.next == f.count) {
      if (style == Style::Pretty) newline(stack.size() - 1);
      out.push_back(object ? '}' : ']');
      if (style == Style::Canonical && object) orders.resize(f.order);
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    if (style == Style::Pretty) newline(stack.size());
    const Value* child;
    if (object) {
      const Member* m = style == Style::Canonical ? orders[f.order + f.next] : &f.v->as_object()[f.next];
      append_string(out, m->first);
      out.append(style == Style::Pretty ? ": " : ":");
      child = &m->second;
    } else {
      child = &f.v->as_array()[f.next];
    }
    ++f.next;
    start(*child);  // may grow the stack; `f` is not used after this
  }
}

}  // namespace

void write_compact(std::string& out, const Value& v) { write_value<Style::Compact>(out, v); }
void write_canonical(std::string& out, const Value& v) { write_value<Style::Canonical>(out, v); }

std::string write_compact(const Value& v) {
  std::string s;
  write_value<Style::Compact>(s, v);
  return s;
}

std::string write_canonical(const Value& v) {
  std::string s;
  write_value<Style::Canonical>(s, v);
  return s;
}

std::string write_pretty(const Value& v) {
  std::string s;
  write_value<Style::Pretty>(s, v);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Descriptions for reader messages

std::string describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u{");
          if (c >> 4) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case Kind::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Kind::Float: return "floating point `" + format_double(v.as_double()) + "`";
    case Kind::String: return describe_string(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------------------------
// Reader sentences

std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string& out, std::string_view name) {
    out.push_back('`');
    out.append(name);
    out.push_back('`');
  };
  std::string out;
  if (names.size() == 2) {
    quoted(out, names[0]);
    out.append(" or ");
    quoted(out, names[1]);
    return out;
  }
  if (names.size() > 2) out.append("one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    quoted(out, names[i]);
  }
  return out;
}

std::string one_of(std::initializer_list<std::string_view> names) {
  return one_of(std::span<const std::string_view>(names.begin(), names.size()));
}

namespace says {

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  out += keys.empty() ? "there are no fields" : "expected " + one_of(keys);
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  out += names.empty() ? "there are no variants" : "expected " + one_of(names);
  return out;
}

std::string invalid_type(std::string_view found, std::string_view wanted) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += wanted;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view wanted) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += wanted;
  return out;
}

std::string invalid_length(std::size_t n, std::string_view wanted) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(wanted);
}

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

}  // namespace says

std::expected<void, ParseError> expect_end(std::string_view text, std::size_t end) {
  std::size_t i = std::min(end, text.size());
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  if (i == text.size()) return {};
  ParseError e;
  e.message = "trailing characters";
  e.kind = ErrorKind::Syntax;
  auto [line, column] = line_column(text, i + 1);
  e.line = line;
  e.column = column;
  return std::unexpected(std::move(e));
}

}  // namespace common::json
