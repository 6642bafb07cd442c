/*
 * Checks URL parsing, editing, percent-encoding, form queries and domain-to-ASCII conversion,
 * first with hand-written tables and then with JSON conformance data read from the source tree.
 * Inputs that should parse mostly go through parsed(), while tests of refusals call url::parse
 * directly to look at the error. The conformance tests load their entries with read_test_data,
 * take text fields out with member, and end by comparing how many entries ran with a fixed number,
 * so a shortened data set cannot pass unnoticed. Inputs that the platform's ICU maps by older
 * tables are pinned as an exact set in one test and left out by code point in another.
 */
#include "common/url.h"

#include "common/json.h"
#include "common/unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace url = common::url;

namespace {

// EXPECT is used because ASSERT returns without a value and so compiles only in void functions. A
// refused text fails the test but still yields a default Url, and the caller's later checks run on
// that.
url::Url parsed(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text << ": " << (u ? "" : u.error());
  return u.value_or(url::Url{});
}

}  // namespace

// The host kinds and serialised hosts the local-address rules depend on.
TEST(UrlHost, KindsAndSerialisedForms) {
  struct Case {
    std::string input;
    url::HostKind kind;
    // The text form of the host: IPv6 keeps its brackets, and an empty host gives "".
    std::string hostname;
  };
  const std::vector<Case> cases = {
      {"http://LOCALHOST/", url::HostKind::Domain, "localhost"},
      {"http://127.1/", url::HostKind::IPv4, "127.0.0.1"},
      {"http://0x7f.1/", url::HostKind::IPv4, "127.0.0.1"},
      {"http://0177.0.0.1/", url::HostKind::IPv4, "127.0.0.1"},
      {"http://2130706433/", url::HostKind::IPv4, "127.0.0.1"},
      {"http://127.0.0.1./", url::HostKind::IPv4, "127.0.0.1"},
      {"http://0x/", url::HostKind::IPv4, "0.0.0.0"},
      {"http://[0:0:0:0:0:0:0:1]/", url::HostKind::IPv6, "[::1]"},
      {"http://[::ffff:127.0.0.1]/", url::HostKind::IPv6, "[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", url::HostKind::IPv6, "[1:0:0:2::3]"},
      {"http://[1:0:2:0:3:0:4:0]/", url::HostKind::IPv6, "[1:0:2:0:3:0:4:0]"},
      {"http://[0:0:1:0:0:2:0:0]/", url::HostKind::IPv6, "[::1:0:0:2:0:0]"},
      {"https://b\xC3\xBC" "cher.example/", url::HostKind::Domain, "xn--bcher-kva.example"},
      {"https://ex%41mple.com/", url::HostKind::Domain, "example.com"},
      {"http://1.2.3.x/", url::HostKind::Domain, "1.2.3.x"},
      {"sc://H%41st/", url::HostKind::Opaque, "H%41st"},
      {"sc://\xC3\xA9/", url::HostKind::Opaque, "%C3%A9"},
      {"sc:///p", url::HostKind::Empty, ""},
      {"file://localhost/x", url::HostKind::Empty, ""},
  };
  for (const Case& c : cases) {
    const url::Url u = parsed(c.input);
    // Must stop here on failure, since the next check dereferences the record. An empty host still
    // has a record, of kind Empty.
    ASSERT_TRUE(u.host_record().has_value()) << c.input;
    EXPECT_EQ(u.host_record()->kind, c.kind) << c.input;
    EXPECT_EQ(u.hostname(), c.hostname) << c.input;
  }
  // The address is one number with the first part in the highest byte: 127 is 0x7F, the final 1
  // the lowest byte.
  EXPECT_EQ(parsed("http://127.0.0.1/").host_record()->ipv4, 0x7F000001u);
  // Eight 16-bit pieces in written order, so ::1 has its 1 in the last place.
  const std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(parsed("http://[::1]/").host_record()->ipv6, loopback);
  EXPECT_FALSE(parsed("mailto:x").host_record().has_value());
  EXPECT_FALSE(parsed("sc:/p").host_record().has_value());
}

