/*
 * Parses URL text into a Url record, edits it and writes it back. parse hands over to Parser::run,
 * a state machine with the states of the WHATWG URL Standard, which cleans the input, splits it
 * and passes host text to parse_host; that yields an IPv6, IPv4, domain or opaque host. Components
 * are percent-encoded as they are stored, so href and the other getters only join strings.
 * Failures travel as std::unexpected messages, and a failed parse returns no partial record.
 */
#include "common/url.h"

#include "common/unicode.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <memory>

namespace common::url {

namespace {

// char_at yields bytes as 0 to 255, so -1 cannot clash with a real byte, and the states can treat
// the end of input as one more character.
constexpr int kEof = -1;

constexpr std::string_view kErrorNoBase = "relative URL without a base";
constexpr std::string_view kErrorEmptyHost = "empty host";
constexpr std::string_view kErrorPort = "invalid port number";
constexpr std::string_view kErrorDomainCharacter = "invalid domain character";
constexpr std::string_view kErrorIdna = "invalid international domain name";
constexpr std::string_view kErrorIpv4 = "invalid IPv4 address";
constexpr std::string_view kErrorIpv6 = "invalid IPv6 address";

std::unexpected<std::string> fail(std::string_view why) { return std::unexpected(std::string(why)); }

// Takes int so that kEof can be passed; it lies outside every range tested here and in the two
// functions below.
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_ascii_hex first, since anything that is not 0-9 or a-f is
// computed as if it were A-F.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) { return unicode::ascii_iequals(a, b); }

// '%' is not listed, so an opaque host may carry escapes such as "%41"; they are kept as written.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // parse_host has already decoded the domain once, so a '%' still present comes from a broken or
  // doubled escape: "%2541" becomes "%41" and is refused here.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Windows drive letters matter only to file URLs: "C:" or "C|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  // The Path state rewrites "C|" to "C:" before storing it, so code that looks at stored paths
  // needs only this form.
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  // The letter must be a whole segment: "C:/x" and "C:?q" qualify, "C:x" does not.
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// Encoded dots count as dots. Path encoding leaves '%' alone, so "%2E%2e" arrives here as it was
// typed.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// ---- IPv4 ----

// One dotted part: decimal, "0x" hex or leading-zero octal. Values are capped far above 2^32 so
// long digit runs cannot overflow; any such value is out of range anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part such as the middle of "1..2" is an error, not a zero.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "010" is octal 8, "08" fails on its second digit, a lone "0" stays decimal, and "0x" with
  // nothing after it is 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_ascii_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + digit, 1ULL << 40);
  }
  return value;
}

// Returns at least one part, even for an empty text, so callers may use back() unchecked. "1.2."
// gives "1", "2" and an empty last part. The parts are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A domain whose last label is a number is read as an IPv4 address ("127.1", "0x7f.1").
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // One trailing dot is ignored, as in "127.0.0.1.", while a text that is empty altogether is no
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits that are not valid octal, such as "09", still count. The host then fails in parse_ipv4
  // instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
  }
  return false;
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kErrorIpv4);
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail(kErrorIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Only the last part may span several bytes; each one before it is a single byte of the
    // address.
    if (numbers[i] > 255) return fail(kErrorIpv4);
  }
  // The last part fills the bytes the others leave. "127.1" has two parts, so the limit is 2^24
  // and the address is 1 + (127 << 24) = 0x7F000001. With four parts the limit is 256, with one it
  // is 2^32.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kErrorIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// ---- IPv6 ----

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint32_t, 8> address{};
  // piece is the index of the next 16-bit group to fill, and compress is the index just after
  // "::", or -1 if none was seen. For "1::2" the groups land at 0 and 2, and compress is 2.
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof;
  };
  if (at(p) == ':') {
    // An address may open with "::" but not with a single colon.
    if (at(p + 1) != ':') return fail(kErrorIpv6);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Input is left although all eight groups are taken.
    if (piece == 8) return fail(kErrorIpv6);
    if (at(p) == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compress != -1) return fail(kErrorIpv6);
      ++p;
      // The "::" takes up one group here, so it always stands for at least one zero group.
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // A fifth hex digit ends the loop and is then refused below, being neither a colon, a dot nor
    // the end.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return fail(kErrorIpv6);
      // The digits just read as hex are the first decimal number of the IPv4 part, so the cursor
      // goes back to read them again.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail(kErrorIpv6);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(kErrorIpv6);
          }
        }
        if (!is_ascii_digit(at(p))) return fail(kErrorIpv6);
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" is an error here, unlike in
            // parse_ipv4.
            return fail(kErrorIpv6);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          // Checking after each digit also keeps a long run of digits from overflowing.
          if (ipv4_piece > 255) return fail(kErrorIpv6);
          ++p;
        }
        // Two decimal numbers share one group: "1.2" becomes 0x0102, and piece moves on after the
        // second and the fourth number.
        address[piece] = address[piece] * 0x100 + static_cast<std::uint32_t>(ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kErrorIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error. In "1::" the next character is another colon, which
      // the top of the loop handles.
      if (at(p) == kEof) return fail(kErrorIpv6);
    } else if (at(p) != kEof) {
      return fail(kErrorIpv6);
    }
    address[piece] = value;
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups read after "::" to the end, last one first, and the zeros they swap with
    // fill the gap. For "1::2" piece is 3 and compress 2, so one swap takes the 2 from index 2 to
    // index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight groups must be written out.
    return fail(kErrorIpv6);
  }
  std::array<std::uint16_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint16_t>(address[i]);
  return out;
}

