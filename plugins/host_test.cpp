#include "plugins/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace json = common::json;
namespace plugins = quillmarsh_plugins;
using plugins::Error;
using namespace std::chrono_literals;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

plugins::PluginManifest fixture_manifest(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/plugins/" + name, std::ios::binary);
  auto m = plugins::contracts::read_text<plugins::PluginManifest>(std::string((std::istreambuf_iterator<char>(in)), {}));
  EXPECT_TRUE(m);
  return m ? *m : plugins::PluginManifest{};
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  plugins::PluginHost::Clock fn() {
    return [this] { return now; };
  }
};

plugins::PluginInstallation installation(std::string id, std::string hash = "hash-1") {
  plugins::PluginInstallation in;
  in.contract_version = 1;
  in.id = std::move(id);
  in.manifest_hash = std::move(hash);
  return in;
}

plugins::PluginManifest limits(std::uint64_t concurrent, std::uint32_t per_minute) {
  plugins::PluginManifest m;
  m.runtime.max_concurrent = concurrent;
  m.runtime.requests_per_minute = per_minute;
  return m;
}

std::string outcome(const std::expected<plugins::Permit, Error>& r) {
  return r ? "permit" : std::string(plugins::json_name(r.error()));
}

TEST(PluginHostAdmit, ConcurrencyLimitAndRelease) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  const auto in = installation("inst-1");
  const auto m = limits(1, 100);
  auto first = host.admit(in, m);
  ASSERT_TRUE(first);
  EXPECT_EQ(outcome(host.admit(in, m)), "busy");
  // A permit moved to another thread and released there gives the slot back.
  std::thread([p = std::move(*first)]() mutable { p.release(); }).join();
  EXPECT_EQ(outcome(host.admit(in, m)), "permit");
  // Another installation has its own budget.
  auto a = host.admit(in, m);
  auto b = host.admit(installation("inst-2"), m);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(PluginHostAdmit, RateWindow) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  const auto in = installation("inst-1");
  const auto m = limits(4, 2);
  struct Step {
    std::chrono::milliseconds advance;
    const char* expected;
  };
  const std::vector<Step> steps = {
      {0ms, "permit"},
      {1000ms, "permit"},
      {1000ms, "rate_limited"},
      {57999ms, "rate_limited"},  // 59.999 s after the window started
      {1ms, "permit"},            // 60 s: a new window
      {0ms, "permit"},
      {0ms, "rate_limited"},
      {59999ms, "rate_limited"},
      {1ms, "permit"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock.now += steps[i].advance;
    EXPECT_EQ(outcome(host.admit(in, m)), steps[i].expected) << "step " << i;
  }
}

TEST(PluginHostAdmit, RefusedCallsAreNotCounted) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  const auto in = installation("inst-1");
  const auto m = limits(1, 2);
  auto held = host.admit(in, m);  // request 1
  ASSERT_TRUE(held);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(outcome(host.admit(in, m)), "busy");
  held->release();
  EXPECT_EQ(outcome(host.admit(in, m)), "permit");  // request 2: the busy ones used nothing
  EXPECT_EQ(outcome(host.admit(in, m)), "rate_limited");
  EXPECT_EQ(outcome(host.admit(in, m)), "rate_limited");
  // A refusal for the rate gave its permit back: with the window over the slot is free.
  clock.now += 60s;
  EXPECT_EQ(outcome(host.admit(in, m)), "permit");
}

TEST(PluginHostAdmit, FullBudgetAtTheWindowsEndKeepsTheWindow) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  const auto in = installation("inst-1");
  const auto m = limits(1, 1);
  auto held = host.admit(in, m);
  ASSERT_TRUE(held);
  clock.now += 60s;
  // No permit free: refused before the window is looked at, so it does not restart now.
  EXPECT_EQ(outcome(host.admit(in, m)), "busy");
  held->release();
  clock.now += 30s;
  // 90 s after the first window started: a new window, starting now.
  EXPECT_EQ(outcome(host.admit(in, m)), "permit");
  clock.now += 59s;
  EXPECT_EQ(outcome(host.admit(in, m)), "rate_limited");
}

TEST(PluginHostAdmit, AtMost512Budgets) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  const auto m = limits(1, 1000);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(outcome(host.admit(installation("inst-" + std::to_string(i)), m)), "permit");
  EXPECT_EQ(outcome(host.admit(installation("inst-512"), m)), "busy");
  EXPECT_EQ(host.budgets(), 512u);
  EXPECT_EQ(outcome(host.admit(installation("inst-0"), m)), "permit");
  EXPECT_EQ(outcome(host.admit(installation("inst-511"), m)), "permit");
}

