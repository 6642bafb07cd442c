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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/config.h"
#include "client/desktop_apps/desktop_apps.h"
#include "client/screenshot/attachment_image.h"
#include "client/screenshot/capture_request.h"
#include "client/screenshot/desktop_screenshot.h"
#include "client/screenshot/screenshot.h"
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
  std::cerr << "usage: tool_harness fit IN OUT | site-capture WORKSPACE URL [DEADLINE_MS] | capture-request | start screenshot|desktop-apps OPTIONS\n";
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
  const std::optional<std::string> refusal = args[0] == "screenshot"
                                                 ? client::desktop_screenshot::start_refusal(*config)
                                                 : client::desktop_apps::start_refusal(*config);
  std::cout << refusal.value_or("") << "\n";
  return 0;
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
