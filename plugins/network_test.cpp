/*
 * Checks by tables which paths, endpoints, origins and addresses are accepted and which URLs come
 * out, then drives the pinned HTTPS client against a local HTTPS server. `outcome` turns a result
 * into "ok" or its refusal category, so a row is little more than an input and the text expected
 * for it. The first half calls plain functions; the second half runs coroutines through `run`,
 * each on an `io_context` of its own. Resolver answers and dial targets come from seams shared by
 * the whole process: they must be set before a client is built, and `SeamsReset` or the fixture's
 * `TearDown` clears them so that tests stay independent.
 */
#include "plugins/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plugins = quillmarsh_plugins;
namespace network = quillmarsh_plugins::network;
namespace json = common::json;
using plugins::Error;

namespace {

// "ok" or the category's JSON name.
template <class T>
std::string outcome(const std::expected<T, Error>& r) {
  return r ? "ok" : std::string(plugins::json_name(r.error()));
}

bool public_text(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1)
    return network::public_ip(std::span<const std::uint8_t>(bytes, 4));
  EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), bytes), 1) << address;
  return network::public_ip(std::span<const std::uint8_t>(bytes, 16));
}

// The IPv6 forms that carry an IPv4 address: mapped, compatible, NAT64, 6to4 and Teredo.
std::vector<std::string> ipv6_disguises(const std::string& v4) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, v4.c_str(), &a), 1) << v4;
  const std::uint32_t n = ntohl(a.s_addr);
  char hi[8], lo[8], inv_hi[8], inv_lo[8];
  std::snprintf(hi, sizeof hi, "%x", n >> 16);
  std::snprintf(lo, sizeof lo, "%x", n & 0xFFFF);
  std::snprintf(inv_hi, sizeof inv_hi, "%x", (~n) >> 16);
  std::snprintf(inv_lo, sizeof inv_lo, "%x", (~n) & 0xFFFF);
  return {
      "::ffff:" + v4,
      "::" + v4,
      "64:ff9b::" + v4,
      std::string("2002:") + hi + ":" + lo + "::1",
      std::string("2001:0:4136:e378:8000:63bf:") + inv_hi + ":" + inv_lo,
  };
}

}  // namespace

TEST(PluginTemplate, AcceptsAndRefuses) {
  // The long entry is "/" plus 2047 letters, exactly the 2048 bytes allowed. "/.../x" passes
  // because only "." and ".." are refused as dot segments, and empty segments pass anywhere after
  // the first "/", unless the path begins with "//".
  const std::vector<std::string> accepted = {
      "/", "/a", "/a/", "/a//b/", "/{x}/y.json", "/items/{item_id}", "/v1/~a-b_c.d",
      "/{A_1}/{b}", "/" + std::string(2047, 'a'), "/.../x", "/a.b",
  };
  for (const std::string& t : accepted) EXPECT_EQ(outcome(network::validate_template(t)), "ok") << t;
  // "//a" and "//" are refused although "/a//b/" is accepted: a leading double slash introduces a
  // host in a URL reference. The long entry has 2049 bytes, one over the limit, and "/a%20b" fails
  // because "%" is not among the literal characters, so a template cannot carry its own escapes.
  const std::vector<std::string> refused = {
      "", "a", "//a", "//", "/a/../b", "/a/./b", "/..", "/.", "/{}", "/{b-c}", "/a/b}", "/a/{b",
      "/{a}b", "/a{b}", "/{{a}}", "/a/b c", "/a?b", "/a#b", "/a%20b", "/a:b", "/a\\b",
      "/\xC3\xA9", "/" + std::string(2048, 'a'), "/{a.b}",
  };
  for (const std::string& t : refused)
    EXPECT_EQ(outcome(network::validate_template(t)), "invalid_manifest") << t;
}

