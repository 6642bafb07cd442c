/*
 * Reads records from JSON, either from a parsed tree or straight from text under a Cursor, and
 * writes them back, driven by tables that give each field's key, presence and functions. A
 * ReadContext travels down with the text, the nesting depth and a flag for positions; entering a
 * container yields a deeper copy. Errors often start without a place, and on the way out the
 * innermost settle() that can give one fixes it, after which outer calls leave it alone. Tagged
 * records are handled in two steps: the tag picks a row, then the remaining fields are read. The
 * tree and the streaming paths must make the same checks in the same order to report the same
 * errors.
 */
#include "common/json_record.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace common::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool is_container(const Value& v) { return v.is_array() || v.is_object(); }

// The field named `key`, or fields.size(). Members mostly come in the table's order, so the
// search starts at `from` (past the field found last) and wraps; a table's keys are distinct,
// so where it starts does not change what it finds.
std::size_t find_field(std::span<const FieldSpec> fields, std::string_view key, std::size_t from) {
  // With three fields and `from` 2, the indexes tried are 2, 0, 1. A `from` equal to n, left
  // behind when the last field was matched, starts again at 0. An empty table returns 0, which is
  // also its size, so callers still see "not found".
  const std::size_t n = fields.size();
  for (std::size_t k = 0, i = from < n ? from : 0; k < n; ++k, i = i + 1 == n ? 0 : i + 1)
    if (fields[i].key == key) return i;
  return n;
}

