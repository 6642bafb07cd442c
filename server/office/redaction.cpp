#include "server/office/redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/unicode.h"

namespace server::office::runtime {

namespace {

// ---- a credential in the forms a text can hold it -------------------------------------------

// How many readings deep an escaped credential is looked for: the text's own JSON, a JSON text
// inside one of its strings, and one unescape more.
constexpr int kEscapeReadings = 3;
// A piece of a credential that is not a character (bytes that are not UTF-8): only itself.
constexpr char32_t kNoScalar = 0xFFFFFFFF;

// The places where one character of a credential can end, from one place of a text: a handful.
class Ends {
 public:
  void add(std::size_t at) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (at_[i] == at) return;
    }
    if (count_ < at_.size()) at_[count_++] = at;
  }
  bool empty() const { return count_ == 0; }
  const std::size_t* begin() const { return at_.data(); }
  const std::size_t* end() const { return at_.data() + count_; }

 private:
  std::array<std::size_t, 16> at_;
  std::size_t count_ = 0;
};

// JSON's short escape letter of `c`, or 0 when it has none.
char short_escape(char32_t c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

void ends_of(std::string_view text, std::size_t at, char32_t c, std::string_view literal, int readings, Ends& out);

void ascii_ends(std::string_view text, std::size_t at, char c, int readings, Ends& out) {
  ends_of(text, at, static_cast<unsigned char>(c), std::string_view(&c, 1), readings, out);
}

// Where "u" and the four hex digits of `unit` (in either case) end, from just after an escape's
// backslash.
void unit_ends(std::string_view text, std::size_t at, std::uint32_t unit, int readings, Ends& out) {
  Ends now;
  ascii_ends(text, at, 'u', readings, now);
  for (int shift = 12; shift >= 0 && !now.empty(); shift -= 4) {
    const unsigned nibble = (unit >> shift) & 0xF;
    Ends next;
    for (const std::size_t from : now) {
      ascii_ends(text, from, "0123456789abcdef"[nibble], readings, next);
      if (nibble >= 10) ascii_ends(text, from, "0123456789ABCDEF"[nibble], readings, next);
    }
    now = next;
  }
  for (const std::size_t end : now) out.add(end);
}

// Where the character `c` (`literal` its bytes) ends when written from `at`: as itself, or,
// within `readings` readings, as a JSON escape whose backslash and letters may be escaped again.
// Every escape begins with a backslash byte, so text without one is settled at once.
void ends_of(std::string_view text, std::size_t at, char32_t c, std::string_view literal, int readings, Ends& out) {
  if (text.substr(at).starts_with(literal)) out.add(at + literal.size());
  if (readings == 0 || at >= text.size() || text[at] != '\\' || c == kNoScalar) return;
  Ends slashes;
  ascii_ends(text, at, '\\', readings - 1, slashes);
  for (const std::size_t after : slashes) {
    if (const char letter = short_escape(c)) ascii_ends(text, after, letter, readings - 1, out);
    if (c <= 0xFFFF) {
      unit_ends(text, after, c, readings - 1, out);
      continue;
    }
    const std::uint32_t offset = c - 0x10000;
    Ends high;
    unit_ends(text, after, 0xD800 + (offset >> 10), readings - 1, high);
    for (const std::size_t h : high) {
      Ends second;
      ascii_ends(text, h, '\\', readings - 1, second);
      for (const std::size_t s : second) unit_ends(text, s, 0xDC00 + (offset & 0x3FF), readings - 1, out);
    }
  }
}

// Where the backslashes beginning at `at` end (a backslash may be written "\u005c" too, after
// one).
std::size_t past_backslashes(std::string_view text, std::size_t at) {
  std::size_t next = at;
  for (;;) {
    if (next < text.size() && text[next] == '\\') {
      ++next;
    } else if (next > at && next + 4 < text.size() && text[next] == 'u' && text[next + 1] == '0' &&
               text[next + 2] == '0' && text[next + 3] == '5' &&
               (text[next + 4] == 'c' || text[next + 4] == 'C')) {
      next += 5;
    } else {
      return next;
    }
  }
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(char c) {
  return static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// What follows the backslashes that begin at `at`, as far as an escape of a character needs it:
// the letter after them and, after a "u", its four digits' value when all four stand as
// themselves (-1 when they do not).
struct EscapeStart {
  std::size_t at;
  char letter;  // 0 when nothing follows
  std::int32_t unit;
};

EscapeStart escape_at(std::string_view text, std::size_t at) {
  const std::size_t letter = past_backslashes(text, at);
  EscapeStart start{at, letter > at && letter < text.size() ? text[letter] : '\0', -1};
  if (start.letter == 'u' && letter + 4 < text.size()) {
    std::int32_t unit = 0;
    for (std::size_t i = letter + 1; i <= letter + 4 && unit >= 0; ++i)
      unit = hex_digit(text[i]) ? unit * 16 + static_cast<std::int32_t>(hex_value(text[i])) : -1;
    start.unit = unit;
  }
  return start;
}

// Whether an escape of one character can go on from an `EscapeStart`: the character's short
// escape letter, or the "u" of a "\uXXXX" whose digits are those of the character (beyond
// U+FFFF, of its first surrogate) or those of the letter that goes on the escape, itself escaped
// ("\u005c\u0075..." reads as "\u..."), or digits written as escapes themselves, which only the
// whole walk can tell. Most backslashes of a text ("\n", "\"", another character's "\u00e9") are
// ruled out by this one look.
class EscapeTest {
 public:
  explicit EscapeTest(char32_t c)
      : own_(c == kNoScalar ? 0 : short_escape(c)),
        unit_(static_cast<std::int32_t>(c <= 0xFFFF ? c : 0xD800 + ((c - 0x10000) >> 10))),
        escapes_(c != kNoScalar) {}

  bool may_go_on(const EscapeStart& start) const {
    if (!escapes_ || start.letter == 0) return false;
    if (own_ != 0 && start.letter == own_) return true;
    return start.letter == 'u' && (start.unit < 0 || start.unit == unit_ || start.unit == 'u' ||
                                   (own_ != 0 && start.unit == own_));
  }
  bool escapes() const { return escapes_; }
  char own() const { return own_; }
  std::int32_t unit() const { return unit_; }

 private:
  char own_;
  std::int32_t unit_;
  bool escapes_;
};

struct Piece {
  char32_t scalar;  // kNoScalar for bytes that are not UTF-8
  std::string_view bytes;
};

// A credential as the matcher walks it: its characters, and whether it holds a backslash (whose
// literal and escaped forms can both stand at one place).
struct Credential {
  std::vector<Piece> pieces;
  bool backslash = false;
};

Credential credential_of(std::string_view text) {
  Credential value;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = common::unicode::decode(text, i);
    value.pieces.push_back({d.valid ? d.scalar : kNoScalar, text.substr(i, d.length)});
    i += d.length;
  }
  value.backslash = text.find('\\') != std::string_view::npos;
  return value;
}

// The end of the longest way `value` is written from `at`, or npos when it is not. Characters
// written as they are are followed first (a character and an escape of it cannot both begin at
// one place, a backslash apart); the escaped forms are looked at from the first that is not.
std::size_t occurrence_end(std::string_view text, std::size_t at, const Credential& value) {
  std::size_t i = 0, pos = at;
  if (!value.backslash) {
    while (i < value.pieces.size()) {
      const std::string_view bytes = value.pieces[i].bytes;
      const bool same = bytes.size() == 1 ? pos < text.size() && text[pos] == bytes[0]
                                          : text.substr(pos).starts_with(bytes);
      if (!same) break;
      pos += bytes.size();
      ++i;
    }
    if (i == value.pieces.size()) return pos;
    if (!EscapeTest(value.pieces[i].scalar).may_go_on(escape_at(text, pos))) return std::string_view::npos;
  }
  Ends now;
  now.add(pos);
  for (; i < value.pieces.size(); ++i) {
    const Piece& piece = value.pieces[i];
    Ends next;
    for (const std::size_t from : now) ends_of(text, from, piece.scalar, piece.bytes, kEscapeReadings, next);
    if (next.empty()) return std::string_view::npos;
    now = next;
  }
  return *std::max_element(now.begin(), now.end());
}

// Where an occurrence found at `at` begins once it takes the escape of the text it starts inside
// ("\u" and up to three of its digits before it) and the backslashes right before that, never
// before `floor` (the end of the previous occurrence).
std::size_t escape_start(std::string_view text, std::size_t at, std::size_t floor) {
  std::size_t start = at;
  for (std::size_t digits = 0; digits < 4 && at >= floor + digits + 2; ++digits) {
    const std::size_t u = at - digits - 1;
    if (text[u] == 'u' && text[u - 1] == '\\') {
      start = u - 1;
      break;
    }
    if (!hex_digit(text[u])) break;
  }
  while (start > floor && text[start - 1] == '\\') --start;
  return start;
}

// Each place of a text where an escaped character can begin (every backslash of a run of them:
// the first ones may be backslashes of the text itself, written "\\"), with what they hold at a
// glance: the letters after them and the digits of their "\uXXXX", so that a credential whose
// first character none of them can escape is looked for as it is only.
class Escapes {
 public:
  explicit Escapes(std::string_view text) {
    std::size_t at = text.find('\\');
    if (at == std::string_view::npos) return;
    units_.resize(kUnits / 64);
    starts_.reserve(text.size() / 16);
    while (at != std::string_view::npos) {
      const EscapeStart start = escape_at(text, at);
      const std::size_t run_end = past_backslashes(text, at);
      for (std::size_t slash = at; slash < run_end; ++slash) {
        if (text[slash] == '\\') starts_.push_back({slash, start.letter, start.unit});
      }
      letters_[static_cast<unsigned char>(start.letter)] = true;
      if (start.letter == 'u') {
        if (start.unit < 0) {
          unknown_unit_ = true;
        } else {
          units_[static_cast<std::size_t>(start.unit) / 64] |= std::uint64_t{1} << (start.unit % 64);
        }
      }
      at = text.find('\\', run_end);
    }
  }

  bool empty() const { return starts_.empty(); }
  std::span<const EscapeStart> starts() const { return starts_; }
  /// Whether some start may begin an escape of the character `test` is for.
  bool may_hold(const EscapeTest& test) const {
    if (!test.escapes()) return false;
    if (test.own() != 0 && letters_[static_cast<unsigned char>(test.own())]) return true;
    if (!letters_['u']) return false;
    auto holds = [&](std::size_t unit) { return ((units_[unit / 64] >> (unit % 64)) & 1) != 0; };
    return unknown_unit_ || holds(static_cast<std::size_t>(test.unit())) || holds('u') ||
           (test.own() != 0 && holds(static_cast<unsigned char>(test.own())));
  }

 private:
  static constexpr std::size_t kUnits = 0x10000;
  std::vector<EscapeStart> starts_;
  std::array<bool, 256> letters_{};
  std::vector<std::uint64_t> units_;
  bool unknown_unit_ = false;
};

// Replaces every occurrence of `value` in `text` (as `redact` defines it), left to right without
// overlaps, and tells whether there was one; `escapes` are those of `text`. An occurrence begins
// with the value's first byte, or with an escape of its first character.
bool replace_occurrences(std::string& text, std::string_view value, const Escapes& escapes) {
  std::string kept;
  std::size_t copied = 0;
  auto replace = [&](std::size_t start, std::size_t end) {
    kept.append(text, copied, start - copied);
    kept += kRedacted;
    copied = end;
  };
  if (escapes.empty()) {
    // Without a backslash only the value itself can stand in the text.
    for (std::size_t at; (at = text.find(value, copied)) != std::string::npos;) replace(at, at + value.size());
  } else {
    const Credential walked = credential_of(value);
    const EscapeTest first(walked.pieces.front().scalar);
    const auto starts = escapes.may_hold(first) ? escapes.starts() : std::span<const EscapeStart>();
    auto escape = starts.begin();
    std::size_t literal = text.find(value.front());
    for (std::size_t from = 0;;) {
      if (literal != std::string::npos && literal < from) literal = text.find(value.front(), from);
      while (escape != starts.end() && (escape->at < from || !first.may_go_on(*escape))) ++escape;
      const std::size_t at = std::min(literal, escape != starts.end() ? escape->at : std::string::npos);
      if (at == std::string::npos) break;
      // The value's first byte, then its second or the backslash of an escape: most places where
      // the first byte stands are settled by the byte after it.
      const bool settled = at == literal && value.size() > 1 && !walked.backslash &&
                           (at + 1 >= text.size() || (text[at + 1] != value[1] && text[at + 1] != '\\'));
      const std::size_t end = settled ? std::string_view::npos : occurrence_end(text, at, walked);
      if (end == std::string_view::npos) {
        from = at + 1;
        continue;
      }
      replace(escape_start(text, at, copied), end);
      from = end;
    }
  }
  if (copied == 0) return false;
  kept.append(text, copied, std::string::npos);
  text = std::move(kept);
  return true;
}

}  // namespace

std::string redact(std::string_view text, std::span<const std::string> credentials) {
  return std::string(common::unicode::cut(redact_whole(text, credentials), kRedactedCap));
}

std::string redact_whole(std::string_view text, std::span<const std::string> credentials) {
  std::string out(text);
  Escapes escapes(out);
  for (const auto& value : credentials) {
    if (value.size() > 3 && replace_occurrences(out, value, escapes)) escapes = Escapes(out);
  }
  return out;
}

std::string storable(std::string_view text) {
  std::string out = common::unicode::to_valid_utf8(text);
  if (out.find('\0') == std::string::npos) return out;
  std::string kept;
  kept.reserve(out.size() + 16);
  for (const char c : out) {
    if (c == '\0') {
      kept += "\xEF\xBF\xBD";
    } else {
      kept += c;
    }
  }
  return kept;
}

}  // namespace server::office::runtime
