// Test-only driver of the screenshot and tool code that no shipped program reaches in this build:
// `tool_harness SUBCOMMAND ARGS...`. Each subcommand is one entry of the table at the end.
//
//   fit IN OUT                      fits the PNG file IN for chat and writes the result to OUT;
//                                   prints {"resized_to":null|{"height":H,"width":W}} (exit 0) or
//                                   {"error":TEXT} (exit 1)
//   site-capture WORKSPACE URL [DEADLINE_MS]
//                                   captures a website with the browsers on PATH (one deadline
//                                   for the browser and its file, 45 s unless given); prints the
//                                   capture ({"data","name","note","path","url"}) or {"error":TEXT}
//   capture-request                 reads lines {"text":T,"recent":[...]} and prints for each
//                                   {"target":"Site","url":U}, {"target":"Desktop"},
//                                   {"target":"AppWindow"}, {"ask":TEXT} or {"none":true}
//   start screenshot|desktop-apps CLIENT_OPTIONS...
//                                   reads the client options as the client does and prints the
//                                   server's start gate: an empty line (no server) or the refusal;
//                                   a refused configuration prints {"error":TEXT} (exit 2)
//   serve echo [--refuse TEXT]      starts the echo tool set on a local tool server, prints
//                                   QUILLMARSH_PLUGIN_ADDRESS=127.0.0.1:PORT and
//                                   QUILLMARSH_PLUGIN_TOKEN=tools-... and serves until standard
//                                   input ends. The echo tool set ("quillmarsh_echo"): "echo"
//                                   answers a text result of its arguments ("text", 1 to 8
//                                   characters), "fail" fails with "Echo failed.", "sleep" waits
//                                   "ms" milliseconds, "blob" answers a text item of exactly
//                                   "bytes" bytes; with --refuse, `authorize` refuses with TEXT.
//   serve screenshot (--capture-file PNG | --capture-error TEXT) CLIENT_OPTIONS...
//                                   the desktop screenshot server past its start gate, for the
//                                   configuration the client options give; its capture function
//                                   reads PNG afresh on every call, or fails with TEXT. Prints
//                                   the QUILLMARSH_SCREENSHOT_ pair and serves until input ends.
//   serve desktop-apps CLIENT_OPTIONS...
//                                   the desktop application server past its start gate, with
//                                   the approved applications of the profile; prints the
//                                   QUILLMARSH_DESKTOP_ pair and serves until input ends.
//   serve browser CLIENT_OPTIONS... starts the browser tool server as an agent backend would from
//                                   that configuration (BrowserHost::start), prints
//                                   QUILLMARSH_BROWSER_ADDRESS and QUILLMARSH_BROWSER_TOKEN and
//                                   serves until standard input ends; a refusal prints
//                                   "Error: TEXT" (exit 1), no server a line on standard error
//   serve plugins [--resolve HOST=ADDRESS[,ADDRESS...]] [--connect ADDRESS=127.0.0.1:PORT]
//                 [--extra-root PEM_FILE] CLIENT_OPTIONS...
//                                   starts the plugin tool server as an agent backend would
//                                   (PluginToolHost::start), prints QUILLMARSH_PLUGIN_ADDRESS and
//                                   QUILLMARSH_PLUGIN_TOKEN and serves until standard input ends.
//                                   The options stand in for the outside world of the plugins'
//                                   HTTPS client (each may be repeated): the resolver's answer for
//                                   HOST (empty: the lookup fails), the local port dialled instead
//                                   of a vetted ADDRESS, and a trust root beside the built-in ones.
//                                   A refusal prints "Error: TEXT" (exit 1), no server a line on
//                                   standard error
//   companion CLIENT_OPTIONS... [--origin Phone|Scheduled]
//                                   runs the real channel session of a companion with a stand-in
//                                   worker that reports ready, takes no work and writes
//                                   QUILLMARSH_TEAM_ADDRESS=... and QUILLMARSH_TEAM_TOKEN=... on
//                                   standard error; --origin is the first work origin. Ends as the
//                                   client does ("Error: TEXT" on standard error, exit 1)
//   team-link CLIENT_OPTIONS...     joins the companion's team thread and runs the team link
//                                   alone. Each input line is one ask: {"ask":"roster"[,"saved":
//                                   [...]]}, {"ask":"tasks"}, {"ask":"detail","task_id":T},
//                                   {"ask":"task","task_id":T}, {"ask":"recent","limit":N},
//                                   {"ask":"everyone"}, {"ask":"command","message":CLIENT_MESSAGE
//                                   [,"origin":O]} or {"ask":"block","channel_id","task_id",
//                                   "reason"}. Prints {"reply":ASK,"value":V} (commands answer
//                                   later with {"reply":"command","command":N,"error":E|null},
//                                   N counting the command asks from 1), {"update":U},
//                                   {"needs_agent":TASK} and
//                                   {"progress":[...]} lines; {"ended":true} when the link ends;
//                                   a failed join prints {"error":TEXT} (exit 1)

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "client/browser/browser_host.h"
#include "client/config.h"
#include "client/desktop_apps/desktop_apps.h"
#include "client/plugin_tools.h"
#include "client/screenshot/attachment_image.h"
#include "client/screenshot/capture_request.h"
#include "client/screenshot/desktop_screenshot.h"
#include "client/screenshot/screenshot.h"
#include "client/session.h"
#include "client/session_events.h"
#include "client/team_link.h"
#include "client/team_tools.h"
#include "client/tool_host.h"
#include "common/host_protocol.h"
#include "common/message.h"
#include "common/json.h"
#include "plugins/network.h"
#include "tests/support/harness_runtime.h"

