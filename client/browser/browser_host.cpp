/*
 * Puts one agent's browser behind a local MCP tool server and tells the agent how to reach it.
 * `start` checks the profile and hands a `BrowserTools` to the tool host, while `configure` and
 * `connection` name the same two environment variables on the command and in the MCP entry. A tool
 * call runs from `dispatch` through `action`, which checks it, launches a browser if needed and
 * forwards it. Calls and sessions share `slot_`: `action` fills or empties it, `session_started`
 * drops a closed browser, and `release_held_input` lets go of what is still pressed in it.
 */
#include "client/browser/browser_host.h"

#include <filesystem>
#include <system_error>

#include "client/async.h"
#include "client/browser/tool_table.h"
#include "common/relay_program.h"
#include "common/unicode.h"

namespace client::browser {

namespace asio = boost::asio;
using common::json::Array;
using common::json::Object;
using common::json::Value;

namespace {

constexpr std::string_view timed_out_text = "Browser action timed out; inspect the window before retrying.";

// The text "ok" becomes {"content":[{"text":"ok","type":"text"}]}, the shape whose bytes
// `response_size` counts, so a change here must be matched there.
Value text_content(std::string text) {
  return Value(Object{{"content", Value(Array{Value(Object{{"text", std::move(text)}, {"type", "text"}})})}});
}

}  // namespace

std::expected<std::optional<BrowserHost>, std::string> BrowserHost::start(const asio::any_io_executor& executor,
                                                                          const Config& config) {
  // An empty optional means "not enabled" and is a success, so callers must test both the expected
  // and the optional. This check comes first: an unattended run with the browser off gets no
  // refusal.
  if (!config.permissions.visible_browser) return std::optional<BrowserHost>();
  if (config.unattended || config.is_library_draft())
    return std::unexpected(
        "Visible browser control is available in manually launched chat agents, not unattended Office or drafting "
        "roles.");
  // The path found is not kept; this just reports a missing browser at start instead of at the
  // agent's first navigation.
  if (auto found = browser_executable(); !found) return std::unexpected(found.error());
  auto host = tool_host::ToolHost::start(executor, BrowserTools(config.name));
  if (!host) return std::unexpected(host.error());
  return std::optional<BrowserHost>(BrowserHost(std::move(*host)));
}

void BrowserHost::configure(common::process::Command& command) const {
  command.env(std::string(address_variable), address());
  command.env(std::string(token_variable), token());
}

common::permissions::McpConnection connection() {
  common::permissions::McpConnection entry;
  entry.name = "quillmarsh_browser";
  entry.kind = common::permissions::ConnectionKind::Browser;
  entry.enabled = true;
  entry.transport = common::permissions::Transport::Stdio;
  entry.command = common::relay_program::path();
  entry.args = {"--browser-tools"};
  // The entry carries the variables' names, not their values; `configure` puts the values on the
  // agent's command. Both must use the same constants.
  entry.env_vars = {std::string(address_variable), std::string(token_variable)};
  for (auto name : allowed_tool_names) entry.allowed_tools.emplace_back(name);
  return entry;
}

// `slot` is a reference, so its owner must outlive the coroutine; the other arguments are copies
// held in the coroutine frame.
asio::awaitable<std::expected<std::string, std::string>> action(std::string tool, Value arguments,
                                                                std::string agent_name,
                                                                std::unique_ptr<Browser>& slot) {
  if (auto valid = validate(tool, arguments); !valid) co_return std::unexpected(valid.error());
  if (tool == "browser_close") {
    // Resetting an empty slot does nothing, so closing twice gives the same answer.
    slot.reset();
    co_return std::string("Closed the agent's browser. A later navigation request can open a new session.");
  }
  if (tool == "browser_navigate" || tool == "browser_new_tab") {
    const Value* url = arguments.find("url");
    // A missing or non-string url becomes empty text, leaving the refusal to `validate_url`. That
    // check precedes the launch, so a refused address starts no browser.
    const std::string text = url && url->is_string() ? url->as_string() : std::string();
    if (auto valid = validate_url(text); !valid) co_return std::unexpected(valid.error());
    if (!slot) {
      auto launched = co_await Browser::launch(agent_name);
      if (!launched) co_return std::unexpected(launched.error());
      // The slot is filled only after a successful launch. A failed one leaves it empty, and the
      // next navigation tries again.
      slot = std::move(*launched);
    }
  } else if (!slot) {
    co_return std::unexpected("Open a site with browser_navigate first.");
  }
  co_return co_await slot->action(tool, arguments);
}

tool_host::SessionTexts BrowserTools::texts() const {
  tool_host::SessionTexts texts;
  texts.token_prefix = "browser";
  texts.authentication_failed = "Browser session authentication failed";
  texts.sequential = "Browser requests must be sent sequentially";
  return texts;
}

// Protocol faults, such as an unknown method or tool name, are returned as an `RpcError`; a tool
// that ran and failed gives a normal reply built by `error_result`, whose text the agent can read.
asio::awaitable<tool_host::Reply> BrowserTools::dispatch(const Value& request) {
  const std::string_view method = tool_host::text_member(request, "method");
  if (method == "ping") co_return Value::object();
  if (method == "initialize") co_return tool_host::initialize_result(request, "quillmarsh_browser");
  if (method == "tools/list") co_return Value(Object{{"tools", tool_definitions()}});
  if (method == "tools/call") {
    const Value* params = request.find("params");
    // Without params the name is empty, and the `params->find` below relies on the name check
    // having returned by then.
    std::string name(params ? tool_host::text_member(*params, "name") : std::string_view());
    if (!is_browser_tool(name))
      co_return std::unexpected(tool_host::RpcError{tool_host::invalid_params_code, "Unknown browser tool"});
    // A missing "arguments" is null here, which the argument check answers as an error result.
    const Value* given = params->find("arguments");
    Value arguments = given ? *given : Value();
    // The limit covers a launch too: if that takes 15 of the 40 seconds, 25 remain for the page
    // action. `slot_` goes in by reference, so a browser launched here is there for the next call.
    auto outcome = co_await async::with_timeout(action(std::move(name), std::move(arguments), agent_name_, slot_),
                                                std::chrono::steady_clock::duration(call_limit));
    // Two results are nested: the outer one is empty when time ran out, the inner one holds the
    // action's own error or text.
    if (!outcome) co_return tool_host::error_result(timed_out_text);
    if (!*outcome) co_return tool_host::error_result(outcome->error());
    co_return text_content(std::move(**outcome));
  }
  co_return std::unexpected(tool_host::RpcError{tool_host::unknown_method_code, "Unsupported browser MCP method"});
}

asio::awaitable<std::expected<void, std::string>> BrowserTools::session_started() {
  if (!slot_) co_return std::expected<void, std::string>{};
  // If the state can't be read, the error is passed on and the slot is kept.
  auto closed = slot_->is_closed();
  if (!closed) co_return std::unexpected(closed.error());
  if (*closed) {
    slot_.reset();
  } else {
    slot_->window_restore_pending = true;
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> BrowserTools::release_held_input() {
  if (!slot_) co_return;
  if (slot_->mouse_held) {
    // Cleared before the await, so a second run, at session end for instance, does not send the
    // release again even if this command fails.
    slot_->mouse_held = false;
    Value params(Object{{"type", "mouseReleased"},
                        {"button", "left"},
                        {"clickCount", 1},
                        {"x", slot_->cursor_x},
                        {"y", slot_->cursor_y}});
    co_await slot_->command("Input.dispatchMouseEvent", std::move(params));
  }
  if (slot_->held_key) {
    // Moved out before the reset destroys it; the command below still needs the key and its code.
    HeldKey key = std::move(*slot_->held_key);
    slot_->held_key.reset();
    Value params(Object{{"type", "keyUp"}, {"key", key.key}, {"windowsVirtualKeyCode", key.code}});
    co_await slot_->command("Input.dispatchKeyEvent", std::move(params));
  }
}

}  // namespace client::browser