TEST(PluginEndpoint, AcceptsOnlyPublicHttpsOnPort443) {
  const std::vector<std::string> accepted = {
      "https://api.example.com", "https://api.example.com/", "https://api.example.com/mcp",
      "https://api.example.com:443/mcp", "https://API.Example.COM/x", "https://8.8.8.8/",
      "https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/",
      "https://ex%41mple.com/", "https://api\xEF\xBC\x8E" "example.com/",  // full-width dot
      "https://100.128.0.1/", "https://172.32.0.1/", "  https://api.example.com/  ",
  };
  for (const std::string& t : accepted) EXPECT_EQ(outcome(network::endpoint(t)), "ok") << t;
  const std::vector<std::string> refused = {
      "not a url", "", "api.example.com", "http://api.example.com/", "wss://api.example.com/",
      "ftp://api.example.com/", "https://api.example.com/?", "https://api.example.com/?q=1",
      "https://api.example.com/#", "https://api.example.com/#f", "https://u@api.example.com/",
      "https://:p@api.example.com/", "https://u:p@api.example.com/", "https://api.example.com:8443/",
      "https://api.example.com:80/", "https://api.example.com:0443x/", "https://localhost/",
      "https://LOCALHOST/", "https://a.localhost/", "https://printer.local/",
      "https://svc.internal/", "https://intranet/", "https://api.example.com./",
      "https://10.1.2.3/", "https://0x7f.1/", "https://127.1/", "https://2130706433/",
      "https://0177.0.0.1/", "https://127.0.0.1./", "https://169.254.169.254/",
      "https://[2606:4700::1111]/", "https://[::1]/", "https://[::ffff:8.8.8.8]/",
      "https://loc%61lhost/", "https://api.example.com\xE3\x80\x82/",  // ideographic full stop at the end
      "https:///path",
  };
  for (const std::string& t : refused) EXPECT_EQ(outcome(network::endpoint(t)), "destination_denied") << t;
}

TEST(PluginOrigin, OnlyTheCanonicalForm) {
  EXPECT_EQ(outcome(network::origin("https://api.example.com")), "ok");
  EXPECT_EQ(outcome(network::origin("https://8.8.8.8")), "ok");
  EXPECT_EQ(outcome(network::origin("https://xn--bcher-kva.example")), "ok");
  // Several of these pass `endpoint`, such as the ones with a trailing slash, upper-case letters,
  // ":443" or outer spaces. They fail here because the text itself must already be canonical, not
  // merely parse to an acceptable URL; an international name is therefore accepted only in its
  // "xn--" form.
  const std::vector<std::string> refused = {
      "https://api.example.com/", "https://API.example.com", "https://api.example.com:443",
      "https://api.example.com:8443", "http://api.example.com", "https://api.example.com/x",
      "https://b\xC3\xBC" "cher.example", " https://api.example.com", "https://api.example.com?",
      "https://10.0.0.1", "https://localhost", "HTTPS://api.example.com", "https://ex%41mple.com",
      "https://u@api.example.com",
  };
  for (const std::string& t : refused) EXPECT_EQ(outcome(network::origin(t)), "destination_denied") << t;
}

// Every refused IPv4 range: its first and last address are not public, the addresses just
// outside are, and no IPv6 form of a refused address is public either.
TEST(PluginPublicIp, RangeBoundsAndIpv6Forms) {
  // `before` and `after` are the nearest addresses outside the range; an empty text means that the
  // address space ends there.
  struct Range {
    std::string first, last, before, after;
  };
  const std::vector<Range> ranges = {
      {"0.0.0.0", "0.255.255.255", "", "1.0.0.0"},
      {"10.0.0.0", "10.255.255.255", "9.255.255.255", "11.0.0.0"},
      {"100.64.0.0", "100.127.255.255", "100.63.255.255", "100.128.0.0"},
      {"127.0.0.0", "127.255.255.255", "126.255.255.255", "128.0.0.0"},
      {"168.63.129.16", "168.63.129.16", "168.63.129.15", "168.63.129.17"},
      {"169.254.0.0", "169.254.255.255", "169.253.255.255", "169.255.0.0"},
      {"172.16.0.0", "172.31.255.255", "172.15.255.255", "172.32.0.0"},
      {"192.0.0.0", "192.0.2.255", "191.255.255.255", "192.0.3.0"},
      {"192.88.99.0", "192.88.99.255", "192.88.98.255", "192.88.100.0"},
      {"192.168.0.0", "192.168.255.255", "192.167.255.255", "192.169.0.0"},
      {"198.18.0.0", "198.19.255.255", "198.17.255.255", "198.20.0.0"},
      {"198.51.100.0", "198.51.100.255", "198.51.99.255", "198.51.101.0"},
      {"203.0.113.0", "203.0.113.255", "203.0.112.255", "203.0.114.0"},
      {"224.0.0.0", "255.255.255.255", "223.255.255.255", ""},
  };
  for (const Range& r : ranges) {
    for (const std::string& inside : {r.first, r.last}) {
      EXPECT_FALSE(public_text(inside)) << inside;
      for (const std::string& v6 : ipv6_disguises(inside)) EXPECT_FALSE(public_text(v6)) << v6;
    }
    for (const std::string& outside : {r.before, r.after}) {
      // The first and last rows have a neighbour on one side only, and an empty text would not
      // parse as an address.
      if (!outside.empty()) {
        EXPECT_TRUE(public_text(outside)) << outside;
      }
    }
  }
  // A public IPv4 address is still not public in any IPv6 form.
  EXPECT_TRUE(public_text("8.8.8.8"));
  for (const std::string& v6 : ipv6_disguises("8.8.8.8")) EXPECT_FALSE(public_text(v6)) << v6;
}

