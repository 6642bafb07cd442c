/*
 * Pins down how calls are admitted, how a remote tool list is compared with a manifest, how
 * transport errors become categories, how credentials are found in results, and what each exchange
 * step returns. The first half calls these pieces directly, with a clock moved by hand and JSON
 * written as literals. The second half runs whole calls on a private `io_context` against a local
 * HTTPS service, which the network test seams put in place of the example hosts. Most outcomes are
 * flattened to a string, either the output's canonical JSON or the category's name, so one table
 * can mix successes and refusals. The service's request log shows what was really sent, including
 * that refused calls sent nothing.
 */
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

// A text that does not parse is recorded as a failure but does not stop the test: it goes on with
// a null value, so later failures in the same test may only be a consequence of this one.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Reads the file as raw bytes and hands them to the contract reader. A manifest that cannot be
// read gives a failure plus a default one, so look at the first failure reported. `QM_SOURCE_DIR`
// has to be defined by the build.
plugins::PluginManifest fixture_manifest(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/plugins/" + name, std::ios::binary);
  auto m = plugins::contracts::read_text<plugins::PluginManifest>(std::string((std::istreambuf_iterator<char>(in)), {}));
  EXPECT_TRUE(m);
  return m ? *m : plugins::PluginManifest{};
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The returned function keeps a pointer to this object, so the clock has to outlive the host and
  // must not be moved. The tests declare it before the host, which destroys it after the host, and
  // a change of `now` is seen by the next `admit`.
  plugins::PluginHost::Clock fn() {
    return [this] { return now; };
  }
};

// Fills just what `admit` needs, the budget's key and the hash. The plugin id and version stay
// unset, so this is no use for `invoke`, which compares them with the manifest; `installed_for`
// builds those installations.
plugins::PluginInstallation installation(std::string id, std::string hash = "hash-1") {
  plugins::PluginInstallation in;
  in.contract_version = 1;
  in.id = std::move(id);
  in.manifest_hash = std::move(hash);
  return in;
}

// The hash a budget remembers comes from the installation, not from this manifest, so a test can
// change the limits while the hash stays the same, or the reverse.
plugins::PluginManifest limits(std::uint64_t concurrent, std::uint32_t per_minute) {
  plugins::PluginManifest m;
  m.runtime.max_concurrent = concurrent;
  m.runtime.requests_per_minute = per_minute;
  return m;
}

// Given a temporary, the permit inside dies at the end of the full expression.
// `outcome(host.admit(...))` therefore counts one request of the window but leaves the concurrency
// slot free again; a test that wants the slot occupied has to keep the result in a variable.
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
  // `first` still holds the only permit, so the refusal is for concurrency; the rate limit of 100
  // is far away.
  EXPECT_EQ(outcome(host.admit(in, m)), "busy");
  // A permit moved to another thread and released there gives the slot back.
  std::thread([p = std::move(*first)]() mutable { p.release(); }).join();
  // The permit is a temporary and goes back at once, which is why the next call for the same
  // installation can have it again.
  EXPECT_EQ(outcome(host.admit(in, m)), "permit");
  // Another installation has its own budget.
  auto a = host.admit(in, m);
  // `a` occupies the single slot of the first installation, so this success can only come from a
  // separate budget.
  auto b = host.admit(installation("inst-2"), m);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

// Four concurrent calls are allowed and none is held, so concurrency cannot interfere; only the
// limit of two calls per window decides.
TEST(PluginHostAdmit, RateWindow) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  const auto in = installation("inst-1");
  const auto m = limits(4, 2);
  struct Step {
    std::chrono::milliseconds advance;
    const char* expected;
  };
  // Each advance is added to the ones before: the calls come at 0, 1, 2, 59.999 and 60 s. The two
  // permits at 0 and 1 s fill the window, and the refusals at 2 and 59.999 s do not prolong it.
  // The call at 60 s opens the second window, which the next call fills, and the last two steps
  // repeat the boundary for that window: refused at 59.999 s, admitted 1 ms later.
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

// With one slot and two calls per window, the five refusals would exhaust the window if they were
// counted.
TEST(PluginHostAdmit, RefusedCallsAreNotCounted) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  const auto in = installation("inst-1");
  const auto m = limits(1, 2);
  auto held = host.admit(in, m);  // request 1
  ASSERT_TRUE(held);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(outcome(host.admit(in, m)), "busy");
  // Empties the permit inside the result; `held` itself still counts as a success, and its
  // destructor later has nothing left to give back.
  held->release();
  EXPECT_EQ(outcome(host.admit(in, m)), "permit");  // request 2: the busy ones used nothing
  // Asked twice on purpose: the permit is taken before the window is checked, so if the first
  // refusal kept it, the second call would find no slot and say "busy" instead.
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
  // Starts the window at 0 s and fills both limits, one call at a time and one per window.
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
  // This is 149 s after the start and 59 s after the window opened at 90 s. Had the busy call at
  // 60 s restarted the window, that one would have run out at 120 s and this call would be
  // admitted.
  EXPECT_EQ(outcome(host.admit(in, m)), "rate_limited");
}

TEST(PluginHostAdmit, AtMost512Budgets) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  const auto m = limits(1, 1000);
  // Every permit is given back within its own assertion, so what fills the host is the number of
  // budgets kept, not calls in progress. Idle budgets still count toward the limit.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(outcome(host.admit(installation("inst-" + std::to_string(i)), m)), "permit");
  EXPECT_EQ(outcome(host.admit(installation("inst-512"), m)), "busy");
  EXPECT_EQ(host.budgets(), 512u);
  // The limit applies to new installations only; the first and the last one that got in are still
  // served with the table full.
  EXPECT_EQ(outcome(host.admit(installation("inst-0"), m)), "permit");
  EXPECT_EQ(outcome(host.admit(installation("inst-511"), m)), "permit");
}

TEST(PluginHostAdmit, ManifestChangeWaitsForIdleBudget) {
  FakeClock clock;
  plugins::PluginHost host(clock.fn());
  // The result is kept in a variable because the next step needs the old hash's permit to be out.
  auto old_permit = host.admit(installation("inst-1", "hash-1"), limits(1, 10));  // request 1
  ASSERT_TRUE(old_permit);
  // The new manifest would allow three calls, yet the answer is "busy": the semaphore cannot be
  // replaced while a permit of the old hash is out, or old and new calls together could exceed the
  // new limit.
  EXPECT_EQ(outcome(host.admit(installation("inst-1", "hash-2"), limits(3, 10))), "busy");
  old_permit->release();
  std::vector<plugins::Permit> held;
  // Three permits held at once show that the semaphore was rebuilt with the new limit of 3 rather
  // than kept at 1. These are requests 2 to 4 of the window, since the refusal above was not
  // counted.
  for (int i = 0; i < 3; ++i) {
    auto p = host.admit(installation("inst-1", "hash-2"), limits(3, 10));
    ASSERT_TRUE(p) << i;
    held.push_back(std::move(*p));
  }
  EXPECT_EQ(outcome(host.admit(installation("inst-1", "hash-2"), limits(3, 10))), "busy");
  held.clear();
  // The window and count survived the rebuild: 4 admitted so far, so with 5 allowed one more.
  EXPECT_EQ(outcome(host.admit(installation("inst-1", "hash-2"), limits(3, 5))), "permit");
  // The clock has not moved, so the count goes on across the change of hash: 1 + 3 + 1 = 5
  // admitted, and the sixth is refused. Lowering the limit from 10 to 5 under the same hash takes
  // effect at once because a budget stores no rate limit of its own.
  EXPECT_EQ(outcome(host.admit(installation("inst-1", "hash-2"), limits(3, 5))), "rate_limited");
}

