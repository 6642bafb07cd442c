// Test-only harness for the local tool servers: starts one tool set on its server inside this
// process, prints the address and token variables its relay flag reads, and serves until its
// standard input ends. Never installed; no shipped program reaches it.
//
//   tool_harness serve echo [--refuse TEXT]
//
// The echo tool set ("quillmarsh_echo"): "echo" answers a text result of its arguments ("text",
// 1 to 8 characters), "fail" fails with "Echo failed.", "sleep" waits "ms" milliseconds, "blob"
// answers a text item of exactly "bytes" bytes. With --refuse, `authorize` refuses with TEXT.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/tool_host.h"
#include "common/json.h"

namespace {

namespace asio = boost::asio;
namespace json = common::json;
using client::tool_host::ToolHost;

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

int usage() {
  std::fputs("usage: tool_harness serve echo [--refuse TEXT]\n", stderr);
  return 2;
}

// Runs the process's runtime, starts one tool server on it, prints its flag's address and token
// variables and serves until standard input ends; then drops the server and lets the runtime run
// dry. Every subcommand that serves a tool set goes through here.
template <client::tool_host::Tools T>
int serve_until_input_ends(T tools, const char* address_variable, const char* token_variable) {
  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });
  auto host = ToolHost::start(runtime.get_executor(), std::move(tools));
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
  return serve_until_input_ends(EchoTools(refusal), "QUILLMARSH_PLUGIN_ADDRESS", "QUILLMARSH_PLUGIN_TOKEN");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  const std::vector<std::string> options(args.begin() + 2, args.end());
  if (args[0] == "serve" && args[1] == "echo") return serve_echo(options);
  return usage();
}
