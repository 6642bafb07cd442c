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

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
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
#include "client/screenshot/attachment_image.h"
#include "client/screenshot/capture_request.h"
#include "client/screenshot/desktop_screenshot.h"
#include "client/screenshot/screenshot.h"
#include "client/tool_host.h"
#include "common/json.h"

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
  std::cerr << "usage: tool_harness fit IN OUT | site-capture WORKSPACE URL [DEADLINE_MS] | capture-request | start screenshot|desktop-apps OPTIONS | serve echo [--refuse TEXT] | serve screenshot (--capture-file PNG | --capture-error TEXT) OPTIONS | serve desktop-apps OPTIONS | serve browser OPTIONS\n";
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

int serve_command(Args args) {
  if (args.empty()) return usage();
  const std::vector<std::string> options(args.begin() + 1, args.end());
  if (args[0] == "echo") return serve_echo(options);
  if (args[0] == "screenshot") return serve_screenshot(options);
  if (args[0] == "desktop-apps") return serve_desktop_apps(options);
  if (args[0] == "browser") return serve_browser(options);
  return usage();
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