TEST(PluginPublicIp, Ipv6Table) {
  // Public space is 2000:: through 3fff:..., less the carved-out blocks. A /23 fixes the first
  // group and the top 7 bits of the second, so 2001::/23 runs through 2001:1ff:... and 2001:200::1
  // is already public. In the same way 2001:db7 and 2001:db9 enclose the refused 2001:db8 block.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2606:4700::1111", true}, {"2001:4860:4860::8888", true}, {"2000::", true},
      {"3ffd:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"2001:200::1", true},
      {"2001:db7:ffff::1", true}, {"2001:db9::1", true}, {"2003::1", true},
      {"2001::", false}, {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"2001:1ff::1", false},
      {"2001:db8::1", false}, {"2001:db8:ffff::1", false}, {"2002::1", false},
      {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"3ffe::1", false}, {"3fff::1", false},
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"4000::1", false},
      {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"::", false}, {"::1", false},
      {"fe80::1", false}, {"fc00::1", false}, {"fd00::1", false}, {"ff02::1", false},
      {"64:ff9b:1::1", false}, {"100::1", false},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(public_text(address), want) << address;
  const std::uint8_t five[5] = {8, 8, 8, 8, 8};
  EXPECT_FALSE(network::public_ip(std::span<const std::uint8_t>(five, 5)));
  EXPECT_FALSE(network::public_ip(std::span<const std::uint8_t>()));
}