TEST(PluginHostAdmit, ExceptionPoisonsTheBudgets) {
  bool fail = false;
  // The clock runs inside the admission steps, so throwing here makes an exception leave them
  // midway. `fail` is captured by reference so that the test can switch it between calls.
  plugins::PluginHost host([&] {
    if (fail) throw std::runtime_error("clock failed");
    return std::chrono::steady_clock::time_point{};
  });
  const auto m = limits(1, 10);
  EXPECT_TRUE(host.admit(installation("inst-1"), m));
  fail = true;
  EXPECT_THROW((void)host.admit(installation("inst-1"), m), std::runtime_error);
  fail = false;
  // The clock works again by now, so the refusal comes from the remembered failure and not from a
  // new one.
  EXPECT_EQ(outcome(host.admit(installation("inst-1"), m)), "unavailable");
  // An installation that never had a budget is refused too: the poisoning belongs to the whole
  // host, not to one entry.
  EXPECT_EQ(outcome(host.admit(installation("inst-2"), m)), "unavailable");
}

TEST(PluginHostAdmit, ThreadsNeverExceedMaxConcurrent) {
  plugins::PluginHost host;
  const auto in = installation("inst-1");
  // The 16 threads make 32,000 attempts in all, far below this rate limit, so "busy" is the one
  // refusal that can occur.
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
        // `fetch_add` gives the value before the addition, so the extra 1 makes `now` include this
        // thread.
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, and the
        // loop ends once the value is stored or another thread has recorded one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++admitted;
        // Gives other threads a chance to run while this permit is held, so that calls really
        // overlap.
        std::this_thread::yield();
        // The count has to go down before the permit goes back. In the other order, another thread
        // could take the freed permit and be counted first, and the test would see 4 with only 3
        // permits out.
        inside.fetch_sub(1);
        // Half the permits are handed to a new thread to give back.
        if (i % 2 == 0) std::thread([q = std::move(*p)]() mutable { q.release(); }).join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // Without this, a host that refused everything would pass the check on the maximum.
  EXPECT_GT(admitted.load(), 0);
  // Every permit came back.
  std::vector<plugins::Permit> all;
  // Checks the balance from both sides: a permit that was lost makes one of these three fail, and
  // one given back twice would let the fourth call through.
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
  // The optional still has a value after the move; it is the `Permit` in it that became empty,
  // because moving a `shared_ptr` leaves its source null.
  EXPECT_FALSE(*a);
  EXPECT_TRUE(moved);
  auto b = s->try_acquire();
  // Both permits are out, one in `moved` and one in `b`, and the call returns nothing rather than
  // waiting.
  EXPECT_FALSE(s->try_acquire());
  moved = std::move(*b);  // releases the permit it held, takes b's
  EXPECT_EQ(s->available(), 1u);
  moved.release();
  moved.release();  // once only
  // The count is back at 2 and not 3, although `moved` was released twice and the emptied `a` and
  // `b` still exist.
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
  // This text, the name and the default description below repeat what the fixture manifest
  // declares for its action. A change to that fixture has to be made here as well, or the matching
  // list is no longer accepted.
  const std::string schema = R"({"type":"object","additionalProperties":false,"properties":{"term":{"type":"string"}}})";
  // Builds the text of one tool. `name` and `description` are JSON text with their own quotes, so
  // a case can pass `5` as a name; an empty `input` stands for the matching schema; `extra`
  // follows the last member and so has to begin with a comma.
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
  // Several rows fix the order of the checks. A "nextCursor" decides before "tools" is looked at,
  // even when it is null or "tools" is a number. The number of tools is compared before their
  // names, so two tools of one name against one action are "review_required" and not "protocol".
  // The first row also shows that a tool may leave out its output schema; it is compared when
  // given.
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
  // The copy keeps the description and schemas, so a tool called "other" matches it with the same
  // default texts.
  two.actions.push_back(two.actions[0]);
  two.actions[1].id = "notes.other";
  two.actions[1].mcp_tool = "other";
  // Now the number of tools agrees with the number of actions, so the repeated name itself is
  // reached and gives "protocol".
  EXPECT_EQ(review(two, "{\"tools\":[" + tool("") + "," + tool("") + "]}"), "protocol");
  EXPECT_EQ(review(two, "{\"tools\":[" + tool("") + "," + tool("", R"("other")") + "]}"), "ok");

  // 10 against 10.0, and a schema outside the allowed subset given by both sides.
  plugins::PluginManifest bounded = m;
  bounded.actions[0].input_schema = parse(R"({"type":"string","maxLength":10})");
  EXPECT_EQ(review(bounded, "{\"tools\":[" + tool("", R"("search")", R"({"type":"string","maxLength":10})") + "]}"),
            "ok");
  EXPECT_EQ(review(bounded, "{\"tools\":[" + tool("", R"("search")", R"({"type":"string","maxLength":10.0})") + "]}"),
            "review_required");
  // Both sides agree here apart from member order, so the refusal is not for a difference: a
  // schema also has to be one an action may have, and "pattern" is outside that subset.
  bounded.actions[0].input_schema = parse(R"({"type":"string","pattern":"a+"})");
  EXPECT_EQ(review(bounded, "{\"tools\":[" + tool("", R"("search")", R"({"pattern":"a+","type":"string"})") + "]}"),
            "invalid_manifest");

  plugins::PluginManifest none = m;
  // An empty tool list is accepted when there are no actions; the rule is equal numbers, not at
  // least one tool.
  none.actions.clear();
  EXPECT_EQ(review(none, R"({"tools":[]})"), "ok");
}