TEST(PluginHostAdmit, ManifestChangeWaitsForIdleBudget) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  auto old_permit = host.admit(installation("inst-1", "hash-1"), limits(1, 10));  // request 1
  ASSERT_TRUE(old_permit);
  EXPECT_EQ(outcome(host.admit(installation("inst-1", "hash-2"), limits(3, 10))), "busy");
  old_permit->release();
  std::vector<plugins::Permit> held;
  for (int i = 0; i < 3; ++i) {
    auto p = host.admit(installation("inst-1", "hash-2"), limits(3, 10));
    ASSERT_TRUE(p) << i;
    held.push_back(std::move(*p));
  }
  EXPECT_EQ(outcome(host.admit(installation("inst-1", "hash-2"), limits(3, 10))), "busy");
  held.clear();
  // The window and count survived the rebuild: 4 admitted so far, so with 5 allowed one more.
  EXPECT_EQ(outcome(host.admit(installation("inst-1", "hash-2"), limits(3, 5))), "permit");
  EXPECT_EQ(outcome(host.admit(installation("inst-1", "hash-2"), limits(3, 5))), "rate_limited");
}

TEST(PluginHostAdmit, ExceptionPoisonsTheBudgets) {
  bool fail = false;
  plugins::PluginHost host([&] {
    if (fail) throw std::runtime_error("clock failed");
    return std::chrono::steady_clock::time_point{};
  });
  const auto m = limits(1, 10);
  EXPECT_TRUE(host.admit(installation("inst-1"), m));
  fail = true;
  EXPECT_THROW((void)host.admit(installation("inst-1"), m), std::runtime_error);
  fail = false;
  EXPECT_EQ(outcome(host.admit(installation("inst-1"), m)), "unavailable");
  EXPECT_EQ(outcome(host.admit(installation("inst-2"), m)), "unavailable");
}

TEST(PluginHostAdmit, ThreadsNeverExceedMaxConcurrent) {
  plugins::PluginHost host;
  const auto in = installation("inst-1");
  const auto m = limits(3, 1000000000);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto p = host.admit(in, m);
        if (!p) {
          EXPECT_EQ(p.error(), Error::Busy);
          continue;
        }
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++admitted;
        std::this_thread::yield();
        inside.fetch_sub(1);
        // Half the permits are handed to a new thread to give back.
        if (i % 2 == 0) std::thread([q = std::move(*p)]() mutable { q.release(); }).join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GT(admitted.load(), 0);
  // Every permit came back.
  std::vector<plugins::Permit> all;
  for (int i = 0; i < 3; ++i) {
    auto p = host.admit(in, m);
    ASSERT_TRUE(p);
    all.push_back(std::move(*p));
  }
  EXPECT_EQ(outcome(host.admit(in, m)), "busy");
}

TEST(Semaphore, CountsAndMovesPermits) {
  auto s = plugins::Semaphore::make(2);
  auto a = s->try_acquire();
  ASSERT_TRUE(a);
  EXPECT_EQ(s->available(), 1u);
  plugins::Permit moved = std::move(*a);
  EXPECT_FALSE(*a);
  EXPECT_TRUE(moved);
  auto b = s->try_acquire();
  EXPECT_FALSE(s->try_acquire());
  moved = std::move(*b);  // releases the permit it held, takes b's
  EXPECT_EQ(s->available(), 1u);
  moved.release();
  moved.release();  // once only
  EXPECT_EQ(s->available(), 2u);
  EXPECT_EQ(s->permits(), 2u);
}

// ---------------------------------------------------------------------------------------------

std::string review(const plugins::PluginManifest& m, const std::string& result) {
  auto r = plugins::review_tools(m, parse(result));
  return r ? "ok" : std::string(plugins::json_name(r.error()));
}