TEST(PluginRestUrl, BuildsPathAndQueryByTheRules) {
  const std::vector<std::string> origins = {"https://api.example.com"};
  const std::map<std::string, std::string> no_query;
  // Maps a query key to the input property that supplies its value: "q" takes "term" and "a" takes
  // "other". The map iterates in key order, so "a" comes first in the URL although it is written
  // second here.
  const std::map<std::string, std::string> query = {{"q", "term"}, {"a", "other"}};
  struct Case {
    std::string path;
    const std::map<std::string, std::string>* query;
    std::string input;
    std::string want;  // the URL or the category
  };
  // Path and query values follow different rules. A space in a path value is refused, while in a
  // query value it becomes "+"; "~" stays in a path but form encoding makes it %7E. A property
  // that the route does not use may have any type ("other": 1 beside "id"), but one named by the
  // query must be present and a string, though it may be empty ("a=").
  const std::vector<Case> cases = {
      {"/api/items/{id}", &no_query, R"({"id": "a<b"})", "https://api.example.com/api/items/a%3Cb"},
      {"/api/items/{id}", &no_query, R"({"id": "\"<>`{}"})", "https://api.example.com/api/items/%22%3C%3E%60%7B%7D"},
      {"/api/items/{id}", &no_query, R"({"id": "a^b|c[d]e'f!$&()*+,;=:@"})",
       "https://api.example.com/api/items/a^b|c[d]e'f!$&()*+,;=:@"},
      {"/api/items/{id}", &no_query, R"({"id": "...", "other": 1})", "https://api.example.com/api/items/..."},
      {"/a//b/", &no_query, "{}", "https://api.example.com/a//b/"},
      {"/", &no_query, "{}", "https://api.example.com/"},
      {"/{x}//{x}", &no_query, R"({"x": "v"})", "https://api.example.com/v//v"},
      {"/search", &query, R"({"term": "x y", "other": "1"})", "https://api.example.com/search?a=1&q=x+y"},
      {"/search", &query, R"({"term": "\u00e9&=+/~*", "other": ""})",
       "https://api.example.com/search?a=&q=%C3%A9%26%3D%2B%2F%7E*"},
      {"/search", nullptr, R"({"term": "x"})", "https://api.example.com/search"},
      {"/api/items/{id}", &no_query, R"({"id": "a b"})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": ".."})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": "."})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": ""})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": "a/b"})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": "a%2e"})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": "a?b"})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": "a#b"})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": "a\\b"})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": "\u00e9"})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": "a\u007f"})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"id": 5})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"({"other": "x"})", "invalid_input"},
      {"/api/items/{id}", &no_query, R"(["x"])", "invalid_input"},
      {"/search", &query, R"({"term": "x"})", "invalid_input"},
      {"/search", &query, R"({"term": "x", "other": 1})", "invalid_input"},
      {"/a/../b", &no_query, "{}", "invalid_manifest"},
      {"//evil.example/x", &no_query, "{}", "invalid_manifest"},
      {"relative", &no_query, "{}", "invalid_manifest"},
  };
  for (const Case& c : cases) {
    // The input has to parse first, so that an "invalid_input" below can only come from
    // `rest_url`.
    auto input = json::parse(c.input);
    ASSERT_TRUE(input) << c.input;
    // The route holds a view of the path and a pointer to the query map, not copies; both belong
    // to objects that outlive the call.
    auto u = network::rest_url(origins, network::RestRoute{c.path, c.query}, *input);
    EXPECT_EQ(u ? u->href() : std::string(plugins::json_name(u.error())), c.want) << c.path << " " << c.input;
  }
  const json::Value empty = json::Value::object();
  EXPECT_EQ(outcome(network::rest_url(origins, std::nullopt, empty)), "invalid_manifest");
  // The template is valid in this call and the two that follow, so each refusal is due to the
  // origin: none given, one with a trailing slash, and a canonical one on a private address.
  EXPECT_EQ(outcome(network::rest_url({}, network::RestRoute{"/x", nullptr}, empty)), "destination_denied");
  const std::vector<std::string> not_canonical = {"https://api.example.com/"};
  EXPECT_EQ(outcome(network::rest_url(not_canonical, network::RestRoute{"/x", nullptr}, empty)),
            "destination_denied");
  const std::vector<std::string> private_host = {"https://10.0.0.1"};
  EXPECT_EQ(outcome(network::rest_url(private_host, network::RestRoute{"/x", nullptr}, empty)),
            "destination_denied");
}

// ---------------------------------------------------------------------------------------------
// The pinned client.

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>

#include "plugins/host.h"
#include "tests/support/https_fixture.h"

namespace {

namespace asio = boost::asio;

// Runs the awaitable that `make` gives to its end on a fresh runtime and returns its value.
template <class F>
auto run(F make) {
  using T = typename decltype(make())::value_type;
  // Optional, because the result type need not have a default constructor: an `HttpClient`, for
  // one, can only be moved or obtained from `pinned_client`.
  std::optional<T> out;
  asio::io_context io;
  // The coroutine refers to `out` and `make` by reference. That holds because `io.run()` returns
  // only once the coroutine has finished, while both are still in scope.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); },
                 [](std::exception_ptr e) {
                   // Rethrowing here carries the exception out of `io.run()` and into the test. If
                   // it were dropped, `out` would stay empty and be dereferenced below.
                   if (e) std::rethrow_exception(e);
                 });
  io.run();
  // The `io_context` ends with this function, so whatever needs I/O must complete inside the
  // awaitable. A client returned from here is good only for its plain accessors.
  return std::move(*out);
}