TEST(SameJson, OrderFreeAndKindStrict) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Member order is ignored at every depth, while array order counts. Two of the unequal objects
  // separate the ways to differ: one has an extra member, the other the same number of members
  // under another key, so comparing sizes alone would not be enough.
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
  // Beast's time-out and Asio's are different codes in different categories, so each needs to be
  // recognized on its own.
  EXPECT_EQ(plugins::network_error(boost::beast::error::timeout), Error::Timeout);
  EXPECT_EQ(plugins::network_error(boost::asio::error::timed_out), Error::Timeout);
  EXPECT_EQ(plugins::network_error(boost::asio::error::connection_refused), Error::Unavailable);
  // A cancelled operation is not a time-out by itself, although cancelling is how a pending
  // operation is ended when a limit passes.
  EXPECT_EQ(plugins::network_error(boost::asio::error::operation_aborted), Error::Unavailable);
  EXPECT_EQ(plugins::network_error(boost::beast::http::error::end_of_stream), Error::Unavailable);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> secrets_of(const std::vector<plugins::Header>& headers) {
  std::vector<std::string> out;
  // Copies each secret into an ordinary string so that a whole list can be compared at once. The
  // explicit string constructor is why this is `emplace_back`, as a `string_view` does not convert
  // implicitly.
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
  // Each usable value gives its four forms in a fixed order, repeats included: the six bytes of
  // "abc123" need no padding, so both base64 forms are equal and both are listed. "abc def/" has
  // eight bytes, so the standard form ends in "=" and the URL-safe one does not, while the form
  // encoding turns the blank into "+" and the slash into "%2F". "Bearer " is removed only in that
  // exact spelling. The authorization secrets come first whatever the order of the headers.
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

// The observer is a plain function pointer and cannot capture anything, so it reaches the running
// test's list through this global. Null means that nothing is recorded.
std::vector<std::vector<unsigned char>>* released = nullptr;

// Copies the bytes, because the block is freed as soon as the observer returns.
void record_release(const unsigned char* bytes, std::size_t size) {
  if (released) released->emplace_back(bytes, bytes + size);
}

TEST(ReflectedCredentials, SecretMemoryIsZeroedWhenReleased) {
  std::vector<std::vector<unsigned char>> seen;
  released = &seen;
  plugins::detail::set_secret_release_observer(record_release);
  {
    const std::vector<plugins::Header> headers = {{"authorization", "Bearer s3cr3t-token-value"}};
    // Both lists live in this inner block, so their buffers are released while the observer is
    // still installed.
    plugins::CredentialList list = plugins::reflected_credentials(headers);
    ASSERT_EQ(list.size(), 4u);
    // Moving the list hands its storage over; the secrets are released once, when `moved` goes out
    // of scope.
    plugins::CredentialList moved = std::move(list);
  }
  // Has to happen before `seen` is destroyed, or a later release of a secret would write through a
  // dangling pointer.
  plugins::detail::set_secret_release_observer(nullptr);
  released = nullptr;
  // A lower bound, as a buffer that grows while a secret is built is released as well and adds
  // blocks.
  ASSERT_GE(seen.size(), 4u);
  std::size_t bytes = 0;
  for (const auto& block : seen) {
    bytes += block.size();
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; }));
  }
  // The token has 18 bytes and none of its encoded forms is shorter, so at least 4 × 18 = 72 bytes
  // have to pass through the observer. This guards against blocks that are zero merely because
  // they are empty.
  EXPECT_GE(bytes, std::string("s3cr3t-token-value").size() * 4);
}

TEST(Reflects, FindsSecretsAnywhere) {
  // The token consists of digits so that it can also turn up inside a JSON number; the key
  // contains a blank and a slash so that its encoded forms differ from the plain one.
  const std::vector<plugins::Header> headers = {{"authorization", "Bearer 4242"}, {"x-api-key", "k e/y"}};
  const plugins::CredentialList secrets = plugins::reflected_credentials(headers);
  struct Case {
    const char* value;
    bool reflects;
  };
  // Numbers are searched as text: 1424243 contains 4242 and so does 4242.5. A key and its value
  // are searched separately, so a secret split between the two, as in the last row, is not found.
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
  // Each secret is a long run of one letter with a different last byte. Against text made of that
  // letter alone, a plain search would compare about 200 bytes at every position before failing.
  const std::vector<plugins::Header> headers = {{"authorization", "Bearer " + std::string(200, 'a') + "b"},
                                                {"x-api-key", std::string(100, 'a') + "c"}};
  const plugins::CredentialList secrets = plugins::reflected_credentials(headers);
  ASSERT_EQ(secrets.size(), 8u);
  // 1 MiB of near misses, the worst case of a naive search.
  json::Value big = json::Value::array();
  // 16 strings of 65,536 bytes make the 1 MiB.
  for (int i = 0; i < 16; ++i) big.push_back(json::Value(std::string(65536, 'a')));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(plugins::reflects(big, secrets));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The final string now ends in 100 letters "a" and a "c", which is the second secret. The match
  // sits at the very end, so the search has to have covered everything before it.
  big.as_array().back().as_string().back() = 'c';
  EXPECT_TRUE(plugins::reflects(big, secrets));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One call through `PluginHost::invoke` and the exchange steps, against the HTTPS fixture.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/async.h"
#include "plugins/manifest.h"
#include "plugins/network.h"
#include "tests/support/https_fixture.h"

namespace {

namespace asio = boost::asio;
namespace network = plugins::network;
namespace host = plugins::host;

// Canonical JSON has sorted keys, so expected texts do not depend on the order in which a result
// was built. A category name has no quotes and thus cannot be confused with a string output.
std::string outcome_of(const std::expected<json::Value, Error>& r) {
  return r ? json::write_canonical(*r) : std::string(plugins::json_name(r.error()));
}

// Runs one awaitable to its end on an `io_context` of its own and returns what it produced. It
// takes a function so that the awaitable is made inside the spawned coroutine. `io.run()` blocks
// until everything is done, which is why capturing locals by reference works here and in the
// callers.
template <class F>
auto run_one(F make) {
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); },
                 [](std::exception_ptr e) {
                   // Rethrowing from the completion handler carries an exception out of `io.run()`
                   // into the test. If it were dropped, `out` would still be empty when it is
                   // dereferenced below.
                   if (e) std::rethrow_exception(e);
                 });
  io.run();
  return std::move(*out);
}