namespace {

namespace asio = boost::asio;
namespace json = common::json;
using Args = std::span<const std::string>;

void print(const json::Value& value) { std::cout << json::write_canonical(value) << "\n" << std::flush; }

int fail(std::string_view text) {
  print(json::Object{{"error", json::Value(text)}});
  return 1;
}

int usage() {
  std::cerr << "usage: tool_harness fit IN OUT | site-capture WORKSPACE URL [DEADLINE_MS] | capture-request | start screenshot|desktop-apps OPTIONS | serve echo [--refuse TEXT] | serve screenshot (--capture-file PNG | --capture-error TEXT) OPTIONS | serve desktop-apps OPTIONS | serve browser OPTIONS | serve plugins [--resolve H=A] [--connect A=127.0.0.1:P] [--extra-root PEM] OPTIONS\n";
  return 2;
}

int fit_command(Args args) {
  if (args.size() != 2) return usage();
  std::ifstream in(args[0], std::ios::binary);
  if (!in) return fail("cannot read " + args[0]);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto fitted = client::attachment_image::fit(bytes.str());
  if (!fitted) return fail(fitted.error());
  std::ofstream(args[1], std::ios::binary) << fitted->png;
  json::Value resized;
  if (fitted->resized_to) {
    resized = json::Object{{"height", json::Value(fitted->resized_to->height)},
                           {"width", json::Value(fitted->resized_to->width)}};
  }
  print(json::Object{{"resized_to", std::move(resized)}});
  return 0;
}

int site_capture_command(Args args) {
  if (args.size() != 2 && args.size() != 3) return usage();
  client::screenshot::Limits limits;
  if (args.size() == 3) limits.deadline = std::chrono::milliseconds(std::stoll(args[2]));
  asio::io_context io;
  asio::thread_pool blocking(2);
  std::expected<client::screenshot::CapturedScreenshot, std::string> result =
      std::unexpected(std::string("capture did not finish"));
  asio::co_spawn(io, client::screenshot::capture(blocking.get_executor(), args[0], args[1], limits),
                 [&](std::exception_ptr error, auto value) {
                   if (!error) result = std::move(value);
                 });
  io.run();
  blocking.join();
  if (!result) return fail(result.error());
  print(json::Object{{"data", json::Value(result->data)},
                     {"name", json::Value(result->name)},
                     {"note", result->note ? json::Value(*result->note) : json::Value()},
                     {"path", json::Value(result->path.string())},
                     {"url", json::Value(result->url)}});
  return 0;
}

int capture_request_command(Args args) {
  if (!args.empty()) return usage();
  namespace cr = client::capture_request;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto value = json::parse(line);
    if (!value || !value->is_object()) return fail("each line must be a JSON object");
    const json::Value* text = value->find("text");
    std::vector<std::string> recent;
    if (const json::Value* list = value->find("recent"); list && list->is_array()) {
      for (const json::Value& entry : list->as_array()) recent.push_back(entry.as_string());
    }
    const cr::Request request = cr::request_target(text && text->is_string() ? text->as_string() : "", recent);
    if (!request) {
      print(json::Object{{"none", json::Value(true)}});
    } else if (!*request) {
      print(json::Object{{"ask", json::Value(request->error())}});
    } else if (const auto* site = std::get_if<cr::Site>(&**request)) {
      print(json::Object{{"target", json::Value("Site")}, {"url", json::Value(site->url)}});
    } else {
      print(json::Object{{"target", json::Value(std::holds_alternative<cr::Desktop>(**request) ? "Desktop" : "AppWindow")}});
    }
  }
  return 0;
}