// ---- IDNA ----

const UIDNA* uts46(bool strict) {
  // ICU's IDNA objects are immutable after opening and safe to share between threads.
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> lenient = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    // If ICU cannot open the object, null is kept for the life of the process, and icu_to_ascii
    // reports every conversion with it as an error.
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(status) ? idna : nullptr,
                                                    uidna_close);
  }();
  // The STD3 rules limit ASCII characters in labels to letters, digits and hyphens. Both objects
  // are opened on the first call, whichever one it asks for.
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> std3 = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_USE_STD3_RULES,
                                  &status);
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(status) ? idna : nullptr,
                                                    uidna_close);
  }();
  return strict ? std3.get() : lenient.get();
}

std::expected<std::string, std::string> icu_to_ascii(std::string_view domain, bool strict) {
  const UIDNA* idna = uts46(strict);
  // ICU takes lengths as int32_t, so a longer domain must be refused before the cast.
  if (idna == nullptr || domain.size() > 0x7FFFFFFF) return fail(kErrorIdna);
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second attempt has room for the whole
      // name and a terminating NUL.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return fail(kErrorIdna);
    // Hyphen placement is never checked; DNS lengths only in strict mode.
    std::uint32_t ignored =
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (!strict) {
      ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    }
    // ICU reports faults in the name itself through info.errors and not through status, so both
    // must be checked.
    if ((info.errors & ~ignored) != 0) return fail(kErrorIdna);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return fail(kErrorIdna);
}

// ---- opaque hosts ----

std::expected<Host, std::string> parse_opaque_host(std::string_view s) {
  for (const char ch : s) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) {
      return fail(kErrorDomainCharacter);
    }
  }
  Host host;
  host.kind = s.empty() ? HostKind::Empty : HostKind::Opaque;
  // Bytes outside ASCII are encoded one by one, so "é" becomes "%C3%A9". No lowercasing or IDNA is
  // applied to opaque hosts.
  host.text = percent_encode(s, EncodeSet::C0Control);
  return host;
}

// Removes the last path segment, except a lone normalised drive letter of a file URL.
void shorten_path(std::vector<std::string>& path, std::string_view scheme) {
  if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  // On an empty path nothing happens, so ".." cannot climb above the root.
  if (!path.empty()) path.pop_back();
}

// Input as the parser sees it: valid UTF-8, without leading and trailing C0 controls and spaces,
// and without any tab or newline.
std::string prepare_input(std::string_view raw) {
  // view points into this string, so it has to stay alive until the copy below is made.
  const std::string valid = unicode::to_valid_utf8(raw);
  std::string_view view = valid;
  while (!view.empty() && static_cast<unsigned char>(view.front()) <= 0x20) view.remove_prefix(1);
  while (!view.empty() && static_cast<unsigned char>(view.back()) <= 0x20) view.remove_suffix(1);
  std::string out;
  out.reserve(view.size());
  for (const char ch : view) {
    // These are dropped in the middle of the text too, so "ht", a tab and "tp:" read as "http:".
    // Inner spaces stay.
    if (ch != '\t' && ch != '\n' && ch != '\r') out += ch;
  }
  return out;
}

}  // namespace

// ---- the basic URL parser ----

