#pragma once

// URLs as web browsers read them (the WHATWG URL Standard): profile server addresses, tool and
// model provider endpoints, plugin origins and browser addresses all go through this one parser,
// so every place that accepts or refuses an address agrees with what a browser would do.
//
// A parsed `Url` keeps its parts apart (scheme, credentials, host, port, path, query, fragment)
// and keeps a missing query or fragment apart from an empty one ("https://h/?" has an empty
// query, "https://h/" none). `href()` serialises it back; the getters follow the names and
// forms of the browsers' URL object (`protocol()` ends in ":", `search()` starts with "?").

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::url {

enum class HostKind {
  Domain,  ///< an ASCII domain of a special scheme, lowercased and IDNA-converted
  IPv4,
  IPv6,
  Opaque,  ///< the host of a non-special scheme, percent-encoded as written
  Empty,   ///< "file:///x" or "sc://"; present but empty
};

struct Host {
  HostKind kind = HostKind::Empty;
  std::string text;                    ///< serialised form: domain, dotted IPv4, "[v6]" or opaque
  std::uint32_t ipv4 = 0;              ///< when kind is IPv4
  std::array<std::uint16_t, 8> ipv6{};  ///< when kind is IPv6
};

class Url {
 public:
  /// The whole URL serialised.
  std::string href() const;
  /// The same without the fragment.
  std::string href_without_fragment() const;

  /// Lowercase scheme, without ":".
  const std::string& scheme() const { return scheme_; }
  /// Scheme followed by ":".
  std::string protocol() const { return scheme_ + ":"; }
  /// Percent-encoded user name and password; empty when not given.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  /// The host, absent for URLs such as "mailto:x" or "sc:/p".
  const std::optional<Host>& host_record() const { return host_; }
  /// Serialised host ("" when absent), without the port.
  std::string hostname() const { return host_ ? host_->text : std::string(); }
  /// Serialised host with ":port" when a port other than the default is set.
  std::string host() const;
  /// The explicit port; absent when none was given or it equals the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  /// The explicit port, else the scheme's default port, else absent.
  std::optional<std::uint16_t> port_or_default() const;
  /// The port as browsers show it: digits or "".
  std::string port_text() const { return port_ ? std::to_string(*port_) : std::string(); }

  /// True for http, https, ws, wss, ftp and file, whose paths and hosts follow stricter rules.
  bool special() const;
  /// True for URLs like "mailto:x" whose path is one opaque text, not a list of segments.
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  /// The serialised path ("/a/b", "" for an empty non-special path, or the opaque path).
  std::string pathname() const;
  /// The path segments (empty for an opaque path).
  const std::vector<std::string>& path_segments() const { return path_; }

  /// The query without "?"; absent differs from empty.
  const std::optional<std::string>& query() const { return query_; }
  /// "?" and the query, or "" when the query is absent or empty.
  std::string search() const;
  /// The fragment without "#"; absent differs from empty.
  const std::optional<std::string>& fragment() const { return fragment_; }
  /// "#" and the fragment, or "" when the fragment is absent or empty.
  std::string hash() const;

  /// The ASCII serialisation of the origin: "https://h:8443" for tuple origins, "null" otherwise.
  std::string origin() const;

  /// Appends one path segment, percent-encoding it with the path set plus "/" (and "\" for special
  /// schemes) and "%", so the segment stays one segment; a trailing empty segment (the path ends
  /// in "/") is filled instead of kept. No effect on an opaque path. A "." or
  /// ".." segment is kept as given and is resolved when the text is read again; callers that
  /// take segments from outside refuse those.
  void push_path_segment(std::string_view segment);
  /// Replaces the path with "/" and no segments beyond the empty one (special URLs) or none.
  void clear_path();
  /// Replaces the path with `segments` as they stand: the caller has percent-encoded them, and
  /// empty ones are kept ({"a", "", "b"} is "/a//b"). No effect on an opaque path.
  void set_path_segments(std::vector<std::string> segments);
  /// Sets or removes the query; the text is percent-encoded with the query set.
  void set_query(std::optional<std::string_view> query);
  /// Sets the query from name and value pairs in application/x-www-form-urlencoded form, or
  /// removes it when `pairs` is empty.
  void set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
  /// Sets or removes the fragment (percent-encoded with the fragment set).
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

/// Parses `input` as an absolute URL, or relative to `base` when given. Leading and trailing C0
/// controls and spaces are removed and tabs and newlines inside are ignored, as browsers do.
/// Ill-formed UTF-8 is read as U+FFFD. The error is a short English phrase such as
/// "invalid port number".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

/// True for the special schemes: ftp, file, http, https, ws, wss.
bool is_special_scheme(std::string_view scheme);
/// 21 for ftp, 80 for http and ws, 443 for https and wss; absent for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

/// The host parser: a bracketed IPv6 address, an opaque host (`opaque` true, for non-special
/// schemes) or a domain that is converted to ASCII and may turn out to be an IPv4 address.
std::expected<Host, std::string> parse_host(std::string_view input, bool opaque);

/// Domain to ASCII: IDNA (UTS #46, nontransitional, Bidi and joiner checks, no hyphen checks, no
/// STD3 rules, no DNS length checks) for a domain holding non-ASCII characters; an ASCII domain is
/// only lowercased, "xn--" labels included, as browsers do. `strict` runs IDNA on every domain
/// with the STD3 rules and DNS lengths. Fails on an empty result or a forbidden domain character.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain,
                                                        bool strict = false);

/// IPv4 and IPv6 serialisations ("127.0.0.1"; "::1" without brackets, zeros compressed).
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

/// The percent-encode sets of the standard, each a superset of the one before it except where
/// noted.
enum class EncodeSet {
  C0Control,     ///< C0 controls and everything above "~"
  Fragment,      ///< C0Control + space " < > `
  Query,         ///< C0Control + space " # < >
  SpecialQuery,  ///< Query + '
  Path,          ///< Query + ? ^ ` { }
  Userinfo,      ///< Path + / : ; = @ [ \ ] |
  Component,     ///< Userinfo + $ % & + ,
  FormUrlencoded,  ///< Component + ! ' ( ) ~
};

/// True when the byte `c` is in `set`.
bool in_encode_set(unsigned char c, EncodeSet set);

/// Appends `text` (UTF-8 bytes) to `out`, writing each byte in `set` as "%XX" (uppercase hex).
/// With `space_as_plus`, a space becomes "+" (form encoding).
void percent_encode(std::string& out, std::string_view text, EncodeSet set,
                    bool space_as_plus = false);
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);

/// Turns each "%XX" (X a hex digit) into its byte; any other "%" is kept as it is. The result may
/// be ill-formed UTF-8.
std::string percent_decode(std::string_view text);

/// application/x-www-form-urlencoded: "a=1&b=x+y" to pairs. Empty sequences between "&" are
/// skipped, "+" is a space, percent-escapes are decoded and ill-formed UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
/// Pairs to "a=1&b=x+y" (names and values encoded with the form set, space as "+").
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace common::url