int start_command(Args args) {
  if (args.empty() || (args[0] != "screenshot" && args[0] != "desktop-apps")) return usage();
  auto config = client::Config::from_values(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!config) {
    print(json::Object{{"error", json::Value(config.error())}});
    return 2;
  }
  // Either start answers no server or its refusal; a running server cannot come out of it.
  std::string refusal;
  if (args[0] == "screenshot") {
    if (auto started = client::desktop_screenshot::DesktopScreenshotHost::start(*config); !started) {
      refusal = started.error();
    }
  } else if (auto started = client::desktop_apps::DesktopAppHost::start(
                 *config, client::desktop_apps::approved_apps(config->permissions));
             !started) {
    refusal = started.error();
  }
  std::cout << refusal << "\n";
  return 0;
}

json::Value integer_property(std::int64_t least, std::int64_t most) {
  return json::Value(json::Object{{"type", "integer"}, {"minimum", least}, {"maximum", most}});
}

json::Value tool(std::string name, std::string description, json::Object properties, json::Array required) {
  json::Object schema{{"type", "object"}, {"properties", json::Value(std::move(properties))}};
  if (!required.empty()) schema.emplace_back("required", json::Value(std::move(required)));
  schema.emplace_back("additionalProperties", false);
  return json::Value(json::Object{{"name", std::move(name)},
                                  {"description", std::move(description)},
                                  {"inputSchema", json::Value(std::move(schema))}});
}

class EchoTools {
 public:
  explicit EchoTools(std::optional<std::string> refusal) : refusal_(std::move(refusal)) {}

  std::string_view server_name() const { return "quillmarsh_echo"; }

  json::Array definitions() const {
    return {
        tool("echo", "Answers its arguments.",
             {{"text", json::Value(json::Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 8}})}}, {"text"}),
        tool("fail", "Always fails.", {}, {}),
        tool("sleep", "Waits the given number of milliseconds.", {{"ms", integer_property(0, 600000)}}, {"ms"}),
        tool("blob", "Answers a text of the given size.", {{"bytes", integer_property(0, 16777216)}}, {"bytes"}),
    };
  }

  std::expected<void, std::string> authorize() const {
    if (refusal_) return std::unexpected(*refusal_);
    return {};
  }

  asio::awaitable<std::expected<json::Value, std::string>> call(std::string name, json::Value arguments) {
    if (name == "echo") co_return client::tool_host::text_result(arguments);
    if (name == "fail") co_return std::unexpected(std::string("Echo failed."));
    if (name == "sleep") {
      const auto ms = arguments.find("ms")->as_int();
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await timer.async_wait(asio::use_awaitable);
      co_return client::tool_host::text_result(json::Value(json::Object{{"slept", ms}}));
    }
    if (name == "blob") {
      const auto bytes = static_cast<std::size_t>(arguments.find("bytes")->as_int());
      co_return json::Value(json::Object{{"content", json::Value(json::Array{json::Value(json::Object{
                                                         {"type", "text"}, {"text", std::string(bytes, 'x')}})})}});
    }
    co_return std::unexpected("No tool " + name + ".");
  }

 private:
  std::optional<std::string> refusal_;
};