TEST(UrlHost, RefusesBadHostsWithAPhrase) {
  struct Case {
    std::string input, error;
  };
  // Many cases sit just past a limit: 256 does not fit a byte, 0x100000000 is one more than 32
  // bits hold, 65536 is one above the highest port, and 1.2.3.4.5 has a part too many. Escapes are
  // decoded before the domain is checked, so h%00 fails for its NUL and a%25b for the "%" that %25
  // stands for.
  const std::vector<Case> cases = {
      {"http://", "empty host"},
      {"http://u@/", "empty host"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://h%00/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://\xE2\x80\x8D.example/", "invalid international domain name"},  // lone ZWJ
      {"http://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"sc://a b/", "invalid domain character"},
      {"/relative", "relative URL without a base"},
      {"", "relative URL without a base"},
  };
  for (const Case& c : cases) {
    const auto u = url::parse(c.input);
    // error() may only be read when there is no value, so a text that parses after all must end
    // the test here.
    ASSERT_FALSE(u.has_value()) << c.input << " gave " << u->href();
    EXPECT_EQ(u.error(), c.error) << c.input;
  }
}

TEST(UrlParse, KeepsMissingAndEmptyQueryAndFragmentApart) {
  const url::Url none = parsed("https://h/p");
  EXPECT_FALSE(none.query().has_value());
  EXPECT_FALSE(none.fragment().has_value());
  // A bare "?" and a bare "#" each set their part to an empty string, which is not the same as
  // leaving it out.
  const url::Url empty = parsed("https://h/p?#");
  ASSERT_TRUE(empty.query().has_value());
  ASSERT_TRUE(empty.fragment().has_value());
  EXPECT_EQ(*empty.query(), "");
  EXPECT_EQ(*empty.fragment(), "");
  EXPECT_EQ(empty.search(), "");  // browsers show an empty query as ""
  EXPECT_EQ(empty.hash(), "");
  // The serialised text keeps both marks, although search() and hash() return "" here. Code that
  // must tell a missing query from an empty one has to ask query() and not search().
  EXPECT_EQ(empty.href(), "https://h/p?#");
  EXPECT_EQ(empty.href_without_fragment(), "https://h/p?");
}

// Covers the clean-up steps before and during parsing: blanks at the ends are trimmed, tabs and
// newlines are dropped anywhere, scheme and domain are lowered, and backslashes count as slashes
// in special schemes. A port equal to the scheme's default disappears, even when written 0443,
// while port 0 is kept.
TEST(UrlParse, SerialisesLikeBrowsers) {
  struct Case {
    std::string input, href;
  };
  const std::vector<Case> cases = {
      {"  ws://LOCALHOST:80  ", "ws://localhost/"},
      {"WSS://Example.COM:0443/a?b#c", "wss://example.com/a?b#c"},
      {"ws://h:3000", "ws://h:3000/"},
      {"ws:\\\\h\\x\\y", "ws://h/x/y"},
      {"ws://h\t/w\ns", "ws://h/ws"},
      {"https://h/a/./b/../c/%2e%2E/d", "https://h/a/d"},
      {"https://u:p@h/", "https://u:p@h/"},
      {"https://u:@h/", "https://u@h/"},
      {"https://@h/", "https://h/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"https://h/a b?c d#e f", "https://h/a%20b?c%20d#e%20f"},
      {"https://h/?'", "https://h/?%27"},
      {"sc://h/?'", "sc://h/?'"},
      {"https://h/{^}", "https://h/%7B%5E%7D"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"sc:opaque  ?q", "sc:opaque %20?q"},
      {"web+demo:/.//p", "web+demo:/.//p"},
      {"file:///C|/x", "file:///C:/x"},
      {"file://C:/x", "file:///C:/x"},
      {"http://h:0/", "http://h:0/"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.input).href(), c.href) << c.input;
}

TEST(UrlParse, PortsAndOrigins) {
  const url::Url ws = parsed("ws://h:80/");
  // port() holds only a port that differs from the scheme's default; port_or_default() fills the
  // gap, and stays empty for a scheme without a default.
  EXPECT_FALSE(ws.port().has_value());
  EXPECT_EQ(ws.port_or_default(), 80);
  EXPECT_EQ(parsed("wss://h/").port_or_default(), 443);
  EXPECT_EQ(parsed("ftp://h/").port_or_default(), 21);
  EXPECT_FALSE(parsed("sc://h/").port_or_default().has_value());
  EXPECT_EQ(parsed("https://h:8443/x").port(), 8443);
  EXPECT_EQ(parsed("https://h:8443/x").host(), "h:8443");
  // An origin is scheme, host and non-default port, so the user name, the path and port 443 all
  // drop out.
  EXPECT_EQ(parsed("https://U@H:443/x?y").origin(), "https://h");
  EXPECT_EQ(parsed("http://h:81/").origin(), "http://h:81");
  // A blob URL takes its origin from the URL inside it when that is https; an inner ftp URL gives
  // "null", as file and non-special schemes do.
  EXPECT_EQ(parsed("blob:https://h/uuid").origin(), "https://h");
  EXPECT_EQ(parsed("blob:ftp://h/uuid").origin(), "null");
  EXPECT_EQ(parsed("file:///x").origin(), "null");
  EXPECT_EQ(parsed("sc://h/").origin(), "null");
  // The lookup compares lower-case names only. Parsing lowers the scheme first, but a caller with
  // raw text has to do so itself.
  EXPECT_TRUE(url::is_special_scheme("wss"));
  EXPECT_FALSE(url::is_special_scheme("WSS"));
  EXPECT_FALSE(url::default_port("sc").has_value());
}

TEST(UrlParse, ResolvesAgainstABase) {
  // The base has a path, a query and a fragment, so each case shows which of them survive.
  const url::Url base = parsed("https://h/a/b?q#f");
  struct Case {
    std::string input, href;
  };
  // A relative path replaces the last segment, b. "?x" keeps the path, and an empty input keeps
  // path and query, but the base's fragment is never inherited. "http:c" names another scheme than
  // the base and so ignores it, reading c as the host; "https:c" names the same special scheme and
  // is read as the relative path c.
  const std::vector<Case> cases = {
      {"c", "https://h/a/c"},
      {"../c", "https://h/c"},
      {"/c", "https://h/c"},
      {"?x", "https://h/a/b?x"},
      {"#g", "https://h/a/b?q#g"},
      {"", "https://h/a/b?q"},
      {"//other/x", "https://other/x"},
      {"\\\\other\\x", "https://other/x"},
      {"http:c", "http://c/"},
      {"https:c", "https://h/a/c"},
  };
  for (const Case& c : cases) {
    const auto u = url::parse(c.input, &base);
    ASSERT_TRUE(u.has_value()) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
  // "mailto:x" has an opaque path with no segments to resolve against, so only a fragment can be
  // applied to it.
  const url::Url opaque = parsed("mailto:x");
  EXPECT_FALSE(url::parse("y", &opaque).has_value());
  EXPECT_EQ(url::parse("#z", &opaque)->href(), "mailto:x#z");
}

TEST(UrlEdit, PathSegmentsQueriesAndFragments) {
  url::Url u = parsed("https://api.example/");
  // The path "/" ends in an empty segment, which the pushed one replaces: the result is /v1 and
  // not //v1.
  u.push_path_segment("v1");
  // The segment is taken as raw text. Its slash must become %2F or it would split the segment in
  // two, and its "%" becomes %25 even though it starts no escape.
  u.push_path_segment("a/b c%");
  u.push_path_segment("x?y#z");
  EXPECT_EQ(u.pathname(), "/v1/a%2Fb%20c%25/x%3Fy%23z");
  // Reading the text back keeps the encoded segment as one segment.
  EXPECT_EQ(parsed(u.href()).path_segments().size(), 3u);
  // Query pairs use form encoding: a blank is "+" and "~" is %7E, unlike in the path. A pair with
  // an empty value keeps its "=".
  u.set_query_pairs({{"q", "a b&c=d"}, {"empty", ""}, {"\xC3\xA9", "~*"}});
  EXPECT_EQ(*u.query(), "q=a+b%26c%3Dd&empty=&%C3%A9=%7E*");
  // The fragment writes a blank as %20, not as the "+" of the query.
  u.set_fragment("x y");
  EXPECT_EQ(u.href(), "https://api.example/v1/a%2Fb%20c%25/x%3Fy%23z?q=a+b%26c%3Dd&empty=&%C3%A9=%7E*#x%20y");
  // An empty list removes the query together with its "?", whereas set_query("") below leaves a
  // bare "?" behind.
  u.set_query_pairs({});
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://api.example/v1/a%2Fb%20c%25/x%3Fy%23z");
  u.set_query("");
  EXPECT_EQ(u.href(), "https://api.example/v1/a%2Fb%20c%25/x%3Fy%23z?");
  // A special scheme with a host always has a path, so clearing it leaves "/".
  u.clear_path();
  EXPECT_EQ(u.pathname(), "/");

  url::Url base = parsed("https://api.example/v1/");
  base.push_path_segment("models");
  EXPECT_EQ(base.href(), "https://api.example/v1/models");
  // Here the path starts out empty, with no slash, and the push supplies one.
  url::Url opaque_host = parsed("sc://h");
  opaque_host.push_path_segment("a b");
  EXPECT_EQ(opaque_host.href(), "sc://h/a%20b");
  // An opaque path cannot take segments, so the push changes nothing and reports nothing.
  url::Url opaque = parsed("mailto:x");
  opaque.push_path_segment("y");
  EXPECT_EQ(opaque.href(), "mailto:x");
}

TEST(UrlForm, ParsesAndSerialisesFormEncodedQueries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces between two "&" are skipped, a name without "=" gets an empty value, and "=v" has
  // an empty name. A broken escape such as %zz stays as written, and the byte FF, which is not
  // valid UTF-8, turns into U+FFFD.
  EXPECT_EQ(url::parse_form("a=1&b=x+y&&c&=v&d=%3D%26&e=%zz&f=%C3%A9&g=%FF"),
            (Pairs{{"a", "1"},
                   {"b", "x y"},
                   {"c", ""},
                   {"", "v"},
                   {"d", "=&"},
                   {"e", "%zz"},
                   {"f", "\xC3\xA9"},
                   {"g", "\xEF\xBF\xBD"}}));
  // Only the first "=" separates name and value.
  EXPECT_EQ(url::parse_form("a=b=c"), (Pairs{{"a", "b=c"}}));
  EXPECT_TRUE(url::parse_form("").empty());
  // Letters, digits and *-._ stay; a blank is "+"; every other byte is %XX in upper case.
  EXPECT_EQ(url::serialize_form({{"to ken", "a/b+c!'()~*-._Z9"}}),
            "to+ken=a%2Fb%2Bc%21%27%28%29%7E*-._Z9");
  // The empty pair must be written as "=", since an empty piece would be skipped on reading and
  // the pair lost.
  const Pairs round = {{"k y", "v&=+%\xC3\xA9"}, {"", ""}};
  EXPECT_EQ(url::parse_form(url::serialize_form(round)), round);
}

TEST(UrlEncode, SetsNestAsTheStandardDefinesThem) {
  // Each set holds the one before it (Query and SpecialQuery aside from Fragment).
  for (int c = 0; c < 256; ++c) {
    // The loop counts with an int because an unsigned char can never reach 256. The messages print
    // c for the same reason: as a number, not as a raw character.
    const auto b = static_cast<unsigned char>(c);
    if (url::in_encode_set(b, url::EncodeSet::C0Control)) {
      EXPECT_TRUE(url::in_encode_set(b, url::EncodeSet::Fragment)) << c;
      EXPECT_TRUE(url::in_encode_set(b, url::EncodeSet::Query)) << c;
    }
    // Query is the branching point: both SpecialQuery and Path must contain it. From Path on the
    // chain is single, through Userinfo and Component to FormUrlencoded.
    if (url::in_encode_set(b, url::EncodeSet::Query)) {
      EXPECT_TRUE(url::in_encode_set(b, url::EncodeSet::SpecialQuery)) << c;
      EXPECT_TRUE(url::in_encode_set(b, url::EncodeSet::Path)) << c;
    }
    if (url::in_encode_set(b, url::EncodeSet::Path)) {
      EXPECT_TRUE(url::in_encode_set(b, url::EncodeSet::Userinfo)) << c;
    }
    if (url::in_encode_set(b, url::EncodeSet::Userinfo)) {
      EXPECT_TRUE(url::in_encode_set(b, url::EncodeSet::Component)) << c;
    }
    if (url::in_encode_set(b, url::EncodeSet::Component)) {
      EXPECT_TRUE(url::in_encode_set(b, url::EncodeSet::FormUrlencoded)) << c;
    }
  }
  // Encoding works byte by byte, so the two UTF-8 bytes of U+00E9 give two escapes.
  EXPECT_EQ(url::percent_encode("a b\"#<>`{}\x7F\xC3\xA9", url::EncodeSet::Path),
            "a%20b%22%23%3C%3E%60%7B%7D%7F%C3%A9");
  EXPECT_EQ(url::percent_encode("@:/;=[]|", url::EncodeSet::Userinfo), "%40%3A%2F%3B%3D%5B%5D%7C");
  EXPECT_EQ(url::percent_encode("%", url::EncodeSet::Component), "%25");
  // Only "%" with two hex digits after it is decoded, in either case: %41, %4a and %4A give AJJ.
  // In "%4%" the second character after the "%" is no digit, so all of it stays.
  EXPECT_EQ(url::percent_decode("%41%4a%4A%zz%4%"), "AJJ%zz%4%");
}

TEST(UrlIdna, StrictModeAddsStd3RulesAndDnsLengths) {
  // value_or("?") turns a refusal into a plain mismatch. The second argument, false unless given,
  // switches on the strict rules, which refuse the underscore and the empty label that pass here.
  EXPECT_EQ(url::domain_to_ascii("a_b.example").value_or("?"), "a_b.example");
  EXPECT_FALSE(url::domain_to_ascii("a_b.example", true).has_value());
  EXPECT_EQ(url::domain_to_ascii("a..b").value_or("?"), "a..b");
  EXPECT_FALSE(url::domain_to_ascii("a..b", true).has_value());
  // The literal is split because a hex escape takes in every hex digit after it, and the C of CHER
  // is one.
  EXPECT_EQ(url::domain_to_ascii("B\xC3\x9C" "CHER.example", true).value_or("?"),
            "xn--bcher-kva.example");
  // An empty domain is refused even without the strict rules.
  EXPECT_FALSE(url::domain_to_ascii("").has_value());
}

// ---- the URL Standard's conformance data (web-platform-tests, copied with its licence) ----

namespace {

namespace json = common::json;

// The IDNA data holds lone surrogates (\ud900), which no UTF-8 text can carry and the project's
// JSON reader refuses; they stand for ill-formed input, which URL parsing reads as U+FFFD.
std::string without_lone_surrogates(std::string text) {
  const auto unit = [&](std::size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return std::stoi(text.substr(at + 2, 4), nullptr, 16);
  };
  for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == '\\') {
      ++i;  // an escaped backslash, not the start of an escape
      continue;
    }
    const int u = unit(i);
    // The -1 for "no escape" falls below 0xD800 too, so ordinary characters leave by this line.
    if (u < 0xD800 || u > 0xDFFF) continue;
    const int next = unit(i + 6);
    if (u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      // With the loop's own step this moves on 12 characters, the length of two escapes.
      i += 11;  // a proper pair
      continue;
    }
    // The replacement is six characters long like the escape it covers, so the later positions do
    // not shift.
    text.replace(i, 6, "\\ufffd");
    i += 5;
  }
  return text;
}

// A file that is missing or does not parse fails the test here, and the caller gets an array value
// that it can still loop over. The file is opened as binary so that its bytes arrive unchanged.
json::Value read_test_data(const std::string& name) {
  const std::string path = std::string(QM_SOURCE_DIR) + "/tests/data/wpt-url/" + name;
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << path;
  std::stringstream text;
  text << file.rdbuf();
  auto value = json::parse(without_lone_surrogates(text.str()));
  EXPECT_TRUE(value.has_value()) << path << ": " << (value ? "" : value.error().to_string());
  return value.value_or(json::Value::array());
}

// A missing key looks the same as an empty string. Callers for whom the two differ must ask find()
// themselves, as is done for "origin" and "output".
std::string member(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  return v != nullptr ? v->as_string() : std::string();
}

// Inputs whose expected ASCII form comes from newer IDNA mapping tables (Unicode 15.1 and 16)
// than the ICU of this platform carries: the platform's ICU refuses or maps them differently.
const std::set<std::string> newer_idna_tables = {
    "look\xE1\xA0\x8Eout.net",  // U+180E became ignored
    "look\xE2\x81\xABout.net",  // U+206B became ignored
    "\xD3\x80.com",             // U+04C0 now maps to U+04CF
    "\xF0\xAF\xA1\xA8.com",     // U+2F868 now maps to U+36FC
    "\xE2\x86\x83.com",         // U+2183 now maps to U+2184
    "\xE1\xBA\x9E.com",         // U+1E9E now maps to U+00DF
    "\xE1\xBA\x9E.foo.com",
};

}  // namespace

TEST(UrlConformance, EveryUrlTestDataCasePasses) {
  const json::Value cases = read_test_data("urltestdata.json");
  std::size_t checked = 0;
  for (const json::Value& entry : cases.as_array()) {
    if (!entry.is_object()) continue;  // comments
    const std::string input = member(entry, "input");
    const json::Value* base_text = entry.find("base");
    std::expected<url::Url, std::string> base;
    if (base_text != nullptr && base_text->is_string()) {
      base = url::parse(base_text->as_string());
      ASSERT_TRUE(base.has_value()) << base_text->as_string();
    }
    // A null pointer means parsing without a base. Otherwise it points into this round's base,
    // which outlives each use of it below.
    const url::Url* base_ptr = base_text != nullptr && base_text->is_string() ? &*base : nullptr;
    const auto u = url::parse(input, base_ptr);
    // Counted before the failure branch, so cases that must be refused are part of the total.
    ++checked;
    if (const json::Value* failure = entry.find("failure"); failure != nullptr && failure->as_bool()) {
      EXPECT_FALSE(u.has_value()) << testing::PrintToString(input) << " gave " << u->href();
      continue;
    }
    ASSERT_TRUE(u.has_value()) << testing::PrintToString(input) << ": " << u.error();
    const std::string where = testing::PrintToString(input) + " against " +
                              (base_ptr != nullptr ? base_text->as_string() : "no base");
    EXPECT_EQ(u->href(), member(entry, "href")) << where;
    EXPECT_EQ(u->protocol(), member(entry, "protocol")) << where;
    EXPECT_EQ(u->username(), member(entry, "username")) << where;
    EXPECT_EQ(u->password(), member(entry, "password")) << where;
    EXPECT_EQ(u->host(), member(entry, "host")) << where;
    EXPECT_EQ(u->hostname(), member(entry, "hostname")) << where;
    EXPECT_EQ(u->port_text(), member(entry, "port")) << where;
    EXPECT_EQ(u->pathname(), member(entry, "pathname")) << where;
    EXPECT_EQ(u->search(), member(entry, "search")) << where;
    EXPECT_EQ(u->hash(), member(entry, "hash")) << where;
    // Compared only where the data gives an origin, because member() would turn a missing one into
    // "", which is not what origin() returns.
    if (entry.find("origin") != nullptr) {
      EXPECT_EQ(u->origin(), member(entry, "origin")) << where;
    }
  }
  EXPECT_EQ(checked, 891u);
}

TEST(UrlConformance, ToAsciiCasesPassExceptNewerIdnaTables) {
  const json::Value cases = read_test_data("toascii.json");
  std::size_t checked = 0;
  // A set, so an input that differs under both schemes is listed once.
  std::set<std::string> differing;
  for (const json::Value& entry : cases.as_array()) {
    if (!entry.is_object()) continue;
    const std::string input = member(entry, "input");
    const json::Value* output = entry.find("output");
    for (const std::string scheme : {"https://", "http://"}) {
      const auto u = url::parse(scheme + input + "/x");
      ++checked;
      // A null output means that the input must be refused. The path is compared as well because
      // an input containing "/", "?" or "#" would end the host early and change it.
      const bool agrees = output->is_null()
                              ? !u.has_value()
                              : u.has_value() && u->hostname() == output->as_string() &&
                                    u->pathname() == "/x";
      if (!agrees) differing.insert(input);
    }
  }
  EXPECT_EQ(checked, 2 * 87u);
  // The sets must be equal, so the test also fails when a listed input starts to agree, for
  // example with a newer ICU. The list then has to shrink.
  EXPECT_EQ(differing, newer_idna_tables);
}

namespace {

// Code points whose IDNA status changed in the Unicode 15.1 and 16 tables (newly mapped, newly
// ignored or newly assigned): the platform's ICU still carries the older table for them.
bool idna_status_changed_since_platform_icu(char32_t c) {
  switch (c) {
    case 0x04C0: case 0x115F: case 0x1160: case 0x17B4: case 0x180E: case 0x1E9E: case 0x206B:
    case 0x2132: case 0x2183: case 0xFFA0: case 0x1D175: case 0x2F868:
      return true;
    default:
      return (c >= 0x10A0 && c <= 0x10CD) || (c >= 0x323B0 && c <= 0x3347F);
  }
}

// Steps by whole code points, not bytes, since the table is keyed by scalar value.
bool holds_changed_code_point(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = common::unicode::decode(text, i);
    if (idna_status_changed_since_platform_icu(d.scalar)) return true;
    i += d.length;
  }
  return false;
}

}  // namespace

// Hosts go through the same domain-to-ASCII step as in a browser: each input must give the
// expected ASCII host, or fail where no output is given.
TEST(UrlConformance, IdnaTestCasesPassExceptCodePointsOfNewerTables) {
  const json::Value cases = read_test_data("IdnaTestV2.json");
  std::size_t checked = 0, left_out = 0;
  for (const json::Value& entry : cases.as_array()) {
    if (!entry.is_object()) continue;
    const std::string input = member(entry, "input");
    // An empty host cannot be written into a URL text: "https:///x" has the host "x".
    if (input.empty()) continue;
    // Left out before parsing and counted apart, so that a longer or shorter code point table
    // changes both totals below.
    if (holds_changed_code_point(input)) {
      ++left_out;
      continue;
    }
    const json::Value* output = entry.find("output");
    const auto u = url::parse("https://" + input + "/x");
    ++checked;
    // An empty expected host counts as a refusal, like a missing or null one, because an https URL
    // cannot have an empty host.
    if (output == nullptr || output->is_null() || output->as_string().empty()) {
      EXPECT_FALSE(u.has_value()) << testing::PrintToString(input) << " gave " << u->hostname();
    } else {
      ASSERT_TRUE(u.has_value()) << testing::PrintToString(input) << ": " << u.error();
      EXPECT_EQ(u->hostname(), output->as_string()) << testing::PrintToString(input);
    }
  }
  EXPECT_EQ(checked, 2394u);
  EXPECT_EQ(left_out, 276u);  // of which 74 differ; the others hold a change but fail anyway
}