// A REST plugin on https://api.example.com whose actions reach the fixture's routes: "one",
// "two" and "three" put their string inputs a, b, c into as many path segments; "json" asks
// /json?body=..&ct=.., and its answer's "x", when there is one, must be a whole number; the "_http"
// ones answer in "http" mode; "head" sends HEAD.
std::string rest_manifest_text(const std::string& runtime, std::uint64_t max_response, std::string extra = "") {
  // Makes the JSON of one action. The properties are all optional strings and no others are
  // allowed; the default output schema `{}` accepts any value, so a test meets an output schema
  // failure only where it asks for one.
  auto action = [&](std::string id, std::string method, std::string path, std::string mode, std::string query,
                    std::vector<std::string> props, std::string output = "{}") {
    std::string properties;
    for (const auto& p : props) properties += (properties.empty() ? "" : ",") + ("\"" + p + "\":{\"type\":\"string\"}");
    return R"({"id":")" + id + R"(","name":")" + id + R"(","description":"Action )" + id +
           R"(.","effect":"read","http":{"method":")" + method + R"(","path":")" + path + R"(","query":)" + query +
           R"(,"headers":{},"responseMode":")" + mode + R"("},"inputSchema":{"type":"object","additionalProperties":false,"properties":{)" +
           properties + R"(}},"outputSchema":)" + output + R"(,"maxResponseBytes":)" + std::to_string(max_response) + "}";
  };
  // "pad" is an input of "one" that no path uses, so a test can make the input longer without
  // changing the URL. `extra` is appended inside the array of actions and so has to start with a
  // comma.
  std::string actions = action("one", "GET", "/{a}", "json", "{}", {"a", "pad"}) + "," +
                        action("two", "GET", "/{a}/{b}", "json", "{}", {"a", "b"}) + "," +
                        action("three", "GET", "/{a}/{b}/{c}", "json", "{}", {"a", "b", "c"}) + "," +
                        action("json", "GET", "/json", "json", R"({"body":"body","ct":"ct"})", {"body", "ct"},
                               R"({"properties":{"x":{"type":"integer"}}})") + "," +
                        action("two_http", "GET", "/{a}/{b}", "http", "{}", {"a", "b"}) + "," +
                        action("three_http", "GET", "/{a}/{b}/{c}", "http", "{}", {"a", "b", "c"}) + "," +
                        action("json_http", "GET", "/json", "http", R"({"body":"body","ct":"ct"})", {"body", "ct"}) +
                        "," + action("head", "HEAD", "/{a}/{b}", "http", "{}", {"a", "b"}) + extra;
  return R"({"schemaVersion":1,"id":"dev.example.fixture","name":"Fixture","version":"1.0.0",
    "description":"The test service.","category":"testing","publisher":{"name":"Tests","verified":false},
    "type":"rest","visibility":"private","minimumHostApiVersion":"1.0.0",
    "network":{"allowedOrigins":["https://api.example.com"]},"credentials":[],"actions":[)" +
         actions + R"(],"runtime":)" + runtime + "}";
}

plugins::PluginManifest manifest_from(const std::string& text) {
  auto m = plugins::contracts::read_text<plugins::PluginManifest>(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
  return m ? *m : plugins::PluginManifest{};
}

// The hash is computed from the manifest given, so a test that replaces `manifest_` has to call
// this again; otherwise `invoke` answers "conflict". A manifest without a hash gets a placeholder
// text that matches nothing.
plugins::PluginInstallation installed_for(const plugins::PluginManifest& m) {
  plugins::PluginInstallation in;
  in.contract_version = 1;
  in.id = "inst-1";
  in.plugin_id = m.id;
  in.plugin_version = m.version;
  auto hash = plugins::manifest::manifest_hash(m);
  in.manifest_hash = hash ? *hash : "no hash";
  in.owner_id = "local-owner";
  in.workspace_id = "local";
  in.enabled = true;
  in.revision = 1;
  return in;
}

constexpr const char* kRuntime = R"({"timeoutMs":5000,"maxInputBytes":4096,"maxConcurrent":4,"requestsPerMinute":60})";

// The host object lives as long as one test: several calls in a test share its budget and request
// window, while the next test starts with a new fixture and an empty host.
class Invoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a machine lacking the tools
    // reports this message and not a series of network failures.
    ASSERT_TRUE(fixture_.ok()) << "the HTTPS fixture did not start (openssl, python3)";
    network::TestSeams seams;
    const network::Address pub = *network::parse_address("93.184.216.34");
    // Both names resolve to one public address, and connections to that address are redirected to
    // the fixture's port on this machine. The request keeps its real host name, and the extra root
    // lets the fixture's certificate be verified.
    seams.resolve["api.example.com"] = {pub};
    seams.resolve["notes.example.com"] = {pub};
    seams.connect[pub] = {"127.0.0.1", fixture_.port()};
    seams.extra_root_pem = fixture_.ca_pem();
    network::set_test_seams(seams);
    manifest_ = manifest_from(rest_manifest_text(kRuntime, 65536));
    installation_ = installed_for(manifest_);
  }
  // The seams apply to the whole process, so they are cleared to keep them from reaching tests
  // outside this fixture.
  void TearDown() override { network::set_test_seams({}); }

  asio::awaitable<std::expected<json::Value, Error>> start(std::string action, std::string input,
                                                           plugins::PluginFlags flags = {}) {
    // A plain function and not a coroutine: the installation and manifest are copied into the
    // call's parameters right here. An Asio awaitable starts suspended, so admission happens when
    // it is awaited, not when this returns.
    return host_.invoke(installation_, manifest_, std::move(action), parse(input), flags);
  }
  std::string call(std::string action, std::string input, plugins::PluginFlags flags = {}) {
    return outcome_of(run_one([&] { return start(action, input, flags); }));
  }

  qm_testing::HttpsFixture fixture_;
  plugins::PluginHost host_;
  plugins::PluginManifest manifest_;
  plugins::PluginInstallation installation_;
};

}  // namespace

// Each row breaks one condition, or two to show which is checked first. The rows that change the
// manifest do not update the installation's hash, so getting "unauthorized" there also shows that
// the action is judged before the hash.
TEST_F(Invoke, AdmissionInItsOrder) {
  struct Row {
    std::string name;
    std::function<void(plugins::PluginInstallation&, plugins::PluginManifest&, plugins::PluginFlags&)> change;
    std::string action;
    std::string want;
  };
  const auto none = [](auto&, auto&, auto&) {};
  const std::vector<Row> rows = {
      {"unknown action", none, "nope", "not_found"},
      {"a credential slot, and a write action too", [](auto&, plugins::PluginManifest& m, auto&) {
         // The action is made a write as well, which alone would give "unauthorized"; the
         // credential slot wins because it is checked earlier.
         m.credentials.push_back({"token", "bearer", true, "authorization", "Bearer "});
         m.actions[0].effect = plugins::Effect::Write;
       }, "one", "credentials_unavailable"},
      {"a remote MCP plugin", [](auto&, plugins::PluginManifest& m, auto&) { m.type = plugins::PluginType::RemoteMcp; },
       "one", "unauthorized"},
      {"a builtin plugin", [](auto&, plugins::PluginManifest& m, auto&) { m.type = plugins::PluginType::Builtin; },
       "one", "unauthorized"},
      {"a write action", [](auto&, plugins::PluginManifest& m, auto&) { m.actions[0].effect = plugins::Effect::Write; },
       "one", "unauthorized"},
      {"no http operation", [](auto&, plugins::PluginManifest& m, auto&) { m.actions[0].http.reset(); }, "one",
       "unauthorized"},
      {"framework off", [](auto&, auto&, plugins::PluginFlags& f) { f.framework_enabled = false; }, "one", "disabled"},
      {"installation off", [](plugins::PluginInstallation& i, auto&, auto&) { i.enabled = false; }, "one", "disabled"},
      {"uninstalled", [](plugins::PluginInstallation& i, auto&, auto&) { i.uninstalled = true; }, "one", "disabled"},
      {"contract 2", [](plugins::PluginInstallation& i, auto&, auto&) { i.contract_version = 2; }, "one", "conflict"},
      {"an invalid manifest has no hash", [](auto&, plugins::PluginManifest& m, auto&) { m.actions[0].http->method = "POST"; },
       "one", "invalid_manifest"},
      {"another hash", [](plugins::PluginInstallation& i, auto&, auto&) { i.manifest_hash = std::string(64, 'a'); },
       "one", "conflict"},
      {"another plugin id", [](plugins::PluginInstallation& i, auto&, auto&) { i.plugin_id = "dev.example.other"; },
       "one", "conflict"},
      {"another version", [](plugins::PluginInstallation& i, auto&, auto&) { i.plugin_version = "1.0.1"; }, "one",
       "conflict"},
      {"the REST switch off (in the exchange)", [](auto&, auto&, plugins::PluginFlags& f) { f.rest_enabled = false; },
       "one", "disabled"},
  };
  for (const Row& row : rows) {
    // Every row works on copies and on a new host, so neither its change nor its place in the
    // budget carries over to the next.
    plugins::PluginInstallation in = installation_;
    plugins::PluginManifest m = manifest_;
    plugins::PluginFlags flags;
    row.change(in, m, flags);
    plugins::PluginHost fresh;
    auto got = run_one([&] { return fresh.invoke(in, m, row.action, parse(R"({"a":"echo"})"), flags); });
    EXPECT_EQ(outcome_of(got), row.want) << row.name;
  }
  // Covers all rows together, including the switch that is only checked in the exchange.
  EXPECT_TRUE(fixture_.requests().empty()) << "a refused call reached the service";
}