// Runs the process's runtime, starts one tool server on it with `start` (given the runtime's
// executor), prints its flag's address and token variables and serves until standard input ends;
// then drops the server and lets the runtime run dry. Every subcommand that serves goes through
// here.
template <class Start>
int serve_until_input_ends(Start start, const char* address_variable, const char* token_variable) {
  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });
  auto host = start(runtime.get_executor());
  int status = 0;
  if (host) {
    std::printf("%s=%s\n%s=%s\n", address_variable, host->address().c_str(), token_variable, host->token().c_str());
    std::fflush(stdout);
    char buffer[4096];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    host = std::unexpected(std::string("stopped"));
  } else {
    std::fprintf(stderr, "Error: %s\n", host.error().c_str());
    status = 1;
  }
  work.reset();
  for (auto& thread : threads) thread.join();
  return status;
}

int serve_echo(const std::vector<std::string>& options) {
  std::optional<std::string> refusal;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == "--refuse" && i + 1 < options.size()) {
      refusal = options[++i];
    } else {
      return usage();
    }
  }
  return serve_until_input_ends(
      [&](const asio::any_io_executor& executor) {
        return client::tool_host::ToolHost::start(executor, EchoTools(refusal));
      },
      "QUILLMARSH_PLUGIN_ADDRESS", "QUILLMARSH_PLUGIN_TOKEN");
}

int serve_screenshot(const std::vector<std::string>& options) {
  if (options.size() < 2 || (options[0] != "--capture-file" && options[0] != "--capture-error")) return usage();
  client::desktop_screenshot::CaptureFunction capture;
  if (options[0] == "--capture-file") {
    capture = [file = options[1]]() -> std::expected<std::string, std::string> {
      std::ifstream in(file, std::ios::binary);
      if (!in) return std::unexpected("cannot read " + file);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      return bytes.str();
    };
  } else {
    capture = [text = options[1]]() -> std::expected<std::string, std::string> { return std::unexpected(text); };
  }
  auto config = client::Config::from_values(std::vector<std::string>(options.begin() + 2, options.end()));
  if (!config) return fail(config.error());
  return serve_until_input_ends(
      [&](const asio::any_io_executor& executor) {
        return client::desktop_screenshot::DesktopScreenshotHost::serve(executor, *config, capture);
      },
      "QUILLMARSH_SCREENSHOT_ADDRESS", "QUILLMARSH_SCREENSHOT_TOKEN");
}

int serve_desktop_apps(const std::vector<std::string>& options) {
  auto config = client::Config::from_values(options);
  if (!config) return fail(config.error());
  auto apps = client::desktop_apps::approved_apps(config->permissions);
  return serve_until_input_ends(
      [&](const asio::any_io_executor& executor) {
        return client::desktop_apps::DesktopAppHost::serve(executor, *config, apps);
      },
      "QUILLMARSH_DESKTOP_ADDRESS", "QUILLMARSH_DESKTOP_TOKEN");
}