TEST(ReviewTools, ToolListAgainstTheManifest) {
  const plugins::PluginManifest m = fixture_manifest("mcp_manifest.json");
  const std::string schema = R"({"type":"object","additionalProperties":false,"properties":{"term":{"type":"string"}}})";
  auto tool = [&](const std::string& extra, const std::string& name = R"("search")",
                  const std::string& input = "", const std::string& description = R"("Finds notes that mention a term.")") {
    return "{\"name\":" + name + ",\"description\":" + description +
           ",\"inputSchema\":" + (input.empty() ? schema : input) + extra + "}";
  };
  struct Case {
    const char* name;
    std::string result;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"matching list", "{\"tools\":[" + tool("") + "]}", "ok"},
      {"members in another order",
       R"({"tools":[{"inputSchema":{"properties":{"term":{"type":"string"}},"additionalProperties":false,"type":"object"},)"
       R"("description":"Finds notes that mention a term.","name":"search"}]})",
       "ok"},
      {"equal output schema", "{\"tools\":[" + tool(R"(,"outputSchema":{"type":"object"})") + "]}", "ok"},
      {"nextCursor null", "{\"nextCursor\":null,\"tools\":[" + tool("") + "]}", "review_required"},
      {"nextCursor before a bad list", R"({"nextCursor":"x","tools":5})", "review_required"},
      {"tools not an array", R"({"tools":{}})", "protocol"},
      {"tools missing", "{}", "protocol"},
      {"not an object", "[]", "protocol"},
      {"no tools for one action", R"({"tools":[]})", "review_required"},
      {"two tools for one action", "{\"tools\":[" + tool("") + "," + tool("") + "]}", "review_required"},
      {"name not a string", "{\"tools\":[" + tool("", "5") + "]}", "protocol"},
      {"unknown tool", "{\"tools\":[" + tool("", R"("lookup")") + "]}", "review_required"},
      {"input schema differs", "{\"tools\":[" + tool("", R"("search")", R"({"type":"object"})") + "]}",
       "review_required"},
      {"input schema missing", R"({"tools":[{"name":"search","description":"Finds notes that mention a term."}]})",
       "review_required"},
      {"description differs", "{\"tools\":[" + tool("", R"("search")", "", R"("Finds notes.")") + "]}",
       "review_required"},
      {"description missing",
       "{\"tools\":[{\"name\":\"search\",\"inputSchema\":" + schema + "}]}", "review_required"},
      {"output schema differs", "{\"tools\":[" + tool(R"(,"outputSchema":{"type":"array"})") + "]}",
       "review_required"},
      {"annotations", "{\"tools\":[" + tool(R"(,"annotations":{})") + "]}", "review_required"},
  };
  for (const Case& c : cases) EXPECT_EQ(review(m, c.result), c.expected) << c.name;

  // Two tools of one name, against a manifest of two actions.
  plugins::PluginManifest two = m;
  two.actions.push_back(two.actions[0]);
  two.actions[1].id = "notes.other";
  two.actions[1].mcp_tool = "other";
  EXPECT_EQ(review(two, "{\"tools\":[" + tool("") + "," + tool("") + "]}"), "protocol");
  EXPECT_EQ(review(two, "{\"tools\":[" + tool("") + "," + tool("", R"("other")") + "]}"), "ok");

  // 10 against 10.0, and a schema outside the allowed subset given by both sides.
  plugins::PluginManifest bounded = m;
  bounded.actions[0].input_schema = parse(R"({"type":"string","maxLength":10})");
  EXPECT_EQ(review(bounded, "{\"tools\":[" + tool("", R"("search")", R"({"type":"string","maxLength":10})") + "]}"),
            "ok");
  EXPECT_EQ(review(bounded, "{\"tools\":[" + tool("", R"("search")", R"({"type":"string","maxLength":10.0})") + "]}"),
            "review_required");
  bounded.actions[0].input_schema = parse(R"({"type":"string","pattern":"a+"})");
  EXPECT_EQ(review(bounded, "{\"tools\":[" + tool("", R"("search")", R"({"pattern":"a+","type":"string"})") + "]}"),
            "invalid_manifest");

  plugins::PluginManifest none = m;
  none.actions.clear();
  EXPECT_EQ(review(none, R"({"tools":[]})"), "ok");
}

TEST(SameJson, OrderFreeAndKindStrict) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {"10", "10.0", false},
      {"1.5", "1.5", true},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {"{}", "[]", false},
      {"null", "false", false},
      {R"("1")", "1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plugins::same_json(parse(c.a), parse(c.b)), c.equal) << c.a << " " << c.b;
}