network::Address addr(const std::string& text) {
  auto a = network::parse_address(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : network::Address{};
}

common::url::Url url_of(const std::string& text) {
  auto u = common::url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// Only builds the client, which resolves and vets the host but sends nothing, so these tests need
// no server.
std::string pin_outcome(const std::string& url) {
  auto client = run([&] { return network::pinned_client(url_of(url), 2000); });
  return client ? "ok" : std::string(plugins::json_name(client.error()));
}

// Seams cleared when a test ends, so no test leaks its stand-ins into another.
struct SeamsReset {
  // A destructor also runs when a failed ASSERT returns early from the test, which a call on the
  // test's last line would not.
  ~SeamsReset() { network::set_test_seams({}); }
};

}  // namespace

TEST(PinnedClient, TimeLimitsFromMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(network::timeouts(30000), (network::Timeouts{seconds(5), seconds(30)}));
  EXPECT_EQ(network::timeouts(2000), (network::Timeouts{seconds(2), seconds(2)}));
  EXPECT_EQ(network::timeouts(1234), (network::Timeouts{milliseconds(1234), milliseconds(1234)}));
  // The first millisecond value above the 5 second cap: `connect` stops at the cap while `total`
  // keeps the odd millisecond.
  EXPECT_EQ(network::timeouts(5001), (network::Timeouts{seconds(5), milliseconds(5001)}));
}

TEST(PinnedClient, VetsEveryResolvedAddress) {
  SeamsReset reset;
  network::TestSeams seams;
  // Gives "many" 33 addresses and "most" 32, one over the limit and exactly at it.
  for (int n = 1; n <= 33; ++n) {
    seams.resolve["many.example.com"].push_back(addr("8.8.8." + std::to_string(n)));
    if (n <= 32) seams.resolve["most.example.com"].push_back(addr("8.8.8." + std::to_string(n)));
  }
  // The private address sits between two public ones, so a check of only the first or last answer
  // would miss it. The expected refusal also shows that bad entries are not filtered out to leave
  // the good ones.
  seams.resolve["mixed.example.com"] = {addr("8.8.8.8"), addr("10.0.0.1"), addr("8.8.4.4")};
  seams.resolve["mixed6.example.com"] = {addr("2606:4700::1111"), addr("fd00::1")};
  seams.resolve["mapped.example.com"] = {addr("::ffff:8.8.8.8")};
  seams.resolve["gone.example.com"] = {};
  seams.resolve["v6.example.com"] = {addr("2606:4700::1111"), addr("8.8.8.8")};
  network::set_test_seams(seams);

  // The last two hosts need no resolver entry: an address literal stands for itself and is vetted
  // like any answer.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"https://most.example.com/", "ok"},
      {"https://many.example.com/", "destination_denied"},
      {"https://mixed.example.com/", "destination_denied"},
      {"https://mixed6.example.com/", "destination_denied"},
      {"https://mapped.example.com/", "destination_denied"},
      {"https://gone.example.com/", "unavailable"},
      {"https://v6.example.com/", "ok"},
      {"https://10.0.0.1/", "destination_denied"},
      {"https://[::1]/", "destination_denied"},
  };
  for (const auto& [url, want] : table) EXPECT_EQ(pin_outcome(url), want) << url;

  auto most = run([&] { return network::pinned_client(url_of("https://most.example.com/"), 30000); });
  ASSERT_TRUE(most);
  EXPECT_EQ(most->addresses().size(), 32u);
  // The resolver's order must survive, since `send` tries the addresses in turn.
  EXPECT_EQ(most->addresses().front(), addr("8.8.8.1"));
  EXPECT_EQ(most->limits(), (network::Timeouts{std::chrono::seconds(5), std::chrono::seconds(30)}));
}