// The browser tool server starts through `BrowserHost::start`, with its own start conditions, on
// the configuration the options give; without the visible browser it says so and serves nothing.
int serve_browser(const std::vector<std::string>& options) {
  auto config = client::Config::from_values(options);
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().c_str());
    return 1;
  }
  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });
  auto host = client::browser::BrowserHost::start(runtime.get_executor(), *config);
  int status = 0;
  if (!host) {
    std::fprintf(stderr, "Error: %s\n", host.error().c_str());
    status = 1;
  } else if (!*host) {
    std::fputs("no browser tool server: the profile does not enable the visible browser\n", stderr);
  } else {
    std::printf("%s=%s\n%s=%s\n", client::browser::address_variable.data(), (*host)->address().c_str(),
                client::browser::token_variable.data(), (*host)->token().c_str());
    std::fflush(stdout);
    char buffer[4096];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    host->reset();
  }
  work.reset();
  for (auto& thread : threads) thread.join();
  return status;
}

// The plugin tool server through its own start, with the HTTPS client's stand-ins set first.
int serve_plugins(const std::vector<std::string>& options) {
  namespace network = quillmarsh_plugins::network;
  network::TestSeams seams;
  std::vector<std::string> client_options;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& option = options[i];
    const bool seam = option == "--resolve" || option == "--connect" || option == "--extra-root";
    if (!seam) {
      client_options.push_back(option);
      continue;
    }
    if (i + 1 >= options.size()) return usage();
    const std::string& value = options[++i];
    if (option == "--extra-root") {
      std::ifstream in(value, std::ios::binary);
      if (!in) return fail("cannot read " + value);
      std::ostringstream pem;
      pem << in.rdbuf();
      seams.extra_root_pem += pem.str();
      continue;
    }
    const auto equals = value.find('=');
    if (equals == std::string::npos) return usage();
    const std::string key = value.substr(0, equals);
    const std::string rest = value.substr(equals + 1);
    if (option == "--resolve") {
      auto& list = seams.resolve[key];
      std::istringstream parts(rest);
      for (std::string part; std::getline(parts, part, ',');) {
        auto address = network::parse_address(part);
        if (!address) return fail("not an address: " + part);
        list.push_back(std::move(*address));
      }
    } else {
      auto address = network::parse_address(key);
      const auto colon = rest.rfind(':');
      if (!address || colon == std::string::npos) return usage();
      seams.connect[*address] = {rest.substr(0, colon), static_cast<std::uint16_t>(std::stoi(rest.substr(colon + 1)))};
    }
  }
  network::set_test_seams(std::move(seams));
  auto config = client::Config::from_values(client_options);
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().c_str());
    return 1;
  }
  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });
  auto host = client::plugin_tools::PluginToolHost::start(runtime.get_executor(), *config);
  int status = 0;
  if (!host) {
    std::fprintf(stderr, "Error: %s\n", host.error().c_str());
    status = 1;
  } else if (!*host) {
    std::fputs("no plugin tool server: the profile approves no plugin\n", stderr);
  } else {
    std::printf("%s=%s\n%s=%s\n", client::plugin_tools::address_variable.data(), (*host)->address().c_str(),
                client::plugin_tools::token_variable.data(), (*host)->token().c_str());
    std::fflush(stdout);
    char buffer[4096];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    host->reset();
  }
  work.reset();
  for (auto& thread : threads) thread.join();
  return status;
}

int serve_command(Args args) {
  if (args.empty()) return usage();
  const std::vector<std::string> options(args.begin() + 1, args.end());
  if (args[0] == "echo") return serve_echo(options);
  if (args[0] == "screenshot") return serve_screenshot(options);
  if (args[0] == "desktop-apps") return serve_desktop_apps(options);
  if (args[0] == "browser") return serve_browser(options);
  if (args[0] == "plugins") return serve_plugins(options);
  return usage();
}

// ---------------------------------------------------------------------------------------------
// The companion session with a stand-in worker.

namespace msg = common::message;