// The colon between a member's key and `value`, found from the value's first byte.
std::size_t colon_before(std::string_view text, const Value& value) {
  // In `{"a" : 1}` the value begins at offset 7; the blank at 6 is stepped over and the colon at 5
  // is returned. The clamp to the text's size keeps the backward scan inside the text.
  std::size_t i = std::min<std::size_t>(value.source_begin(), text.size());
  while (i > 0 && is_ws(text[i - 1])) --i;
  return i > 0 ? i - 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ReadContext

ReadContext ReadContext::buffered() const {
  // Depth is still counted in the copy, but with positions off enter_at() no longer refuses a
  // container for being too deep, and errors made through the copy get no line or column.
  ReadContext c = *this;
  c.positions_ = false;
  return c;
}

// Builds an error without a place, for callers that work out the offset themselves or leave it to
// a later settle().
ParseError ReadContext::plain(std::string message) {
  ParseError e;
  e.message = std::move(message);
  e.kind = ErrorKind::Data;
  return e;
}

ParseError ReadContext::error_at(const Value& v, std::string message, ErrorKind kind) const {
  ParseError e = plain(std::move(message));
  e.kind = kind;
  // A container is placed at its opening bracket, a scalar just after its last byte. In
  // `{"id":42}` the number covers offsets 6 and 7, so 8 is used; an array in the same spot would
  // be placed at 6.
  if (positions_ && v.has_source()) {
    auto [line, column] = line_column(text_, is_container(v) ? v.source_begin() : v.source_end());
    e.line = line;
    e.column = column;
  }
  return e;
}

ParseError ReadContext::invalid_type(const Value& v, std::string_view expecting) const {
  return error_at(v, says::invalid_type(describe(v), expecting));
}

ParseError ReadContext::invalid_value(const Value& v, std::string_view expecting) const {
  return error_at(v, says::invalid_value(describe(v), expecting));
}

void ReadContext::settle(ParseError& e, std::size_t offset, char close) const {
  // An error that already has a place keeps it. Readers return from the inside out, so the
  // innermost place wins and callers can settle without checking first.
  if (!positions_ || e.has_position() || offset == kNoSource) return;
  // From the given offset the place moves past whitespace and then past one closing bracket, if
  // that comes next. In `[1, 2 ]` an error settled after the 2 goes from offset 5 to 7, past the
  // bracket; one settled after the 1 stays at 2, because a comma follows.
  std::size_t i = std::min(offset, text_.size());
  while (i < text_.size() && is_ws(text_[i])) ++i;
  if (i < text_.size() && text_[i] == close) ++i;
  auto [line, column] = line_column(text_, i);
  e.line = line;
  e.column = column;
}

std::expected<ReadContext, ParseError> ReadContext::enter(const Value& container) const {
  return enter_at(container.has_source() ? container.source_begin() : kNoSource);
}

std::expected<ReadContext, ParseError> ReadContext::enter_at(std::size_t begin) const {
  // With a limit of 3, a context at depth 2 may still enter a container and becomes 3, and the
  // next container inside is refused. The place is one byte past the opening bracket, hence `begin
  // + 1`.
  if (positions_ && depth_ >= max_depth_) {
    ParseError e = plain("recursion limit exceeded");
    e.kind = ErrorKind::Syntax;
    if (begin != kNoSource) {
      auto [line, column] = line_column(text_, begin + 1);
      e.line = line;
      e.column = column;
    }
    return std::unexpected(std::move(e));
  }
  // The deeper level lives in a copy, so nothing has to be undone on leaving a container, and
  // siblings all start from the same depth.
  ReadContext c = *this;
  ++c.depth_;
  return c;
}

// `v` must be an array or an object, since whatever is not an array is taken as an object below.
// The walk keeps its own work list instead of recursing, so deep nesting costs heap memory and not
// call stack.
Status ReadContext::check_nesting(const Value& v) const {
  // Depth-first in document order, so that the first offending bracket is the one reported.
  std::vector<std::pair<const Value*, std::size_t>> work{{&v, depth_ + 1}};
  while (!work.empty()) {
    auto [node, depth] = work.back();
    work.pop_back();
    // Each entry carries the depth reached once its node is entered. With depth_ 2 and a limit of
    // 3, `v` itself counts 3 and passes, while a container directly inside it counts 4 and is
    // refused.
    if (depth > max_depth_) {
      // Entering the node from a context set to the limit produces the usual recursion error at
      // this node's bracket. enter() refuses only while positions are on, so this step relies on
      // them.
      ReadContext at = *this;
      at.depth_ = max_depth_;
      return std::unexpected(at.enter(*node).error());
    }
    if (node->is_array()) {
      const Array& a = node->as_array();
      // Children are pushed last to first, so the first one is on top and its whole subtree is
      // visited before the next sibling. Scalars add no depth and are left out.
      for (auto it = a.rbegin(); it != a.rend(); ++it)
        if (is_container(*it)) work.push_back({&*it, depth + 1});
    } else {
      const Object& o = node->as_object();
      for (auto it = o.rbegin(); it != o.rend(); ++it)
        if (is_container(it->second)) work.push_back({&it->second, depth + 1});
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Value readers

std::optional<std::string_view> unit_variant_name(const Value& v) {
  // The returned view points into `v` and is valid only as long as that value is neither changed
  // nor destroyed.
  if (v.is_string()) return std::string_view(v.as_string());
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  const auto& [name, content] = v.as_object()[0];
  // `"a"`, `{"a":null}` and `{"a":{}}` all name the variant a. Content of another kind, such as
  // `{"a":[]}`, gives nullopt, and the caller decides whether that is an error.
  if (content.is_null() || (content.is_object() && content.size() == 0)) return std::string_view(name);
  return std::nullopt;
}

std::expected<std::string, ParseError> read_string(const Value& v, const ReadContext& ctx) {
  if (!v.is_string()) return std::unexpected(ctx.invalid_type(v, "a string"));
  return v.as_string();
}

std::expected<bool, ParseError> read_bool(const Value& v, const ReadContext& ctx) {
  if (!v.is_bool()) return std::unexpected(ctx.invalid_type(v, "a boolean"));
  return v.as_bool();
}

std::expected<std::uint64_t, ParseError> read_unsigned(const Value& v, const ReadContext& ctx,
                                                       std::uint64_t max, std::string_view expecting) {
  // A number outside 0 to `max` is an invalid value, anything that is not an integer an invalid
  // type. With `max` 255, both 256 and -1 fall in the first group and a string in the second.
  if (v.kind() == Kind::UInt) {
    if (v.as_uint() > max) return std::unexpected(ctx.invalid_value(v, expecting));
    return v.as_uint();
  }
  if (v.kind() == Kind::Int) {
    // The sign must be tested before as_uint() is used, so that a negative number is never
    // compared as an unsigned one.
    if (v.as_int() < 0) return std::unexpected(ctx.invalid_value(v, expecting));
    if (v.as_uint() > max) return std::unexpected(ctx.invalid_value(v, expecting));
    return v.as_uint();
  }
  return std::unexpected(ctx.invalid_type(v, expecting));
}

std::expected<std::int64_t, ParseError> read_signed(const Value& v, const ReadContext& ctx,
                                                    std::string_view expecting) {
  if (v.kind() == Kind::Int) return v.as_int();
  if (v.kind() == Kind::UInt) {
    // 9223372036854775807 is the largest value let through; one more could not be held in the
    // signed result.
    if (v.as_uint() > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(ctx.invalid_value(v, expecting));
    return v.as_int();
  }
  return std::unexpected(ctx.invalid_type(v, expecting));
}

std::expected<double, ParseError> read_float(const Value& v, const ReadContext& ctx,
                                             std::string_view expecting) {
  if (!v.is_number()) return std::unexpected(ctx.invalid_type(v, expecting));
  return v.as_double();
}

std::expected<Value, ParseError> read_any(const Value& v, const ReadContext& ctx) {
  // Depth is checked before the copy is made, so a tree nested too deeply is refused without being
  // duplicated.
  if (auto st = ctx.check_depth(v); !st) return std::unexpected(std::move(st.error()));
  Value out = v;
  keep_one_member_per_key(out);
  return out;
}

std::expected<std::size_t, ParseError> read_variant(const Value& v, const ReadContext& ctx,
                                                    std::span<const std::string_view> names) {
  if (!v.is_string()) {
    if (ctx.positions()) {
      // A streaming reader refuses anything but a string (or an object) where it wants a name.
      ParseError e = ctx.error_at(v, "expected value", ErrorKind::Syntax);
      // error_at() would place a number after its last digit. This overwrites that with the spot
      // just past the value's first byte, where a reader that wants a name stops: for 123 at
      // offset 6 that is 7, not 9.
      if (v.has_source()) {
        auto [line, column] = line_column(ctx.text(), v.source_begin() + 1);
        e.line = line;
        e.column = column;
      }
      return std::unexpected(std::move(e));
    }
    return std::unexpected(ctx.invalid_type(v, "string or map"));
  }
  const std::string& s = v.as_string();
  // The result is an index into `names`, so the caller's order of names has to match whatever it
  // maps the index to.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return std::unexpected(ctx.error_at(v, says::unknown_variant(s, names)));
}

namespace detail {

void settle_element(const ReadContext& ctx, const Value& element, ParseError& e) {
  ctx.settle(e, element.source_end(), ']');
}

void settle_streamed(const ReadContext& ctx, std::size_t begin, char close, ParseError& e) {
  // The failed reader may have left its cursor anywhere inside the value, so the end is found by
  // skipping the value afresh from `begin`. If the skip fails, the error stays without a place.
  if (!ctx.positions() || e.has_position()) return;
  // The value's end, found again: settling skips the whitespace after it in any case.
  Cursor again(ctx.text(), begin);
  if (again.skip()) ctx.settle(e, again.pos(), close);
}

// Returns the reader's result only if the whole text passes validate(); an error from the check
// outranks one from the reader. On the parallel path the reader may run over text that is later
// refused, so it has to cope with malformed input, and its record must be ignored on failure.
Status checked_read(std::string_view text, const ParseOptions& options, Status (*read)(void*), void* reader) {
  // Below this the second thread costs about as much as it saves.
  constexpr std::size_t kParallelBytes = std::size_t{1} << 20;
  if (text.size() >= kParallelBytes) {
    // These are declared before the thread and captured by reference, so they must outlive it. The
    // checker alone writes them while it runs, and they are looked at only after join(), which is
    // why no lock is needed.
    std::expected<std::size_t, ParseError> checked = 0;
    std::exception_ptr failure;
    std::thread checker;
    try {
      checker = std::thread([&] {
        try {
          checked = validate(text, options);
        } catch (...) {
          // An exception leaving a thread's function would end the program, so it is carried over
          // and rethrown on the calling thread after the join.
          failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: one after the other.
    }
    // If the thread could not be started, `checker` is not joinable and control falls through to
    // the sequential path below.
    if (checker.joinable()) {
      Status st;
      try {
        st = read(reader);
      } catch (...) {
        // Destroying a thread that is still joinable calls std::terminate, so it is joined before
        // the reader's exception goes on.
        checker.join();
        throw;
      }
      checker.join();
      if (failure) std::rethrow_exception(failure);
      // The check's error is tested before `st` is returned: on broken text the reader may have
      // stopped with a different message, or even succeeded.
      if (!checked) return std::unexpected(std::move(checked.error()));
      return st;
    }
  }
  // In sequence, the reader starts only once the text has been accepted.
  if (auto checked = validate(text, options); !checked) return std::unexpected(std::move(checked.error()));
  return read(reader);
}

// Made when a streaming reader meets text that does not fit the grammar. Under checked_read() an
// error from validate() is returned in its place.
ParseError broken_text(Cursor& c) {
  ParseError e;
  e.message = "expected value";
  e.kind = ErrorKind::Syntax;
  auto [line, column] = line_column(c.text(), c.pos() + 1);
  e.line = line;
  e.column = column;
  return e;
}

std::expected<ReadContext, ParseError> begin_list(const Value& v, const ReadContext& ctx) {
  if (!v.is_array()) return std::unexpected(ctx.invalid_type(v, "a sequence"));
  return ctx.enter(v);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// More value readers

std::expected<std::size_t, ParseError> read_unit_variant(const Value& v, const ReadContext& ctx,
                                                         std::span<const std::string_view> names) {
  auto lookup = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto i = lookup(v.as_string())) return *i;
    return std::unexpected(ctx.error_at(v, says::unknown_variant(v.as_string(), names)));
  }
  // Besides a plain string, an object whose one key is the name is accepted, but its content must
  // be null. This is stricter than unit_variant_name(), which also takes an empty object.
  if (v.is_object() && v.size() == 1) {
    const auto& [key, content] = v.as_object()[0];
    auto i = lookup(key);
    if (!i) {
      // A streaming reader stands just after the key when it finds the name unknown.
      ParseError e = ReadContext::plain(says::unknown_variant(key, names));
      if (ctx.positions() && content.has_source()) {
        // From the colon the scan goes back over blanks to the end of the key. In `{"x" : null}`
        // the colon is at 5 and the place becomes 4, just after the closing quote.
        std::size_t end = colon_before(ctx.text(), content);
        while (end > 0 && is_ws(ctx.text()[end - 1])) --end;
        auto [line, column] = line_column(ctx.text(), end);
        e.line = line;
        e.column = column;
      }
      return std::unexpected(std::move(e));
    }
    if (!content.is_null()) return std::unexpected(ctx.invalid_type(content, "unit"));
    return *i;
  }
  if (ctx.positions()) {
    // An empty object, a second key or a value of another kind is no enumeration value at all.
    ParseError e = ctx.error_at(v, "expected value", ErrorKind::Syntax);
    if (v.has_source()) {
      auto [line, column] = line_column(ctx.text(), v.source_begin() + 1);
      e.line = line;
      e.column = column;
    }
    return std::unexpected(std::move(e));
  }
  return std::unexpected(ctx.invalid_type(v, "string or map"));
}

std::expected<std::map<std::string, std::string>, ParseError> read_string_map(const Value& v,
                                                                            const ReadContext& ctx) {
  if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, "a map"));
  auto inner = ctx.enter(v);
  if (!inner) return std::unexpected(std::move(inner.error()));
  std::map<std::string, std::string> out;
  for (const Member& m : v.as_object()) {
    auto text = read_string(m.second, *inner);
    if (!text) {
      ctx.settle(text.error(), m.second.source_end(), '}');
      return std::unexpected(std::move(text.error()));
    }
    // A repeated key is no error here and its last value wins: `{"a":"1","a":"2"}` gives a = 2.
    out.insert_or_assign(m.first, std::move(*text));
  }
  return out;
}

// std::map iterates in key order, so equal maps give the same text whatever order their members
// were read in. Keys come from data and are therefore escaped, unlike the field keys of records.
void Codec<std::map<std::string, std::string>>::write(std::string& out,
                                                      const std::map<std::string, std::string>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, text] : map) {
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
    append_string(out, text);
  }
  out += '}';
}

// ---------------------------------------------------------------------------------------------
// Records

namespace detail {

namespace {

std::vector<std::string_view> keys_of(const Shape& shape) {
  std::vector<std::string_view> keys;
  keys.reserve(shape.fields.size());
  for (const FieldSpec& f : shape.fields) keys.push_back(f.key);
  return keys;
}

// `skip` is the index of a member to pass over, such as a tag that has been read already; an index
// past the last member skips none. Fields are stored as they are met, so after a failure the
// record may be partly filled.
Status read_members(Value& v, const ReadContext& ctx, const Shape& shape, void* record, std::size_t skip) {
  auto inner = ctx.enter(v);
  if (!inner) return std::unexpected(std::move(inner.error()));
  const std::span<const FieldSpec> fields = shape.fields;
  // One bit for each field marks what has been read, which limits a table to 64 fields. The second
  // field, for example, owns bit value 2.
  std::uint64_t seen = 0;
  std::size_t after = 0;
  Object& members = v.as_object();
  for (std::size_t at = 0; at < members.size(); ++at) {
    if (at == skip) continue;
    Member& m = members[at];
    const std::size_t i = find_field(fields, m.first, after);
    if (i == fields.size()) {
      if (shape.unknown == Unknown::Skip) continue;
      ParseError e = ReadContext::plain(says::unknown_field(m.first, keys_of(shape)));
      // Settling at the colon puts the place right before it: the byte there is neither a blank
      // nor a brace, so settle() does not move on.
      if (m.second.has_source()) ctx.settle(e, colon_before(ctx.text(), m.second), '}');
      return std::unexpected(std::move(e));
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) {
      ParseError e = ReadContext::plain(says::duplicate_field(m.first));
      if (m.second.has_source()) ctx.settle(e, colon_before(ctx.text(), m.second), '}');
      return std::unexpected(std::move(e));
    }
    seen |= bit;
    after = i + 1;
    if (auto st = fields[i].read(m.second, *inner, record); !st) {
      ctx.settle(st.error(), m.second.source_end(), '}');
      return st;
    }
  }
  // Gaps are reported in table order, whatever the order of the members. Only Required fields
  // count here; other absent ones keep what the record already held.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if ((seen & (std::uint64_t{1} << i)) || fields[i].presence != Presence::Required) continue;
    ParseError e = ReadContext::plain(says::missing_field(fields[i].key));
    // The offset is that of the object's own closing brace, which settle() then steps over. In
    // `{"a":{}}` the inner object ends at 7, so 6 is passed and 7 results; passing 7 would also
    // swallow the outer brace and give 8.
    if (v.has_source()) ctx.settle(e, v.source_end() - 1, '}');
    return std::unexpected(std::move(e));
  }
  return {};
}

Status read_elements(Value& v, const ReadContext& ctx, const Shape& shape, void* record, std::size_t first) {
  auto inner = ctx.enter(v);
  if (!inner) return std::unexpected(std::move(inner.error()));
  const std::span<const FieldSpec> fields = shape.fields;
  Array& all = v.as_array();
  // `first` is 1 when element 0 is a tag. Four elements then leave a count of 3, with `a` pointing
  // at the second one; the clamp keeps the count at 0 for an empty array.
  const std::size_t count = all.size() - std::min(first, all.size());
  Value* a = all.data() + (all.size() - count);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < count) {
      // Elements match fields by position alone, so the order of the table is part of the accepted
      // format.
      if (auto st = fields[i].read(a[i], *inner, record); !st) {
        ctx.settle(st.error(), a[i].source_end(), ']');
        return st;
      }
    } else if (fields[i].presence != Presence::Defaulted) {
      // Like a derived sequence reader: the length named is the position of the first missing
      // field that has no default (defaulted ones before it are skipped over).
      ParseError e = ReadContext::plain(
          says::invalid_length(i, std::string(shape.expecting) + " with " + says::elements(fields.size())));
      if (v.has_source()) ctx.settle(e, v.source_end() - 1, ']');
      return std::unexpected(std::move(e));
    }
  }
  // With three fields and five elements, a[3] is the first surplus one. With positions on, the
  // error is placed just past its first byte, as if reading had stopped there; otherwise the
  // message names the full count, 5.
  if (count > fields.size()) {
    if (ctx.positions() && a[fields.size()].has_source()) {
      ParseError e = ReadContext::plain("trailing characters");
      e.kind = ErrorKind::Syntax;
      auto [line, column] = line_column(ctx.text(), a[fields.size()].source_begin() + 1);
      e.line = line;
      e.column = column;
      return std::unexpected(std::move(e));
    }
    return std::unexpected(
        ReadContext::plain(says::invalid_length(count, says::elements(fields.size()) + " in sequence")));
  }
  return {};
}

// read_members() over the object at the cursor, member by member.
Status stream_members(Cursor& c, const ReadContext& ctx, const Shape& shape, void* record) {
  // The cursor still stands on the opening brace here, which gives a depth error its place, so
  // step() has to come after. From here on the checks keep the order of read_members(), because
  // the fuzz target compares the outcomes of both paths.
  auto inner = ctx.enter_at(c.pos());
  if (!inner) return std::unexpected(std::move(inner.error()));
  c.step();
  const std::span<const FieldSpec> fields = shape.fields;
  std::uint64_t seen = 0;
  std::size_t after = 0;
  std::string key;
  for (bool first = true;; first = false) {
    char next = c.peek();
    if (next == '}') break;
    if (!first) {
      if (next != ',') return std::unexpected(broken_text(c));
      c.step();
    }
    if (!c.key(key) || c.peek() != ':') return std::unexpected(broken_text(c));
    const std::size_t colon = c.pos();
    c.step();
    const std::size_t i = find_field(fields, key, after);
    if (i == fields.size()) {
      if (shape.unknown == Unknown::Skip) {
        // An ignored member's value is passed over without building a tree for it.
        if (!c.skip()) return std::unexpected(broken_text(c));
        continue;
      }
      ParseError e = ReadContext::plain(says::unknown_field(key, keys_of(shape)));
      ctx.settle(e, colon, '}');
      return std::unexpected(std::move(e));
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) {
      ParseError e = ReadContext::plain(says::duplicate_field(key));
      ctx.settle(e, colon, '}');
      return std::unexpected(std::move(e));
    }
    seen |= bit;
    after = i + 1;
    if (fields[i].stream) {
      // The start is kept because a failing stream reader does not report where its value ends;
      // settle_streamed() needs it to find that end again.
      const std::size_t begin = c.pos();
      if (auto st = fields[i].stream(c, *inner, record); !st) {
        settle_streamed(ctx, begin, '}', st.error());
        return st;
      }
    } else {
      // A field without a stream function gets its value as a small tree and is read the same way
      // as in read_members().
      auto v = c.value();
      if (!v) return std::unexpected(std::move(v.error()));
      if (auto st = fields[i].read(*v, *inner, record); !st) {
        ctx.settle(st.error(), v->source_end(), '}');
        return st;
      }
    }
  }
  // The brace's offset is saved before stepping past it, as the missing field error below is
  // placed from it.
  const std::size_t close = c.pos();
  c.step();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if ((seen & (std::uint64_t{1} << i)) || fields[i].presence != Presence::Required) continue;
    ParseError e = ReadContext::plain(says::missing_field(fields[i].key));
    ctx.settle(e, close, '}');
    return std::unexpected(std::move(e));
  }
  return {};
}

// `first` is both read and cleared, so one flag shared across a run of fields puts commas between
// them and none in front.
void put_field_key(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  // Keys are the tables' own plain words and need no escaping.
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

Status read_fields(Value& v, const ReadContext& ctx, const Shape& shape, void* record, SkipTag skip) {
  if (v.is_object()) return read_members(v, ctx, shape, record, skip.member);
  // An array is taken only if the shape allows it; otherwise it gets the same type error as a
  // scalar.
  if (v.is_array() && shape.accept_array) return read_elements(v, ctx, shape, record, skip.first_element ? 1 : 0);
  return std::unexpected(ctx.invalid_type(v, shape.expecting));
}

Status stream_fields(Cursor& c, const ReadContext& ctx, const Shape& shape, void* record) {
  if (c.peek() == '{') return stream_members(c, ctx, shape, record);
  // Only objects are streamed. Anything else is built as a value and handed to read_fields(),
  // which accepts an array or words the type error.
  auto v = c.value();
  if (!v) return std::unexpected(std::move(v.error()));
  return read_fields(*v, ctx, shape, record);
}

// Writes members without the enclosing braces, so the caller can put others before them; it passes
// `first` as false if it has done so. A field with no `written` test is always written.
void write_fields(std::string& out, const Shape& shape, const void* record, bool first) {
  for (const FieldSpec& f : shape.fields) {
    if (f.written && !f.written(record)) continue;
    put_field_key(out, f.key, first);
    f.write(out, record);
  }
}

void write_compact_fields(std::string& out, const Shape& shape, const void* record) {
  out += '{';
  bool first = true;
  for (const FieldSpec& f : shape.fields) {
    // Absent fields are left out unless the shape asks for compact_nulls, in which case they go
    // through their normal write function.
    if (!shape.compact_nulls && f.absent && f.absent(record)) continue;
    put_field_key(out, f.key, first);
    f.write(out, record);
  }
  out += '}';
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Tagged records

namespace {

// The tag's row, or the error for a tag value.
std::expected<std::size_t, ParseError> tag_row(const Value& tag, const ReadContext& ctx, const TagSpec& shape) {
  // A tree built in code may hold a non-negative number as a signed integer; it names the same row.
  if (shape.index_tags && (tag.kind() == Kind::UInt || (tag.kind() == Kind::Int && tag.as_int() >= 0))) {
    // With three names, index 2 is the last accepted, and 3 is refused with "variant index 0 <= i
    // < 3".
    if (tag.as_uint() < shape.names.size()) return static_cast<std::size_t>(tag.as_uint());
    return std::unexpected(ctx.invalid_value(tag, "variant index 0 <= i < " + std::to_string(shape.names.size())));
  }
  // Numbers end up here as well when index tags are off or the number is negative, and are refused
  // as a wrong type.
  if (!tag.is_string()) return std::unexpected(ctx.invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < shape.names.size(); ++i)
    if (shape.names[i] == tag.as_string()) return i;
  return std::unexpected(ctx.error_at(tag, says::unknown_variant(tag.as_string(), shape.names)));
}

}  // namespace

std::expected<TagScan, ParseError> find_tag(const Value& v, const ReadContext& ctx, const TagSpec& shape) {
  if (v.is_object()) {
    auto inner = ctx.enter(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    const Object& o = v.as_object();
    std::optional<TagScan> found;
    // The scan goes on after the tag is found, both to notice a second tag and to check the depth
    // of the other members. Errors come in document order, so a member nested too deeply before
    // the tag is reported before a bad tag.
    for (std::size_t i = 0; i < o.size(); ++i) {
      const Member& m = o[i];
      if (m.first == shape.key) {
        if (found) {
          ParseError e = ReadContext::plain(says::duplicate_field(m.first));
          if (m.second.has_source()) ctx.settle(e, colon_before(ctx.text(), m.second), '}');
          return std::unexpected(std::move(e));
        }
        auto row = tag_row(m.second, *inner, shape);
        if (!row) return std::unexpected(std::move(row.error()));
        found = TagScan{*row, i};
      } else if (auto st = inner->check_depth(m.second); !st) {
        return std::unexpected(std::move(st.error()));
      }
    }
    if (!found) {
      ParseError e = ReadContext::plain(says::missing_field(shape.key));
      if (v.has_source()) ctx.settle(e, v.source_end() - 1, '}');
      return std::unexpected(std::move(e));
    }
    return *found;
  }
  if (v.is_array()) {
    auto inner = ctx.enter(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    const Array& a = v.as_array();
    if (a.empty()) {
      ParseError e = ReadContext::plain(says::missing_field(shape.key));
      if (v.has_source()) ctx.settle(e, v.source_end() - 1, ']');
      return std::unexpected(std::move(e));
    }
    auto row = tag_row(a[0], *inner, shape);
    if (!row) return std::unexpected(std::move(row.error()));
    // As with an object, the elements after the tag are depth-checked before any field is read.
    for (std::size_t i = 1; i < a.size(); ++i)
      if (auto st = inner->check_depth(a[i]); !st) return std::unexpected(std::move(st.error()));
    return TagScan{*row, 0};
  }
  return std::unexpected(ctx.invalid_type(v, shape.expecting));
}

std::expected<Tagged, ParseError> read_tag(const Value& v, const ReadContext& ctx, const TagSpec& shape) {
  auto scan = find_tag(v, ctx, shape);
  if (!scan) return std::unexpected(std::move(scan.error()));
  Tagged t;
  t.index = scan->index;
  t.positional = v.is_array();
  if (v.is_object()) {
    Object rest;
    // find_tag() succeeded, so at least the tag member is present and the subtraction cannot wrap.
    rest.reserve(v.size() - 1);
    for (std::size_t i = 0; i < v.size(); ++i)
      if (i != scan->position) rest.push_back(v.as_object()[i]);
    t.fields = Value(std::move(rest));
  } else {
    t.fields = Value(Array(v.as_array().begin() + 1, v.as_array().end()));
  }
  // The rest keeps the source range of the whole record, so a later missing field error still
  // lands at the original closing bracket.
  t.fields.set_source(v.source_begin(), v.source_end());
  return t;
}

std::expected<Tagged, ParseError> read_tag(Value&& v, const ReadContext& ctx, const TagSpec& shape) {
  // The scan runs before anything is changed, so `v` is left intact if the tag is refused. After
  // that the tag is erased in place, which spares the copy made by the const overload.
  auto scan = find_tag(v, ctx, shape);
  if (!scan) return std::unexpected(std::move(scan.error()));
  Tagged t;
  t.index = scan->index;
  t.positional = v.is_array();
  // The offsets are saved before `v` is moved from, and set again on the result.
  const std::uint32_t begin = v.source_begin(), end = v.source_end();
  if (v.is_object()) {
    Object& o = v.as_object();
    o.erase(o.begin() + static_cast<std::ptrdiff_t>(scan->position));
  } else {
    Array& a = v.as_array();
    a.erase(a.begin());
  }
  t.fields = std::move(v);
  t.fields.set_source(begin, end);
  return t;
}

// ---------------------------------------------------------------------------------------------
// Record writing

void put_key(std::string& out, std::string_view key) {
  // The comma is unconditional, so at least one member must already stand in the output. The key
  // is written unescaped and must contain no quotes, backslashes or control characters.
  out += ",\"";
  out += key;
  out += "\":";
}

void put_text(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  append_string(out, value);
}

void put_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  put_key(out, key);
  // An absent text is written as null, so the key is present either way.
  if (value) {
    append_string(out, *value);
  } else {
    out += "null";
  }
}

void put_name(std::string& out, std::string_view key, std::string_view name) {
  put_key(out, key);
  // The name goes out as it is, which suits fixed names that need no escaping; text from outside
  // belongs in put_text().
  out += '"';
  out += name;
  out += '"';
}

void put_number(std::string& out, std::string_view key, std::uint64_t value) {
  put_key(out, key);
  append_integer(out, value);
}

void put_bool(std::string& out, std::string_view key, bool value) {
  put_key(out, key);
  out += value ? "true" : "false";
}

Value string_array(const std::vector<std::string>& texts) {
  Array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return Value(std::move(out));
}

Value optional_string(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

}  // namespace common::json
