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
  return json::Value(json::Object{
      {"name", std::move(name)}, {"description", std::move(description)}, {"inputSchema", json::Value(std::move(schema))}});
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || args[0] != "serve" || args[1] != "echo") return usage();
  std::optional<std::string> refusal;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--refuse" && i + 1 < args.size()) {
      refusal = args[++i];
    } else {
      return usage();
    }
  }

  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });

  std::optional<ToolHost> host;
  {
    auto started = ToolHost::start(runtime.get_executor(), EchoTools(refusal));
    if (!started) {
      std::fprintf(stderr, "Error: %s\n", started.error().c_str());
      return 1;
    }
    host.emplace(std::move(*started));
  }
  std::printf("QUILLMARSH_PLUGIN_ADDRESS=%s\nQUILLMARSH_PLUGIN_TOKEN=%s\n", host->address().c_str(),
              host->token().c_str());
  std::fflush(stdout);

  char buffer[4096];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  host.reset();
  work.reset();
  for (auto& thread : threads) thread.join();
  return 0;
}