// A backend that starts (printing where the team tools are, for the test's MCP client) and
// whose turns never end: the test plays the agent itself through the team tools.
class StandInBackend final : public client::AgentBackend {
 public:
  asio::awaitable<std::expected<client::TurnReply, std::string>> run_turn(std::string, std::optional<std::string>,
                                                                          client::Progress) override {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::unexpected(std::string("The stand-in agent never answers."));
  }
};

asio::awaitable<std::expected<std::unique_ptr<client::AgentBackend>, std::string>> stand_in_backend(
    const client::Config& config) {
  const auto& companion = *config.companion;
  std::fprintf(stderr, "QUILLMARSH_TEAM_ADDRESS=%s\nQUILLMARSH_TEAM_TOKEN=%s\n", companion.tools_address.c_str(),
               companion.tools_token.c_str());
  std::fflush(stderr);
  co_return std::make_unique<StandInBackend>();
}

using qm_testing::run_on_runtime;

int companion_command(Args args) {
  std::vector<std::string> options;
  msg::MessageOrigin origin = msg::MessageOrigin::Desktop;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--origin" && i + 1 < args.size()) {
      const std::string& word = args[++i];
      if (word == "Phone") {
        origin = msg::MessageOrigin::Phone;
      } else if (word == "Scheduled") {
        origin = msg::MessageOrigin::Scheduled;
      } else {
        return usage();
      }
    } else {
      options.push_back(args[i]);
    }
  }
  auto config = client::Config::from_values(options);
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().c_str());
    return 1;
  }
  return run_on_runtime([config = std::move(*config), origin]() -> asio::awaitable<int> {
    auto ran = co_await client::run(config, client::SessionStart{stand_in_backend, {}, origin});
    std::fflush(stdout);
    if (!ran) {
      std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
      co_return 1;
    }
    co_return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// The team link alone.

namespace tt = client::team_tools;

json::Value update_json(const tt::TeamUpdate& update) {
  if (const auto* answer = std::get_if<tt::TeamUpdate::Answer>(&update.item)) {
    return json::Object{{"kind", "Answer"},
                        {"sender_name", json::Value(answer->sender_name)},
                        {"content", json::Value(answer->content)},
                        {"origin", msg::to_json(answer->origin)}};
  }
  const auto& outcome = std::get<tt::TeamUpdate::Outcome>(update.item);
  return json::Object{{"kind", "Outcome"}, {"task", msg::to_json(outcome.task)}, {"origin", msg::to_json(outcome.origin)}};
}

json::Value progress_json(const std::vector<msg::ProgressTask>& tasks) {
  auto parsed = json::parse(msg::write(msg::ClientEvent(msg::TeamProgressEvent{tasks})));
  return parsed ? *parsed->find("tasks") : json::Value();
}

void print_line(const json::Value& value) { std::cout << json::write_canonical(value) << "\n" << std::flush; }

template <class T, class Show>
asio::awaitable<void> print_reply(client::AnswerWait<T> wait, std::string ask, Show show) {
  auto reply = co_await wait.wait(std::chrono::seconds(60));
  if (!reply) {
    print_line(json::Object{{"reply", json::Value(ask)}, {"lost", true}});
    co_return;
  }
  print_line(json::Object{{"reply", json::Value(ask)}, {"value", show(*reply)}});
}

asio::awaitable<void> print_feed(tt::UpdateQueue::Receiver updates, tt::TaskQueue::Receiver needs,
                                 tt::ProgressWatch::Receiver progress) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [needs = std::move(needs)]() mutable -> asio::awaitable<void> {
        while (auto task = co_await needs.receive()) print_line(json::Object{{"needs_agent", msg::to_json(*task)}});
      },
      asio::detached);
  asio::co_spawn(
      executor,
      [progress]() mutable -> asio::awaitable<void> {
        while (co_await progress.changed()) print_line(json::Object{{"progress", progress_json(progress.get())}});
      },
      asio::detached);
  while (auto update = co_await updates.receive()) print_line(json::Object{{"update", update_json(*update)}});
  print_line(json::Object{{"ended", true}});
}

