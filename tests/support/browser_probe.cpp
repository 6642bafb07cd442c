// Test-only driver of the agent browser: reads one JSON request per line on standard input and
// answers each with one JSON line, {"ok": value} or {"error": text}. Requests:
//   {"op":"launch","agent":"name"}              start the browser (PATH decides which)
//   {"op":"command","method":"...","params":{}}   one DevTools command
//   {"op":"evaluate","expression":"..."}         an expression in the isolated world
//   {"op":"targets"} {"op":"refresh"} {"op":"select","id":"..."} {"op":"is_closed"}
//   {"op":"action","tool":"...","arguments":{}}  one tool call through Browser::action
//   {"op":"observe"} {"op":"state"}              a snapshot; the driver's fields
//   {"op":"release"}                             drop the browser
//   {"op":"validate_url","url":"..."} {"op":"validate","tool":"...","arguments":{}}
//   {"op":"definitions"} {"op":"executable"} {"op":"page_call","name":"status","args":[...]}
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/browser/cdp.h"
#include "client/browser/tool_table.h"
#include "common/json.h"

namespace asio = boost::asio;
using common::json::Object;
using common::json::Value;
using namespace client::browser;

namespace {

Value fail(std::string text) { return Value(Object{{"error", std::move(text)}}); }
Value ok(Value v) { return Value(Object{{"ok", std::move(v)}}); }

// Reads the driver's fields as they stand, without a DevTools command, and returns the finished
// {"ok": ...} object, so the caller must not wrap it again. A pid of -1 means there is no child or
// the child has no id.
Value state_of(const Browser& browser) {
  common::json::Array known;
  for (const auto& k : browser.known_targets) known.emplace_back(k);
  return ok(Value(Object{
      {"pid", browser.child ? browser.child->id().value_or(-1) : -1},
      {"profile_dir", browser.profile_dir.string()},
      {"next_id", browser.next_id},
      {"debug_port", static_cast<unsigned>(browser.debug_port)},
      {"target_id", browser.target_id},
      {"known_targets", Value(std::move(known))},
      {"cursor_x", browser.cursor_x},
      {"cursor_y", browser.cursor_y},
      {"tabs", static_cast<unsigned long>(browser.tab_refs.size())},
  }));
}

// Turns a result of the browser layer into a reply: the error text goes under "error", a value
// under "ok".
template <typename T>
Value answer(const std::expected<T, std::string>& result) {
  if (!result) return Value(Object{{"error", result.error()}});
  // A void result has no value to build a Value from, so the branch must be chosen at compile
  // time; success is then reported as true.
  if constexpr (std::is_void_v<T>) {
    return Value(Object{{"ok", true}});
  } else {
    return Value(Object{{"ok", Value(*result)}});
  }
}

// A missing key and a value that is not a string both give an empty string: {"op":5} matches no
// operation and ends as "no browser" or "unknown op".
std::string text(const Value& request, std::string_view key) {
  const Value* v = request.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

Value member(const Value& request, std::string_view key) {
  const Value* v = request.find(key);
  return v ? *v : Value();
}

// Takes the browser by reference so that launch and release change the caller's pointer. Both
// references must stay valid across every suspension; run() ensures this by awaiting the reply
// while its own frame holds them.
asio::awaitable<Value> handle(std::unique_ptr<Browser>& browser, const Value& request) {
  const std::string op = text(request, "op");
  if (op == "validate_url") co_return answer(validate_url(text(request, "url")));
  if (op == "validate") co_return answer(validate(text(request, "tool"), member(request, "arguments")));
  if (op == "definitions") co_return ok(tool_definitions());
  if (op == "executable") {
    auto found = browser_executable();
    if (!found) co_return fail(found.error());
    co_return ok(found->string());
  }
  if (op == "launch") {
    auto launched = co_await Browser::launch(text(request, "agent"));
    if (!launched) co_return fail(launched.error());
    // Replaces an earlier browser only once the new one has started; after a failed launch the
    // earlier one stays in use.
    browser = std::move(*launched);
    co_return ok(true);
  }
  // Operations above this line work without a browser. Below it the pointer is dereferenced
  // freely, and without a browser even an unknown operation is answered "no browser".
  if (!browser) co_return fail("no browser");
  if (op == "release") {
    browser.reset();
    co_return ok(true);
  }
  if (op == "command") {
    Value params = member(request, "params");
    // Absent or null parameters are sent as an empty object; the arguments of "action" get no such
    // replacement.
    if (params.is_null()) params = Value::object();
    co_return answer(co_await browser->command(text(request, "method"), std::move(params)));
  }
  if (op == "evaluate") co_return answer(co_await browser->evaluate(text(request, "expression")));
  if (op == "targets") {
    auto listed = co_await browser->targets();
    if (!listed) co_return fail(listed.error());
    co_return ok(Value(*listed));
  }
  if (op == "refresh") co_return answer(co_await browser->refresh_target());
  if (op == "select") co_return answer(co_await browser->select_target(text(request, "id")));
  if (op == "is_closed") co_return answer(browser->is_closed());
  if (op == "observe") co_return answer(co_await browser->observe());
  if (op == "action") co_return answer(co_await browser->action(text(request, "tool"), member(request, "arguments")));
  if (op == "state") co_return state_of(*browser);
  co_return fail("unknown op");
}

// Answers requests strictly in order. The blocking getline holds the thread that runs the context,
// so asynchronous work advances only while a request is being awaited.
asio::awaitable<void> run() {
  std::unique_ptr<Browser> browser;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = common::json::parse(line);
    Value reply;
    if (request) {
      reply = co_await handle(browser, *request);
    } else {
      // A line that does not parse still gets its one reply, and the loop goes on, so replies stay
      // paired with requests.
      reply = fail("bad request: " + request.error().to_string());
    }
    // Compact output keeps the reply on one line, and endl flushes it to a reader waiting on a
    // pipe.
    std::cout << common::json::write_compact(reply) << std::endl;
  }
  browser.reset();
}

}  // namespace

int main() {
  asio::io_context context;
  asio::co_spawn(context, run(), asio::detached);
  // Returns once the coroutine has ended and no other work is left on the context.
  context.run();
  return 0;
}