TEST_F(Invoke, InputSizeAndSchema) {
  // {"a":"echo","pad":"..."} written compactly is exactly 4096 bytes.
  const std::string at_limit = R"({"a":"echo","pad":")" + std::string(4096 - 21, 'x') + R"("})";
  // Confirms the arithmetic of the literal: the text around the padding has 21 bytes, so 4,075
  // letters fill the limit exactly.
  ASSERT_EQ(json::write_canonical(parse(at_limit)).size(), 4096u);
  const std::string over = R"({"a":"echo","pad":")" + std::string(4097 - 21, 'x') + R"("})";
  EXPECT_EQ(call("one", over), "oversized");
  // The schema lists "a" and "pad" and allows no other member.
  EXPECT_EQ(call("one", R"({"a":"echo","extra":"x"})"), "invalid_input");
  EXPECT_EQ(call("one", R"({"a":5})"), "invalid_input");
  EXPECT_TRUE(fixture_.requests().empty());
  // The largest allowed input passes and the request is really sent; the echo gives back what the
  // service received.
  auto echoed = parse(call("one", at_limit));
  EXPECT_EQ(json::write_canonical(*echoed.find("method")), R"("GET")");
  // A GET sends no body even though the input has a "pad" that the path does not use.
  EXPECT_EQ(json::write_canonical(*echoed.find("body")), R"("")");
  // The path rules of the URL: a value that would leave its segment.
  EXPECT_EQ(call("one", R"({"a":"../x"})"), "invalid_input");
}

TEST_F(Invoke, JsonAnswersByStatusAndMediaType) {
  // In "json" mode the status is judged before the body. A redirect is not followed; like any
  // other unexpected status it is "unavailable".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"a":"status","b":"200"})", R"({"status":200})"},
      {R"({"a":"status","b":"404"})", "unavailable"},
      {R"({"a":"status","b":"401"})", "authentication_failed"},
      {R"({"a":"status","b":"403"})", "authentication_failed"},
      {R"({"a":"status","b":"429"})", "rate_limited"},
      {R"({"a":"status","b":"302"})", "unavailable"},
      {R"({"a":"status","b":"500"})", "unavailable"},
  };
  for (const auto& [input, want] : rows) EXPECT_EQ(call("two", input), want) << input;
  // The media type has to match exactly here: parameters and surrounding blanks are dropped, but
  // other letter case or a "+json" suffix is refused. The "http" mode below is more lenient with
  // both.
  const std::vector<std::pair<std::string, std::string>> media = {
      {"application/json; charset=utf-8", R"({"x":1})"},
      {"application/json", R"({"x":1})"},
      {" application/json ;charset=utf-8", R"({"x":1})"},
      {"Application/JSON", "invalid_output"},
      {"application/problem+json", "invalid_output"},
      {"text/plain", "invalid_output"},
  };
  for (const auto& [ctype, want] : media) {
    // Written by the JSON library because the body is itself JSON inside a string and needs its
    // quotes escaped.
    json::Value input(json::Object{{"body", json::Value(R"({"x":1})")}, {"ct", json::Value(ctype)}});
    EXPECT_EQ(call("json", json::write_compact(input)), want) << ctype;
  }
  EXPECT_EQ(call("json", R"({"body":"not json","ct":"application/json"})"), "invalid_output");
  // A key given twice keeps its later value, once: that value is the one the output schema judges.
  EXPECT_EQ(call("json", R"({"body":"{\"x\":\"one\",\"y\":{\"z\":1,\"z\":3},\"x\":2}","ct":"application/json"})"),
            R"({"x":2,"y":{"z":3}})");
  // The later value is a string and fails the integer schema, although the first one would have
  // passed.
  EXPECT_EQ(call("json", R"({"body":"{\"x\":2,\"x\":\"two\"}","ct":"application/json"})"), "invalid_output");
}