TEST(PinnedClient, AnAddressLiteralIsItsOwnAnswer) {
  SeamsReset reset;
  network::TestSeams seams;
  // Were the literal looked up, this answer would refuse it.
  seams.resolve["93.184.216.34"] = {addr("10.0.0.1")};
  network::set_test_seams(seams);
  auto client = run([&] { return network::pinned_client(url_of("https://93.184.216.34/"), 2000); });
  ASSERT_TRUE(client);
  EXPECT_EQ(client->addresses(), std::vector<network::Address>{addr("93.184.216.34")});
  // `test_seams` returns a copy, so it has to be called after the client is built for the count to
  // mean anything.
  EXPECT_EQ(network::test_seams().lookups, 0u);
}

class PinnedExchange : public ::testing::Test {
 protected:
  // Both names resolve to public addresses, which pass vetting; only the dial is then diverted to
  // the fixture on loopback, an address that vetting would refuse. The fixture must be running
  // before its port and root certificate are read. If the ASSERT fails, GoogleTest skips the test
  // body but still calls `TearDown`.
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok()) << "the HTTPS fixture did not start (openssl, python3)";
    network::TestSeams seams;
    seams.resolve["api.example.com"] = {addr("93.184.216.34")};
    seams.resolve["wrong.example.com"] = {addr("93.184.216.35")};
    seams.connect[addr("93.184.216.34")] = {"127.0.0.1", fixture_.port()};
    seams.connect[addr("93.184.216.35")] = {"127.0.0.1", fixture_.port()};
    seams.extra_root_pem = fixture_.ca_pem();
    network::set_test_seams(seams);
  }
  void TearDown() override { network::set_test_seams({}); }

  // One request to `url`: its status or the category of its failure.
  std::string exchange(const std::string& url, network::HttpRequest request = {"GET", {}, std::nullopt}) {
    // Client, response and body reading share one coroutine because the connection needs the
    // `io_context` that `run` destroys at its end.
    return run([&]() -> asio::awaitable<std::string> {
      const common::url::Url target = url_of(url);
      auto pinning = network::pinned_client(target, 3000);
      auto client = co_await std::move(pinning);
      if (!client) co_return std::string(plugins::json_name(client.error()));
      auto sending = client->send(target, std::move(request));
      auto response = co_await std::move(sending);
      // Turns a transport error into a plugin category, so a failed send reads like a refusal by
      // `pinned_client`.
      if (!response) co_return std::string(plugins::json_name(plugins::network_error(response.error())));
      // `header` returns a view, and the response ends with this coroutine, so the text is copied
      // for the test to inspect.
      location_ = std::string(response->header("Location").value_or(""));
      // Allows 1,048,576 bytes. A failed read leaves `body_` empty and the status is still
      // returned, so a test that cares about the body has to check it separately.
      auto body = co_await response->read_body(1 << 20);
      body_ = body ? *body : "";
      co_return std::to_string(response->status());
    });
  }

  // The fixture's log also holds handshake records such as {"sni":"api.example.com"}, which have
  // no "path". Skipping them leaves the HTTP requests that really arrived.
  std::vector<json::Value> paths() const {
    std::vector<json::Value> out;
    for (auto& r : fixture_.requests())
      if (const json::Value* p = r.find("path")) out.push_back(*p);
    return out;
  }

  qm_testing::HttpsFixture fixture_;
  std::string location_;
  std::string body_;
};

TEST_F(PinnedExchange, ARedirectComesBackUnfollowed) {
  EXPECT_EQ(exchange("https://api.example.com/redirect"), "301");
  EXPECT_EQ(location_, "https://api.example.com/elsewhere");
  // One entry proves that the redirect was not followed: a second request would have added the
  // other path.
  EXPECT_EQ(paths(), std::vector<json::Value>{json::Value("/redirect")});
}

TEST_F(PinnedExchange, RefusesACertificateForAnotherName) {
  // This name reaches the same server with the same trusted root as the working one, so the
  // certificate's name is the only thing that can fail.
  EXPECT_EQ(exchange("https://wrong.example.com/echo"), "unavailable");
  // Checks paths and not the whole log, because a handshake can be recorded even when no HTTP
  // request follows it.
  EXPECT_TRUE(paths().empty());
}