class Parser {
 public:
  // Keeps no state between calls, since run holds everything in locals. It writes the members of
  // Url directly, so the class must grant it access.
  static std::expected<Url, std::string> run(std::string_view raw, const Url* base);
};

// Handles one character per turn. A state that wants its successor to see the same character steps
// p back before the loop's ++p. The end arrives as kEof at p == n, which lets each state finish
// its buffer; stepping back there puts p below n, so the loop runs once more and the next state
// sees kEof as well.
std::expected<Url, std::string> Parser::run(std::string_view raw, const Url* base) {
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
    File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  const std::string in = prepare_input(raw);
  // The cursor is signed because stepping back from the first character makes it -1.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  Url url;
  State state = State::SchemeStart;
  // Collects the text of the part being read. The state that uses it up must clear it, or the
  // leftover would run into the next part.
  std::string buffer;
  bool at_sign_seen = false;
  // Keeps the colons of "[::1]" from being taken for the start of a port.
  bool inside_brackets = false;
  bool password_token_seen = false;

  const auto char_at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  // The text after position i, used to look ahead past the current character.
  const auto remaining = [&](std::ptrdiff_t i) -> std::string_view {
    return i + 1 <= n ? std::string_view(in).substr(static_cast<std::size_t>(i + 1))
                      : std::string_view();
  };
  // The text from position i on, current character included.
  const auto from = [&](std::ptrdiff_t i) -> std::string_view {
    return i <= n ? std::string_view(in).substr(static_cast<std::size_t>(i)) : std::string_view();
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = char_at(p);
    // Taken before the switch, so a state that sets scheme_ during this turn has to call
    // url.special() instead.
    const bool special = url.special();
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower_char(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower_char(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          // Tested first because "file" is a special scheme too, but has states of its own.
          if (url.scheme_ == "file") {
            // File sets the host and copies what it needs from a file base.
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::PathOrAuthority;
            // Skips the first slash, so the next state decides on the character after it.
            ++p;
          } else {
            // An engaged empty string marks the path as opaque, as in "mailto:a", and OpaquePath
            // appends to it.
            url.opaque_path_ = std::string();
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // The text had no scheme after all, so reading starts over at the first character; ++p
          // turns -1 into 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        // A base with an opaque path has no segments to resolve against, so only a fragment can be
        // added to it.
        if (base == nullptr || (base->has_opaque_path() && c != '#')) return fail(kErrorNoBase);
        if (base->has_opaque_path() && c == '#') {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme_ = base->scheme_;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Starts from the whole base and replaces what the input overrides. An empty input
          // therefore gives the base without its fragment.
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            // A new path drops the base's query and its last segment: "c" against "/a/b?q" gives
            // "/a/c".
            url.query_.reset();
            shorten_path(url.path_, url.scheme_);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // Two slashes replace the authority and keep only the scheme of the base.
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the base's authority but none of its path, which is still empty
          // here.
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining(p).starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials. For "a@b@c" the user name
          // becomes "a%40b" and the host is "c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char ch : buffer) {
            // Only the first colon separates the password; later ones are encoded, so "u:p:q" has
            // the password "p%3Aq".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            std::string& target = password_token_seen ? url.password_ : url.username_;
            percent_encode(target, std::string_view(&ch, 1), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(kErrorEmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          // A port needs a host before it, whatever the scheme.
          if (buffer.empty()) return fail(kErrorEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // Hands the delimiter on to PathStart.
          --p;
          if (special && buffer.empty()) return fail(kErrorEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            // Leading zeros are dropped so that the length test counts real digits: "00080"
            // becomes "80". If all are zeros, the last one is kept as port 0.
            std::size_t start = buffer.find_first_not_of('0');
            if (start == std::string::npos) start = buffer.size() - 1;
            const std::string_view digits = std::string_view(buffer).substr(start);
            // At most five digits reach from_chars, so the value fits and its result needs no
            // check.
            if (digits.size() > 5) return fail(kErrorPort);
            unsigned value = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (value > 65535) return fail(kErrorPort);
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = port;
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(kErrorPort);
        }
        break;

      case State::File:
        // Needed when a relative input reaches this state through NoScheme, which leaves the
        // scheme unset.
        url.scheme_ = "file";
        url.host_ = Host{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A path that brings its own drive, such as "C|/x", replaces the base path as a whole
            // instead of only its last segment.
            if (!starts_with_windows_drive_letter(from(p))) {
              shorten_path(url.path_, url.scheme_);
            } else {
              url.path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(from(p)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // The buffer is not cleared in this branch, because the Path state takes it over as a
          // segment.
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a host.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = Host{};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            if (host->text == "localhost") host = Host{};
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // A ".." at the very end leaves a trailing slash: "/a/b/.." becomes "a" plus an empty
          // segment, "/a/". Followed by a slash, it adds nothing, since another segment is still
          // to come.
          if (is_double_dot(buffer)) {
            shorten_path(url.path_, url.scheme_);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            // Empty segments are kept, so "/a//b" has three.
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          const char ch = static_cast<char>(c);
          // '%' is not in the path set, so escapes already in the input are not encoded a second
          // time.
          percent_encode(buffer, std::string_view(&ch, 1), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would be lost when either is removed.
          const int next = char_at(p + 1);
          *url.opaque_path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          const char ch = static_cast<char>(c);
          // Encodes only controls and bytes above 0x7E; characters such as '<' or '"' stay as
          // written.
          percent_encode(*url.opaque_path_, std::string_view(&ch, 1), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // Whichever state switched here has already set query_ to an empty string, so it can be
          // dereferenced. Special schemes encode the single quote as well.
          percent_encode(*url.query_, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        // Nothing ends a fragment but the end of input, so a further '#' is kept as text.
        if (c != kEof) {
          const char ch = static_cast<char>(c);
          percent_encode(*url.fragment_, std::string_view(&ch, 1), EncodeSet::Fragment);
        }
        break;
    }
    // Tested after the switch, so the state at the end has handled kEof before the loop stops.
    if (p >= n) break;
  }
  return url;
}

std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  // What the result needs from base is copied, so base has to live only during the call. A null
  // base accepts absolute URLs only.
  return Parser::run(input, base);
}

// ---- hosts ----

std::expected<Host, std::string> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail(kErrorIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    Host host;
    host.kind = HostKind::IPv6;
    host.ipv6 = *address;
    // Writing the text anew from the parsed groups gives every spelling the same form: "[0:0::1]"
    // becomes "[::1]".
    host.text = "[" + serialize_ipv6(*address) + "]";
    return host;
  }
  if (opaque) return parse_opaque_host(input);
  // Decoding comes first, so "ex%61mple" is "example". The decoded bytes need not be UTF-8, hence
  // the repair before the domain is converted.
  const std::string domain = unicode::to_valid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  Host host;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    host.kind = HostKind::IPv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain, bool strict) {
  std::string result;
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (!strict && ascii) {
    // ASCII domains are only lowercased: browsers accept "xn--" labels that do not decode.
    result = unicode::ascii_lower(domain);
  } else {
    auto converted = icu_to_ascii(domain, strict);
    if (!converted) return converted;
    result = std::move(*converted);
  }
  // The conversion can drop characters, so a domain of nothing but soft hyphens ends up empty.
  if (result.empty()) return fail(kErrorIdna);
  for (const char ch : result) {
    // The check has to follow the conversion, because mapping can produce forbidden ASCII: a
    // full-width percent sign becomes '%'.
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return fail(kErrorDomainCharacter);
    }
  }
  return result;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting at 1 leaves a single zero group written as "0", and the strict comparison below keeps
  // the first of two equal runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The group before has already written one colon, so one more completes "::"; at the start
      // both are needed. The groups 1,0,0,2,0,0,0,3 give "1:0:0:2::3".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, address[i], 16).ptr;
    out.append(digits, end);
    if (i != 7) out += ':';
  }
  return out;
}

// ---- schemes ----

bool is_special_scheme(std::string_view scheme) {
  // Compares exactly, so the scheme must be in lower case, as the parser stores it.
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // "file" ends up here as well: it is special but has no port.
  return std::nullopt;
}

// ---- the URL record ----

bool Url::special() const { return is_special_scheme(scheme_); }

std::string Url::host() const {
  if (!host_) return {};
  // The parser leaves out default ports, so a stored port is one that has to be shown.
  if (!port_) return host_->text;
  return host_->text + ":" + std::to_string(*port_);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  // Each segment brings its own leading slash: one empty segment gives "/", "a" and an empty one
  // give "/a/", and no segments give an empty string.
  for (const std::string& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // A bare "?" counts as no search here, although href still writes it, because href asks only
  // whether query_ is set.
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::href_without_fragment() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // "web+demo:/.//p": without "/." the path would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    if (opaque_path_) {
      const auto inner = parse(*opaque_path_);
      // The inner URL must be http or https, so the nested call takes the tuple branch below and
      // goes no deeper.
      if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    }
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  // Other schemes, "file" among them, get an opaque origin, written as "null".
  return "null";
}

void Url::push_path_segment(std::string_view segment) {
  if (opaque_path_) return;
  std::string encoded;
  for (const char ch : segment) {
    // The segment is taken as plain text, so '%' is encoded as well, unlike in the parser: "a/b"
    // becomes "a%2Fb" and "a%2Fb" becomes "a%252Fb". No character can split it into two segments.
    if (ch == '/' || (ch == '\\' && special()) || ch == '%') {
      encoded += ch == '/' ? "%2F" : ch == '\\' ? "%5C" : "%25";
    } else {
      percent_encode(encoded, std::string_view(&ch, 1), EncodeSet::Path);
    }
  }
  // A path ending in "/" ends in an empty segment; appending fills it, so "/v1/" and "x" give
  // "/v1/x" and a special URL's bare "/" gives "/x".
  if (!path_.empty() && path_.back().empty()) {
    path_.back() = std::move(encoded);
  } else {
    path_.push_back(std::move(encoded));
  }
}

void Url::clear_path() {
  if (opaque_path_) return;
  path_.clear();
  // A special URL keeps one empty segment, so its pathname is "/" and not empty.
  if (special()) path_.emplace_back();
}

void Url::set_path_segments(std::vector<std::string> segments) {
  if (opaque_path_) return;
  // Stored without encoding or checks, so the caller must pass segments that are already
  // percent-encoded.
  path_ = std::move(segments);
}

void Url::set_query(std::optional<std::string_view> query) {
  // No value removes the query along with its "?", while an empty text keeps a bare "?" in href.
  if (!query) {
    query_.reset();
    return;
  }
  // '#' is encoded so that it cannot start a fragment, but '%' is not, so escapes in the given
  // text pass through.
  query_ = percent_encode(*query, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

void Url::set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) {
    query_.reset();
  } else {
    query_ = serialize_form(pairs);
  }
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  fragment_ = percent_encode(*fragment, EncodeSet::Fragment);
}

// ---- percent-encoding ----

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and all bytes outside ASCII are encoded in every set, so the cases below deal
  // with printable ASCII only.
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      // The sets build on each other from Query through Path, Userinfo and Component to
      // FormUrlencoded, so a character added to one reaches those after it. This set and Fragment
      // stand outside that chain.
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::Component:
      // The range is '$', '%' and '&'. From this set on '%' is encoded, so encoding a text twice
      // doubles its escapes.
      return in_encode_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' ||
             c == ',';
    case EncodeSet::FormUrlencoded:
      // Apart from letters and digits, only '*', '-', '.' and '_' are left as they are.
      return in_encode_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') ||
             c == '~';
  }
  return true;
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Must come before the set test, which would turn the space into "%20". A real '+' is in the
    // form set and becomes "%2B", so the two stay apart.
    if (space_as_plus && c == ' ') {
      out += '+';
    } else if (in_encode_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  // The overload above appends to its target without clearing it, which lets the parser build
  // components byte by byte.
  percent_encode(out, text, set, space_as_plus);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as text, as in "100%" or "%zz". Decoding is a
    // single pass, so "%2541" gives "%41". The result may hold any bytes and need not be UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- application/x-www-form-urlencoded ----

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // When start equals the size, the last turn sees an empty piece and skips it; start then passes
  // the size and the loop ends. An empty query gives no pairs.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view sequence = query.substr(start, end - start);
    start = end + 1;
    if (sequence.empty()) continue;
    const std::size_t eq = sequence.find('=');
    std::string name(sequence.substr(0, eq));
    // Only the first '=' separates: "a=b=c" has the value "b=c", and "a" alone has an empty one.
    std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
    // Must happen before decoding, or a '+' that came from "%2B" would turn into a space.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    pairs.emplace_back(unicode::to_valid_utf8(percent_decode(name)),
                       unicode::to_valid_utf8(percent_decode(value)));
  }
  return pairs;
}

std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so out is non-empty from the second pair on, even if the
    // first name and value are both empty.
    if (!out.empty()) out += '&';
    percent_encode(out, name, EncodeSet::FormUrlencoded, true);
    out += '=';
    percent_encode(out, value, EncodeSet::FormUrlencoded, true);
  }
  return out;
}

}  // namespace common::url