asio::awaitable<int> team_link_body(client::Config config) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  tt::Team team;
  const std::string channel = config.companion->team_channel;
  auto joined = co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::optional<std::expected<std::unique_ptr<client::WsConnection>, std::string>>> {
        co_return co_await client::async::with_timeout(tt::join(config, channel, team), std::chrono::seconds(15));
      },
      asio::use_awaitable);
  if (!joined || !*joined) {
    print_line(json::Object{{"error", json::Value(joined ? joined->error() : std::string(tt::kJoinTimedOut))}});
    co_return 1;
  }
  auto [requests, receiver] = tt::AskQueue::make(tt::kAskCapacity);
  auto [updates, update_feed] = tt::UpdateQueue::make();
  auto [needs, needs_feed] = tt::TaskQueue::make();
  tt::ProgressWatch::Sender progress(team.progress());
  auto watched = progress.subscribe();
  client::async::Task link = client::async::Task::spawn(
      strand, tt::link(std::move(**joined), std::move(team), std::move(receiver), std::move(progress),
                       std::move(updates), std::move(needs)));
  client::async::Task feed = client::async::Task::spawn(
      executor, print_feed(std::move(update_feed), std::move(needs_feed), std::move(watched)));
  auto lines = std::make_shared<client::LineChannel>(executor, 0);
  client::start_line_reader(0, lines);
  std::uint64_t commands = 0;  // numbers the command asks in input order
  for (;;) {
    auto [ec, line] = co_await lines->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || line.kind != client::InputLine::Kind::Line) break;
    auto value = json::parse(line.text);
    if (!value || !value->is_object()) {
      print_line(json::Object{{"error", "each line must be a JSON object"}});
      continue;
    }
    const std::string kind = value->find("ask") ? value->find("ask")->as_string() : "";
    const auto text = [&](std::string_view key) {
      const json::Value* member = value->find(key);
      return member && member->is_string() ? member->as_string() : std::string();
    };
    const auto identity = [](const json::Value& v) { return v; };
    if (kind == "roster") {
      std::optional<std::vector<msg::SavedAgent>> saved;
      if (const json::Value* list = value->find("saved"); list && list->is_array()) {
        saved.emplace();
        for (const auto& entry : list->as_array()) {
          msg::SavedAgent agent;
          agent.name = entry.find("name")->as_string();
          agent.role = entry.find("role")->as_string();
          agent.provider = entry.find("provider")->as_string();
          agent.in_home_team = entry.find("in_home_team") && entry.find("in_home_team")->as_bool();
          saved->push_back(std::move(agent));
        }
      }
      auto [slot, wait] = client::make_request<json::Value>(executor);
      tt::Ask ask{tt::Ask::Roster{saved, std::move(slot)}};
      (void)co_await requests.send(std::move(ask));
      asio::co_spawn(executor, print_reply(std::move(wait), kind, identity), asio::detached);
    } else if (kind == "tasks") {
      auto [slot, wait] = client::make_request<json::Value>(executor);
      tt::Ask ask{tt::Ask::Tasks{std::move(slot)}};
      (void)co_await requests.send(std::move(ask));
      asio::co_spawn(executor, print_reply(std::move(wait), kind, identity), asio::detached);
    } else if (kind == "detail") {
      auto [slot, wait] = client::make_request<std::optional<json::Value>>(executor);
      tt::Ask ask{tt::Ask::TaskDetail{text("task_id"), std::move(slot)}};
      (void)co_await requests.send(std::move(ask));
      asio::co_spawn(executor,
                     print_reply(std::move(wait), kind, [](const std::optional<json::Value>& v) {
                       return v ? *v : json::Value();
                     }),
                     asio::detached);
    } else if (kind == "task") {
      auto [slot, wait] = client::make_request<std::optional<msg::Task>>(executor);
      tt::Ask ask{tt::Ask::Task{text("task_id"), std::move(slot)}};
      (void)co_await requests.send(std::move(ask));
      asio::co_spawn(executor,
                     print_reply(std::move(wait), kind, [](const std::optional<msg::Task>& t) {
                       return t ? msg::to_json(*t) : json::Value();
                     }),
                     asio::detached);
    } else if (kind == "recent") {
      auto [slot, wait] = client::make_request<json::Value>(executor);
      const json::Value* limit = value->find("limit");
      tt::Ask ask{tt::Ask::Recent{limit ? limit->as_uint() : 20, std::move(slot)}};
      (void)co_await requests.send(std::move(ask));
      asio::co_spawn(executor, print_reply(std::move(wait), kind, identity), asio::detached);
    } else if (kind == "everyone") {
      auto [slot, wait] = client::make_request<std::vector<std::string>>(executor);
      tt::Ask ask{tt::Ask::Everyone{std::move(slot)}};
      (void)co_await requests.send(std::move(ask));
      asio::co_spawn(executor,
                     print_reply(std::move(wait), kind, [](const std::vector<std::string>& names) {
                       json::Array list;
                       for (const auto& name : names) list.push_back(json::Value(name));
                       return json::Value(std::move(list));
                     }),
                     asio::detached);
    } else if (kind == "command") {
      auto message = msg::read_client_message_value(*value->find("message"));
      if (!message) {
        print_line(json::Object{{"error", json::Value(message.error().to_string())}});
        continue;
      }
      msg::MessageOrigin origin = msg::MessageOrigin::Desktop;
      if (const json::Value* o = value->find("origin")) {
        if (auto read = msg::read_message_origin(*o)) origin = *read;
      }
      using Verdict = std::expected<void, std::string>;
      auto [slot, wait] = client::make_request<Verdict>(executor);
      tt::Ask ask{tt::Ask::Command{std::move(*message), origin, std::move(slot)}};
      (void)co_await requests.send(std::move(ask));
      asio::co_spawn(
          executor,
          [wait = std::move(wait), number = ++commands]() mutable -> asio::awaitable<void> {
            auto reply = co_await wait.receive(std::chrono::seconds(60));
            if (!reply) {
              print_line(json::Object{{"reply", "command"}, {"command", number}, {"lost", true}});
            } else {
              print_line(json::Object{{"reply", "command"},
                                      {"command", number},
                                      {"error", *reply ? json::Value() : json::Value(reply->error())}});
            }
          },
          asio::detached);
    } else if (kind == "block") {
      tt::Ask ask{tt::Ask::Block{text("channel_id"), text("task_id"), text("reason")}};
      (void)co_await requests.send(std::move(ask));
    } else {
      print_line(json::Object{{"error", "unknown ask"}});
    }
  }
  // The end of input: the request queue closes, so the link ends.
  requests = tt::AskQueue::Sender();
  asio::steady_timer settle(executor, std::chrono::seconds(2));
  co_await settle.async_wait(asio::use_awaitable);
  co_return 0;
}

int team_link_command(Args args) {
  auto config = client::Config::from_values(std::vector<std::string>(args.begin(), args.end()));
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().c_str());
    return 1;
  }
  if (!config->companion) {
    print(json::Object{{"error", json::Value(tt::kNotCompanion)}});
    return 1;
  }
  return run_on_runtime([config = std::move(*config)]() { return team_link_body(config); });
}

struct Subcommand {
  std::string_view name;
  int (*run)(Args);
};

constexpr Subcommand subcommands[] = {
    {"fit", fit_command},
    {"site-capture", site_capture_command},
    {"capture-request", capture_request_command},
    {"start", start_command},
    {"serve", serve_command},
    {"companion", companion_command},
    {"team-link", team_link_command},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  for (const Subcommand& subcommand : subcommands) {
    if (subcommand.name == args[0]) return subcommand.run(Args(args).subspan(1));
  }
  return usage();
}