TEST(NetworkError, TimeoutsAndTheRest) {
  EXPECT_EQ(plugins::network_error(boost::beast::error::timeout), Error::Timeout);
  EXPECT_EQ(plugins::network_error(boost::asio::error::timed_out), Error::Timeout);
  EXPECT_EQ(plugins::network_error(boost::asio::error::connection_refused), Error::Unavailable);
  EXPECT_EQ(plugins::network_error(boost::asio::error::operation_aborted), Error::Unavailable);
  EXPECT_EQ(plugins::network_error(boost::beast::http::error::end_of_stream), Error::Unavailable);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> secrets_of(const std::vector<plugins::Header>& headers) {
  std::vector<std::string> out;
  for (const plugins::Secret& s : plugins::reflected_credentials(headers)) out.emplace_back(s.view());
  return out;
}

TEST(ReflectedCredentials, HeadersToSecrets) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<plugins::Header> headers;
    V expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"bearer alone", {{"authorization", "Bearer "}}, {}},
      {"empty", {{"authorization", ""}}, {}},
      {"bearer token", {{"authorization", "Bearer abc123"}}, {"abc123", "YWJjMTIz", "YWJjMTIz", "abc123"}},
      {"blank and slash", {{"authorization", "Bearer abc def/"}},
       {"abc def/", "YWJjIGRlZi8=", "YWJjIGRlZi8", "abc+def%2F"}},
      {"url-safe alphabet", {{"x-api-key", "\xfb?>"}}, {}},  // a byte above 0x7E: skipped
      {"url-safe forms", {{"x-api-key", "~~~?\?>"}}, {"~~~?\?>", "fn5+Pz8+", "fn5-Pz8-", "%7E%7E%7E%3F%3F%3E"}},
      {"lower-case bearer kept", {{"authorization", "bearer x"}}, {"bearer x", "YmVhcmVyIHg=", "YmVhcmVyIHg", "bearer+x"}},
      {"tab allowed", {{"authorization", "a\tb"}}, {"a\tb", "YQli", "YQli", "a%09b"}},
      {"newline refused", {{"authorization", "a\nb"}}, {}},
      {"both headers, first value of each, names in any case",
       {{"X-Api-Key", "k1"}, {"Authorization", "t"}, {"authorization", "ignored"}, {"x-api-key", "k2"}},
       {"t", "dA==", "dA", "t", "k1", "azE=", "azE", "k1"}},
      {"other headers ignored", {{"cookie", "session"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(secrets_of(c.headers), c.expected) << c.name;
}

std::vector<std::vector<unsigned char>>* released = nullptr;

void record_release(const unsigned char* bytes, std::size_t size) {
  if (released) released->emplace_back(bytes, bytes + size);
}

TEST(ReflectedCredentials, SecretMemoryIsZeroedWhenReleased) {
  std::vector<std::vector<unsigned char>> seen;
  released = &seen;
  plugins::detail::set_secret_release_observer(record_release);
  {
    const std::vector<plugins::Header> headers = {{"authorization", "Bearer s3cr3t-token-value"}};
    plugins::CredentialList list = plugins::reflected_credentials(headers);
    ASSERT_EQ(list.size(), 4u);
    plugins::CredentialList moved = std::move(list);
  }
  plugins::detail::set_secret_release_observer(nullptr);
  released = nullptr;
  ASSERT_GE(seen.size(), 4u);
  std::size_t bytes = 0;
  for (const auto& block : seen) {
    bytes += block.size();
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; }));
  }
  EXPECT_GE(bytes, std::string("s3cr3t-token-value").size() * 4);
}

TEST(Reflects, FindsSecretsAnywhere) {
  const std::vector<plugins::Header> headers = {{"authorization", "Bearer 4242"}, {"x-api-key", "k e/y"}};
  const plugins::CredentialList secrets = plugins::reflected_credentials(headers);
  struct Case {
    const char* value;
    bool reflects;
  };
  const std::vector<Case> cases = {
      {R"({"a":"clean"})", false},
      {R"({"a":"xx4242yy"})", true},
      {R"({"4242":1})", true},
      {R"({"n":1424243})", true},
      {R"({"n":4242.5})", true},
      {R"({"n":4241})", false},
      {R"([[["k+e%2Fy"]]])", true},
      {R"({"a":"NDI0Mg=="})", true},   // standard base64 of the token
      {R"({"a":"ayBlL3k"})", true},    // URL-safe base64 of the key
      {R"({"a":"K E/Y"})", false},     // case-sensitive
      {R"([null,true,false])", false},
      {R"({"k e/":"y"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plugins::reflects(parse(c.value), secrets), c.reflects) << c.value;
  EXPECT_FALSE(plugins::reflects(parse(R"({"a":"4242"})"), {}));
}

TEST(Reflects, LargeResultStaysLinear) {
  const std::vector<plugins::Header> headers = {{"authorization", "Bearer " + std::string(200, 'a') + "b"},
                                                {"x-api-key", std::string(100, 'a') + "c"}};
  const plugins::CredentialList secrets = plugins::reflected_credentials(headers);
  ASSERT_EQ(secrets.size(), 8u);
  // 1 MiB of near misses, the worst case of a naive search.
  json::Value big = json::Value::array();
  for (int i = 0; i < 16; ++i) big.push_back(json::Value(std::string(65536, 'a')));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(plugins::reflects(big, secrets));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  big.as_array().back().as_string().back() = 'c';
  EXPECT_TRUE(plugins::reflects(big, secrets));
}

}  // namespace