TEST_F(Invoke, HttpAnswersAsRecords) {
  // For comparison, "json" mode gives only a category for a 404; the record of the same page
  // follows.
  EXPECT_EQ(call("one", R"({"a":"text404"})"), "unavailable");
  // The same page through a one-segment route answered in "http" mode.
  manifest_ = manifest_from(rest_manifest_text(kRuntime, 65536, R"(,{"id":"one_http","name":"one_http","description":"Action.","effect":"read","http":{"method":"GET","path":"/{a}","query":{},"headers":{},"responseMode":"http"},"inputSchema":{"type":"object","additionalProperties":false,"properties":{"a":{"type":"string"}}},"outputSchema":{},"maxResponseBytes":65536})"));
  // The manifest was replaced, so the recorded hash has to follow it.
  installation_ = installed_for(manifest_);
  EXPECT_EQ(call("one_http", R"({"a":"text404"})"),
            R"({"body":"no such page","headers":{"content-length":"12","content-type":"text/plain"},"status":404})");
  // In "http" mode the letter case of the media type does not matter for parsing, and the header
  // is kept as the service wrote it.
  EXPECT_EQ(call("json_http", R"({"body":"{\"x\":1}","ct":"Application/JSON"})"),
            R"({"body":{"x":1},"headers":{"content-length":"7","content-type":"Application/JSON"},"status":200})");
  EXPECT_EQ(call("json_http", R"({"body":"{\"x\":1}","ct":"application/problem+json"})"),
            R"({"body":{"x":1},"headers":{"content-length":"7","content-type":"application/problem+json"},"status":200})");
  EXPECT_EQ(call("json_http", R"({"body":"{","ct":"application/json"})"), "invalid_output");
  // A HEAD answer has a null body but keeps the length header, which describes the body a GET
  // would have received.
  EXPECT_EQ(call("head", R"({"a":"status","b":"200"})"),
            R"({"body":null,"headers":{"content-length":"15","content-type":"application/json"},"status":200})");
  EXPECT_EQ(call("two_http", R"({"a":"empty","b":"204"})"), R"({"body":null,"headers":{},"status":204})");
  EXPECT_EQ(call("two_http", R"({"a":"empty","b":"205"})"), R"({"body":null,"headers":{},"status":205})");
  // A redirect comes back as a record and is not followed. The length stays the 15 bytes the
  // service declared, while the parsed body takes 14 when written compactly: kept headers are not
  // recomputed.
  EXPECT_EQ(call("two_http", R"({"a":"status","b":"302"})"),
            R"({"body":{"status":302},"headers":{"content-length":"15","content-type":"application/json"},"status":302})");
  // Kept header values: 1024 bytes pass, 1025 are too long.
  auto kept = parse(call("three_http", R"({"a":"header","b":"etag","c":"1024"})"));
  EXPECT_EQ(kept.find("headers")->find("etag")->as_string().size(), 1024u);
  EXPECT_EQ(call("three_http", R"({"a":"header","b":"etag","c":"1025"})"), "oversized");
  EXPECT_EQ(call("three_http", R"({"a":"header","b":"location","c":"1025"})"), "oversized");
}

TEST_F(Invoke, BodyLimits) {
  manifest_ = manifest_from(rest_manifest_text(kRuntime, 1024));
  installation_ = installed_for(manifest_);
  // The answer is exactly as large as allowed, and it has to pass twice: as a body being read and
  // as output being vetted.
  EXPECT_EQ(call("two", R"({"a":"sized","b":"1024"})").size(), 1024u);
  EXPECT_EQ(call("two", R"({"a":"sized","b":"1025"})"), "oversized");
  // A declared length above the limit is refused before reading: this body never comes, so a
  // read would end in a time-out instead.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(call("two", R"({"a":"declared","b":"1025"})"), "oversized");
  // The call may take up to 5 s, so finishing within 2 s shows that the declared length alone was
  // enough.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // "http" mode: the record must fit too, so a body of the whole limit does not.
  EXPECT_EQ(call("two_http", R"({"a":"sized","b":"1024"})"), "oversized");
  // A body of 900 bytes leaves 124 for the headers, the status and the punctuation of the record,
  // which is enough. The ten characters compared are the start of the record and the first letter
  // of the body.
  EXPECT_EQ(call("two_http", R"({"a":"sized","b":"900"})").substr(0, 10), R"({"body":"a)");
}

TEST_F(Invoke, AHugeChunkedBodyIsNotReadPastTheLimit) {
  manifest_ = manifest_from(rest_manifest_text(kRuntime, 1024 * 1024));
  installation_ = installed_for(manifest_);
  // 100 MiB against a limit of 1 MiB. A chunked answer declares no length, so the limit can only
  // take effect while the body is being read.
  EXPECT_EQ(call("two", R"({"a":"chunked","b":"104857600"})"), "oversized");
  // The fixture stops writing once the client is gone; it got far less than the 100 MiB out.
  std::optional<std::uint64_t> sent;
  // The fixture notes the amount when its writing ends, which may be after the client has its
  // result; this waits up to 100 × 50 ms = 5 s for the note.
  for (int i = 0; i < 100 && !sent; ++i) {
    for (const auto& r : fixture_.requests())
      if (const json::Value* n = r.find("chunked_sent")) sent = n->as_uint();
    if (!sent) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(sent);
  // Well above the limit of 1 MiB, to leave room for data that was already in socket buffers when
  // the client closed.
  EXPECT_LT(*sent, 16u * 1024 * 1024);
}

TEST_F(Invoke, ConcurrencyTimeoutsAndThePermit) {
  manifest_ = manifest_from(rest_manifest_text(
      R"({"timeoutMs":5000,"maxInputBytes":4096,"maxConcurrent":2,"requestsPerMinute":60})", 65536));
  installation_ = installed_for(manifest_);
  // The slow answers take 400 ms, far inside the limit even on a loaded machine, and the third
  // call comes while both still hold their permits. The limit is long enough for a sanitized
  // TLS connection on a busy machine; the calls meant to outlast it take longer still.
  std::vector<std::string> results(3);
  {
    // All three calls run on one context and one thread, so they overlap by interleaving at their
    // waits.
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      // `i` is copied because the loop has moved on by the time the coroutine runs; each coroutine
      // writes its own element of `results`.
      asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
        if (i == 2) {
          // At 200 ms the first two calls are still waiting for answers that take 400 ms, so both
          // permits are out.
          asio::steady_timer wait(io, 200ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        auto calling = start("two", R"({"a":"slow","b":"400"})");
        results[i] = outcome_of(co_await std::move(calling));
      }, asio::detached);
    }
    io.run();
  }
  EXPECT_EQ(results, (std::vector<std::string>{R"({"slow":400})", R"({"slow":400})", "busy"}));

  // A call that outlasts "timeoutMs" ends at once and gives its permit back.
  for (const char* slow : {R"({"a":"slow","b":"12000"})", R"({"a":"drip","b":"x"})"}) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call("two", slow), "timeout") << slow;
    // The limit is 5 s and the slow answer takes 12 s; ending before 9 s shows that the call was
    // cut off and did not wait for the service.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 9s) << slow;
  }
  // If both timed-out calls had kept their permits, the two slots would be gone and this would be
  // "busy". Only an output starts with a brace; no category name does.
  EXPECT_EQ(call("one", R"({"a":"echo"})").substr(0, 1), "{");
  EXPECT_EQ(call("one", R"({"a":"echo"})").substr(0, 1), "{");

  // A call dropped by its caller gives its permit back too.
  const std::string dropped = run_one([&]() -> asio::awaitable<std::string> {
    auto calling = start("two", R"({"a":"slow","b":"3000"})");
    // The caller gives up after 200 ms, long before the call's own limit of 5 s, so here the
    // cancellation comes from outside `invoke`.
    auto limited = client::async::with_timeout(std::move(calling), std::chrono::milliseconds(200));
    auto r = co_await std::move(limited);
    co_return r ? std::string("finished") : std::string("dropped");
  });
  EXPECT_EQ(dropped, "dropped");
  EXPECT_EQ(call("one", R"({"a":"echo"})").substr(0, 1), "{");
  EXPECT_EQ(call("one", R"({"a":"echo"})").substr(0, 1), "{");
}

TEST_F(Invoke, ATimeOutDropsAPendingLookup) {
  manifest_ = manifest_from(rest_manifest_text(
      R"({"timeoutMs":3000,"maxInputBytes":4096,"maxConcurrent":1,"requestsPerMinute":60})", 65536));
  installation_ = installed_for(manifest_);
  // A lookup far longer than the limit, which is long enough for the echo below on a busy machine.
  auto seams = network::test_seams();
  // The lookup takes 10 s and the call may take 3 s, so the time-out arrives before any connection
  // exists. The bound of 7 s below lies between the two.
  seams.lookup_delay = 10s;
  network::set_test_seams(seams);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(call("one", R"({"a":"echo"})"), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 7s);
  // The delay stays in force until the seams are set again, and the next call needs a quick
  // lookup. It also needs the single permit, as the manifest allows one call at a time.
  seams.lookup_delay = 0ms;
  network::set_test_seams(seams);
  // The permit came back with the abandoned lookup.
  EXPECT_EQ(call("one", R"({"a":"echo"})").substr(0, 1), "{");
}