TEST_F(PinnedExchange, TrustsOnlyItsRootsWithoutTheTestRoot) {
  // `set_test_seams` replaces the whole set, so the current one is copied and only the root is
  // removed. Names and dial targets still work, which leaves trust as the cause of the failure.
  auto seams = network::test_seams();
  seams.extra_root_pem.clear();
  network::set_test_seams(seams);
  EXPECT_EQ(exchange("https://api.example.com/echo"), "unavailable");
  EXPECT_TRUE(paths().empty());
}

TEST_F(PinnedExchange, IgnoresProxySettingsAndAddsNoHeaders) {
  // A client that obeyed these variables would dial port 9 instead of the fixture, and the status
  // 200 expected below would not come back.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  const std::string status = exchange("https://api.example.com/echo");
  // Unset before the first ASSERT, which could otherwise return early and leave the settings to
  // later tests in this process.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  ASSERT_EQ(status, "200");
  auto echoed = json::parse(body_);
  ASSERT_TRUE(echoed);
  // The one header HTTP/1.1 needs, and nothing of the client's own (agent, referrer, encodings).
  EXPECT_EQ(json::write_canonical(*echoed->find("headers")), R"({"host":["api.example.com"]})");
  EXPECT_EQ(paths(), std::vector<json::Value>{json::Value("/echo")});
  // The name was sent for the certificate's choice.
  EXPECT_EQ(json::write_canonical(fixture_.requests().front()), R"({"sni":"api.example.com"})");
}

TEST_F(PinnedExchange, AnAddressLiteralIsVerifiedWithoutAServerName) {
  // The TLS server name field carries host names, not IP addresses, hence the null. The
  // certificate is still verified, now against the address itself. No resolver entry is used, but
  // the dial is diverted as before because that seam is keyed by address.
  ASSERT_EQ(exchange("https://93.184.216.34/echo"), "200");
  EXPECT_EQ(json::write_canonical(fixture_.requests().front()), R"({"sni":null})");
}

TEST_F(PinnedExchange, RefusesAnotherSchemeOrHostWithoutSending) {
  const std::string result = run([&]() -> asio::awaitable<std::string> {
    auto pinning = network::pinned_client(url_of("https://api.example.com/"), 3000);
    auto client = co_await std::move(pinning);
    if (!client) co_return std::string("no client");
    std::string seen;
    // The first URL differs only in scheme, the second only in host. The second host has a working
    // resolver entry and dial target, so the refusal must come from the client's own binding to
    // its host.
    for (const char* other : {"http://api.example.com/echo", "https://wrong.example.com/echo"}) {
      auto sending = client->send(url_of(other), network::HttpRequest{"GET", {}, std::nullopt});
      auto response = co_await std::move(sending);
      seen += response ? "sent " : (response.error() == asio::error::operation_not_supported ? "refused " : "failed ");
    }
    // Written out as is, the CR LF would end the header line and turn the rest of the value into a
    // second header, "x-evil: 1". The expected error is `invalid_argument`, unlike the
    // `operation_not_supported` given for a wrong URL.
    network::HttpRequest smuggling{"GET", {{"x-tenant-id", "a\r\nx-evil: 1"}}, std::nullopt};
    auto sending = client->send(url_of("https://api.example.com/echo"), std::move(smuggling));
    auto response = co_await std::move(sending);
    seen += response ? "sent" : (response.error() == asio::error::invalid_argument ? "refused" : "failed");
    co_return seen;
  });
  EXPECT_EQ(result, "refused refused refused");
  // The whole log is empty, handshake records included, so the refusals came before any TLS
  // handshake was recorded.
  EXPECT_TRUE(fixture_.requests().empty());
}

TEST_F(PinnedExchange, APrivateAddressAmongPublicOnesSendsNothing) {
  auto seams = network::test_seams();
  // The public address comes first and would answer with 200, and the private one is given a dial
  // target too. Either could be reached, so only vetting the complete list before connecting
  // explains the refusal and the empty log.
  seams.resolve["api.example.com"] = {addr("93.184.216.34"), addr("192.168.1.10")};
  seams.connect[addr("192.168.1.10")] = {"127.0.0.1", fixture_.port()};
  network::set_test_seams(seams);
  EXPECT_EQ(exchange("https://api.example.com/echo"), "destination_denied");
  EXPECT_TRUE(fixture_.requests().empty());
}