TEST_F(Invoke, RequestWindowFull) {
  manifest_ = manifest_from(rest_manifest_text(
      R"({"timeoutMs":5000,"maxInputBytes":4096,"maxConcurrent":1,"requestsPerMinute":1})", 65536));
  installation_ = installed_for(manifest_);
  EXPECT_EQ(call("one", R"({"a":"echo"})").substr(0, 1), "{");
  // The first call is over and its permit is back, so the refusal can only come from the window of
  // one request.
  EXPECT_EQ(call("one", R"({"a":"echo"})"), "rate_limited");
}

TEST(RestRequest, MethodHeadersAndBody) {
  // An absent body rule differs from an explicit "none": without a rule, a POST sends the whole
  // input. The headers are a `std::map` and come out in byte order, capitals first, so
  // "Content-Type" precedes "accept" and "x-b".
  auto op = [](std::string method, std::optional<plugins::HttpBody> body, std::map<std::string, std::string> headers = {}) {
    plugins::HttpOperation http;
    http.method = std::move(method);
    http.path = "/x";
    http.body = std::move(body);
    http.headers = std::move(headers);
    return http;
  };
  // The members are out of order to make the sorting visible, and "n" is null so that a null
  // member can be told apart from an absent one.
  const json::Value input = parse(R"({"b":{"k":[1,2]},"a":"z","n":null})");
  // Flattens a request to one line: method, headers in order, then the body. A null `in` stands
  // for the shared input, so null itself cannot be tested as an input this way.
  auto describe = [&](const plugins::HttpOperation& http, const json::Value& in = json::Value()) {
    auto r = host::rest_request(http, in.is_null() ? input : in, {});
    if (!r) return std::string(plugins::json_name(r.error()));
    std::string out = r->method;
    for (const auto& [n, v] : r->headers) out += " " + n + "=" + v;
    out += r->body ? " body=" + *r->body : " nobody";
    return out;
  };
  EXPECT_EQ(describe(op("GET", std::nullopt)), "GET accept=application/json nobody");
  EXPECT_EQ(describe(op("HEAD", std::nullopt)), "HEAD accept=application/json nobody");
  EXPECT_EQ(describe(op("POST", std::nullopt)),
            R"(POST accept=application/json content-type=application/json body={"a":"z","b":{"k":[1,2]},"n":null})");
  // An explicit "none" drops the content type along with the body.
  EXPECT_EQ(describe(op("POST", plugins::HttpBody(plugins::HttpBodyNone{}))), "POST accept=application/json nobody");
  EXPECT_EQ(describe(op("GET", plugins::HttpBody(plugins::HttpBodyNone{}))), "GET accept=application/json nobody");
  EXPECT_EQ(describe(op("PUT", plugins::HttpBody(plugins::HttpBodyJson{"b"}))),
            R"(PUT accept=application/json content-type=application/json body={"k":[1,2]})");
  // The member exists and is null, so the body is the text `null`; only an absent member is
  // refused.
  EXPECT_EQ(describe(op("PUT", plugins::HttpBody(plugins::HttpBodyJson{"n"}))),
            "PUT accept=application/json content-type=application/json body=null");
  EXPECT_EQ(describe(op("PUT", plugins::HttpBody(plugins::HttpBodyJson{"missing"}))), "invalid_input");
  // An array has no members to pick from, which counts as a fault of the input and not of the
  // manifest.
  EXPECT_EQ(describe(op("PUT", plugins::HttpBody(plugins::HttpBodyJson{"b"})), parse("[1]")), "invalid_input");
  // The fixed accept first, then the manifest's headers in name order; its content type wins.
  EXPECT_EQ(describe(op("POST", std::nullopt, {{"x-b", "2"}, {"Content-Type", "application/vnd+json"}, {"accept", "text/x"}})),
            R"(POST accept=application/json Content-Type=application/vnd+json accept=text/x x-b=2 body={"a":"z","b":{"k":[1,2]},"n":null})");
  // The method has to be a token in the sense of HTTP: not empty, and without blanks, line ends or
  // separators such as a parenthesis.
  for (const char* bad : {"", "GE T", "GET\r\n", "G(ET"}) EXPECT_EQ(describe(op(bad, std::nullopt)), "invalid_manifest") << bad;
  // A fixed header value cannot smuggle in a header of its own.
  EXPECT_EQ(describe(op("GET", std::nullopt, {{"x-tenant-id", "a\r\nx-evil: 1"}})), "invalid_manifest");
  // A tab and a blank inside a value are allowed; it is the line break that gets the value above
  // refused.
  EXPECT_EQ(describe(op("GET", std::nullopt, {{"x-tenant-id", "a\tb c"}})), "GET accept=application/json x-tenant-id=a\tb c nobody");
  // Only the exact "GET" and "HEAD" go without the input.
  EXPECT_EQ(describe(op("get", std::nullopt)),
            R"(get accept=application/json content-type=application/json body={"a":"z","b":{"k":[1,2]},"n":null})");
}

TEST_F(Invoke, RestSendsTheComposedRequest) {
  // `rest` itself, with an action the manifest check would refuse for a read (a POST).
  plugins::PluginAction post = manifest_.actions[0];
  post.http->method = "POST";
  post.http->headers = {{"x-fixed", "1"}};
  // "é" takes two bytes in UTF-8, so the body has 23 bytes but 22 characters. The content length
  // expected below is the number of bytes.
  const json::Value input = parse(R"({"a":"echo","pad":"é"})");
  // Has to be a named variable: `rest` takes the headers by reference and starts running only
  // after the lambda has returned, so a temporary made in the lambda would be gone by then.
  const host::HeaderMap no_credentials;
  auto got = run_one([&] { return host::rest(manifest_, post, input, no_credentials); });
  ASSERT_TRUE(got) << outcome_of(got);
  EXPECT_EQ(got->find("method")->as_string(), "POST");
  EXPECT_EQ(got->find("body")->as_string(), R"({"a":"echo","pad":"é"})");
  // Compares the complete set of headers, so an additional one added by the client would fail
  // here.
  EXPECT_EQ(json::write_canonical(*got->find("headers")),
            R"({"accept":["application/json"],"content-length":["23"],"content-type":["application/json"],"host":["api.example.com"],"x-fixed":["1"]})");
}

namespace {

// The notes plugin of the MCP fixture, its endpoint bending the rule `scenario` names.
plugins::PluginManifest mcp_manifest(const std::string& scenario) {
  // The action's tool name, description and schema have to agree with what the fixture lists for
  // this tool, or even the good scenario would end in "review_required".
  return manifest_from(R"({"schemaVersion":1,"id":"dev.example.notes","name":"Notes","version":"1.0.0",
    "description":"Notes.","category":"testing","publisher":{"name":"Tests","verified":false},
    "type":"remote_mcp","visibility":"private","minimumHostApiVersion":"1.0.0",
    "network":{"allowedOrigins":["https://notes.example.com"]},"credentials":[],
    "actions":[{"id":"lookup","name":"Lookup","description":"Looks up a note.","effect":"read","mcpTool":"lookup",
      "inputSchema":{"type":"object","properties":{"q":{"type":"string"}},"additionalProperties":false},
      "outputSchema":{},"maxResponseBytes":4096}],
    "runtime":{"timeoutMs":5000,"maxInputBytes":4096,"maxConcurrent":2,"requestsPerMinute":60},
    "mcp":{"endpoint":"https://notes.example.com/mcp/)" + scenario + R"(","protocolVersion":"2025-03-26"}})");
}

// Answers with a fixed value whatever the input is. It accepts the id and version of the REST test
// manifest, and clearing `willing` makes it decline them.
struct Adapter : host::BuiltinAdapter {
  json::Value answer;
  bool willing = true;
  bool handles(std::string_view id, std::string_view version) const override {
    return willing && id == "dev.example.fixture" && version == "1.0.0";
  }
  asio::awaitable<host::Outcome> run(plugins::PluginAction, json::Value) override { co_return answer; }
};

}  // namespace

TEST_F(Invoke, RemoteMcpConversation) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ok", R"({"note":"x"})"},          {"version", "unsupported_version"}, {"session", "unsupported_version"},
      {"notify200", "protocol"},          {"notifybody", "protocol"},         {"rpcerror", "protocol"},
      {"wrongid", "protocol"},            {"twocontent", "protocol"},         {"iserror", "unavailable"},
      {"badlist", "review_required"},     {"cursor", "review_required"},      {"notjson", "invalid_output"},
  };
  const json::Value input = parse(R"({"q":"x"})");
  const host::HeaderMap no_credentials;
  for (const auto& [scenario, want] : rows) {
    // The manifest is referenced, not copied, by the running call, so it is kept in a variable
    // until `run_one` has returned.
    const plugins::PluginManifest m = mcp_manifest(scenario);
    EXPECT_EQ(outcome_of(run_one([&] { return host::remote_mcp(m, m.actions[0], input, no_credentials); })), want)
        << scenario;
  }
  // The conversation of the good server, in order, with its fixed texts.
  fixture_.clear();
  const plugins::PluginManifest m = mcp_manifest("ok");
  ASSERT_TRUE(run_one([&] { return host::remote_mcp(m, m.actions[0], input, no_credentials); }));
  std::vector<std::string> bodies;
  // Entries without a body are skipped; the fixture's log may also hold notes of its own, such as
  // the amount sent in a chunked answer.
  for (const auto& r : fixture_.requests()) {
    if (const json::Value* b = r.find("body")) {
      bodies.push_back(b->as_string());
      EXPECT_EQ(r.find("headers")->find("accept")->as_array().front().as_string(), "application/json, text/event-stream");
      EXPECT_EQ(r.find("headers")->find("mcp-session-id"), nullptr);
    }
  }
  // The ids count 1, 2, 3 over the requests that expect an answer; the notification has none. The
  // list is compared as a whole, so a repeated, extra or reordered message fails too.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Quillmarsh Plugin Host","version":"1.0.0"},"protocolVersion":"2025-03-26"}})",
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                        R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})",
                        R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"q":"x"},"name":"lookup"}})"}));
}

TEST_F(Invoke, ExchangeDispatchAndSwitches) {
  const json::Value input = parse(R"({"q":"x"})");
  const host::HeaderMap none;
  const plugins::CredentialList no_secrets;
  // Calls the dispatch directly, so no admission takes place: the installation, the hash and the
  // budget play no part, only the manifest's type, the switches and the adapter.
  auto dispatch = [&](const plugins::PluginManifest& m, plugins::PluginFlags flags,
                      std::shared_ptr<host::BuiltinAdapter> adapter, const host::HeaderMap& headers) {
    return outcome_of(run_one([&] { return host::exchange(m, m.actions[0], input, flags, adapter, headers, no_secrets); }));
  };
  const plugins::PluginManifest mcp = mcp_manifest("ok");
  // With default flags the remote-MCP switch is off, and the refusal comes before anything is
  // sent.
  EXPECT_EQ(dispatch(mcp, {}, nullptr, none), "disabled");
  EXPECT_TRUE(fixture_.requests().empty());
  plugins::PluginFlags remote_on;
  remote_on.remote_mcp_enabled = true;
  EXPECT_EQ(dispatch(mcp, remote_on, nullptr, none), R"({"note":"x"})");

  // The REST manifest with its type changed; its id and version stay the ones the adapter accepts.
  plugins::PluginManifest builtin = manifest_;
  builtin.type = plugins::PluginType::Builtin;
  auto adapter = std::make_shared<Adapter>();
  adapter->answer = parse(R"({"from":"adapter"})");
  EXPECT_EQ(dispatch(builtin, {}, nullptr, none), "disabled");
  EXPECT_EQ(dispatch(builtin, {}, adapter, none), R"({"from":"adapter"})");
  // The adapter is willing, but a call carrying a credential header is not handed to it.
  EXPECT_EQ(dispatch(builtin, {}, adapter, {{"authorization", "Bearer t"}}), "disabled");
  adapter->willing = false;
  EXPECT_EQ(dispatch(builtin, {}, adapter, none), "disabled");
  // The adapter's output is vetted like any other.
  adapter->willing = true;
  // 70,000 letters and two quotes exceed the action's limit of 65,536 bytes. Its output schema
  // accepts anything, so size is the only reason for the refusal.
  adapter->answer = json::Value(std::string(70000, 'x'));
  EXPECT_EQ(dispatch(builtin, {}, adapter, none), "oversized");
}

TEST(VetOutput, SizeSchemaAndEchoedSecrets) {
  plugins::PluginAction action;
  action.output_schema = parse(R"({"type":"object"})");
  action.max_response_bytes = 12;
  const plugins::CredentialList secrets = plugins::reflected_credentials(std::vector<plugins::Header>{{"authorization", "Bearer s3cr3t"}});
  auto vet = [&](const std::string& text) { return outcome_of(host::vet_output(action, parse(text), secrets)); };
  EXPECT_EQ(vet(R"({"a":"1234"})"), R"({"a":"1234"})");  // 12 bytes exactly
  EXPECT_EQ(vet(R"({"a":"12345"})"), "oversized");
  // Three bytes are well within the limit, so it is the schema that refuses the array.
  EXPECT_EQ(vet(R"([1])"), "invalid_output");
  // Raised so that the following outputs cannot fail for their size.
  action.max_response_bytes = 4096;
  EXPECT_EQ(vet(R"({"a":"xs3cr3tx"})"), "invalid_output");
  EXPECT_EQ(vet(R"({"czNjcjN0":1})"), "invalid_output");  // base64 of the secret as a key
  // One letter short of the secret: only a complete occurrence counts, so the output passes
  // unchanged.
  EXPECT_EQ(vet(R"({"a":["s3cr3"]})"), R"({"a":["s3cr3"]})");
}
