#include "client/tool_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace json = common::json;
namespace th = client::tool_host;
using namespace std::chrono_literals;

json::Value read(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// A tool set that counts how often the host asks it, refuses when told to, and has one tool
// with a required argument, one that fails and one without a schema.
struct CountingTools {
  std::optional<std::string> refusal;
  int* authorized = nullptr;
  int* listed = nullptr;

  std::string_view server_name() const { return "quillmarsh_test"; }
  json::Array definitions() const {
    ++*listed;
    return {
        read(
            R"({"name":"greet","description":"d","annotations":{"readOnlyHint":true},)"
            R"("inputSchema":{"type":"object","properties":{"who":{"type":"string","maxLength":3}},"required":["who"]}})"),
        read(R"({"name":"broken","inputSchema":{"properties":{}}})"),
        read(R"({"name":"schemaless"})"),
        read(R"({"name":"greet","inputSchema":{"properties":{}}})"),
    };
  }
  std::expected<void, std::string> authorize() const {
    ++*authorized;
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  asio::awaitable<std::expected<json::Value, std::string>> call(std::string name, json::Value arguments) {
    if (name == "broken") co_return std::unexpected(std::string("The tool broke."));
    co_return th::text_result(json::Value(json::Object{{"name", name}, {"arguments", arguments}}));
  }
};
static_assert(th::Tools<CountingTools>);

TEST(Rpc, AnswersTheFourMethods) {
  struct Case {
    const char* request;
    bool refuse;
    const char* reply;  // the reply record, canonical
  } cases[] = {
      {R"({"id":1,"method":"ping"})", true, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"abc","method":"initialize","params":{"protocolVersion":"2025-03-26"}})", true,
       R"({"id":"abc","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
       R"("serverInfo":{"name":"quillmarsh_test","version":"0.1.0"}}})"},
      {R"({"id":0,"method":"initialize","params":{"protocolVersion":"1.0"}})", false,
       R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
       R"("serverInfo":{"name":"quillmarsh_test","version":"0.1.0"}}})"},
      {R"({"id":null,"method":"initialize","params":{"protocolVersion":20250326}})", false,
       R"({"id":null,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
       R"("serverInfo":{"name":"quillmarsh_test","version":"0.1.0"}}})"},
      {R"({"id":2,"method":"initialize"})", false,
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
       R"("serverInfo":{"name":"quillmarsh_test","version":"0.1.0"}}})"},
      {R"({"id":3,"method":"tools/list"})", true,
       R"({"error":{"code":-32000,"message":"Not now."},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})", false,
       R"({"error":{"code":-32602,"message":"Unknown tool"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})", true,
       R"({"error":{"code":-32000,"message":"Not now."},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"greet"}})", false,
       R"({"error":{"code":-32602,"message":"A required tool argument is missing."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"greet","arguments":null}})", false,
       R"({"error":{"code":-32602,"message":"Tool arguments must be an object."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"greet","arguments":{"who":"long"}}})", false,
       R"({"error":{"code":-32602,"message":"Invalid value for tool argument 'who'."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"schemaless","arguments":{}}})", false,
       R"({"error":{"code":-32602,"message":"Invalid native tool schema."},"id":4,"jsonrpc":"2.0"})"},
      // The first definition of a name is the one called.
      {R"({"id":5,"method":"tools/call","params":{"name":"greet","arguments":{"who":"Ann"}}})", false,
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"{\"arguments\":{\"who\":\"Ann\"},\"name\":\"greet\"}","type":"text"}]}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"broken"}})", false,
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"The tool broke.","type":"text"}],"isError":true}})"},
      {R"({"id":8,"method":"resources/list"})", false,
       R"({"error":{"code":-32601,"message":"Unsupported MCP method"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":7})", false,
       R"({"error":{"code":-32601,"message":"Unsupported MCP method"},"id":9,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    int authorized = 0, listed = 0;
    CountingTools tools{c.refuse ? std::optional<std::string>("Not now.") : std::nullopt, &authorized, &listed};
    const json::Value request = read(c.request);
    asio::io_context io;
    std::optional<th::Reply> reply;
    asio::co_spawn(io, th::rpc(request, tools), [&](std::exception_ptr, th::Reply r) { reply = std::move(r); });
    io.run();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(json::write_canonical(th::reply_record(*request.find("id"), *reply)), c.reply) << c.request;
  }
}

TEST(Rpc, AsksAuthorizeAndDefinitionsForEveryListAndCall) {
  int authorized = 0, listed = 0;
  CountingTools tools{std::nullopt, &authorized, &listed};
  asio::io_context io;
  // The requests outlive the calls, which take them by reference.
  std::vector<json::Value> requests;
  for (const char* text : {R"({"id":1,"method":"tools/list"})", R"({"id":2,"method":"tools/list"})",
                           R"({"id":3,"method":"tools/call","params":{"name":"broken"}})",
                           R"({"id":4,"method":"ping"})", R"({"id":5,"method":"initialize"})"}) {
    requests.push_back(read(text));
  }
  for (const auto& request : requests) {
    asio::co_spawn(io, th::rpc(request, tools), [](std::exception_ptr, th::Reply) {});
  }
  io.run();
  EXPECT_EQ(authorized, 3);
  EXPECT_EQ(listed, 3);
}

// A blocking test client on loopback.
class Client {
 public:
  explicit Client(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& text) {
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Everything up to and including the next line feed, or what came before the peer closed.
  std::string line() {
    std::string got;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      got += c;
      if (c == '\n') break;
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// A tool set whose one tool waits until it is cancelled, with every session hook counted.
struct HookedTools {
  struct Counts {
    std::atomic<int> started = 0, calls_ended = 0, sessions_ended = 0, calls_unwound = 0;
  };
  Counts* counts;

  std::string_view server_name() const { return "quillmarsh_hooks"; }
  json::Array definitions() const { return {read(R"({"name":"hang","inputSchema":{"properties":{}}})")}; }
  std::expected<void, std::string> authorize() const { return {}; }
  asio::awaitable<std::expected<json::Value, std::string>> call(std::string, json::Value) {
    struct Unwind {
      Counts* counts;
      ~Unwind() { ++counts->calls_unwound; }
    } unwind{counts};
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return json::Value::object();
  }
  th::SessionTexts texts() const { return {.token_prefix = "hooks"}; }
  asio::awaitable<std::expected<void, std::string>> session_started() {
    ++counts->started;
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> call_ended() {
    ++counts->calls_ended;
    co_return;
  }
  asio::awaitable<void> session_ended() {
    ++counts->sessions_ended;
    co_return;
  }
};

template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

TEST(ToolHost, HooksRunAroundACancelledCallAndDroppingTheHostEndsEverything) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  HookedTools::Counts counts;
  auto host = th::ToolHost::start(io.get_executor(), HookedTools{&counts});
  ASSERT_TRUE(host) << host.error();
  EXPECT_TRUE(host->address().starts_with("127.0.0.1:"));
  EXPECT_TRUE(host->token().starts_with("hooks-"));
  EXPECT_EQ(host->token().size(), 6u + 32u);

  {
    // A line during the call: the call is dropped, no reply, both hooks run.
    Client client(host->address());
    client.send("{\"token\":\"" + host->token() + "\"}\n");
    EXPECT_EQ(client.line(), "{\"ready\":true}\n");
    client.send(R"({"id":1,"method":"tools/call","params":{"name":"hang"}})"
                "\n");
    ASSERT_TRUE(eventually([&] { return counts.started == 1; }));
    std::this_thread::sleep_for(50ms);
    client.send(R"({"id":2,"method":"ping"})"
                "\n");
    EXPECT_EQ(client.line(), "");
    EXPECT_TRUE(eventually([&] { return counts.sessions_ended == 1; }));
    EXPECT_EQ(counts.calls_ended, 1);
    EXPECT_EQ(counts.calls_unwound, 1);
  }

  // Dropping the host during a call: the client's connection closes with nothing written and the
  // call's frame is gone; the session-end hook does not run for a dropped server.
  Client client(host->address());
  client.send("{\"token\":\"" + host->token() + "\"}\n");
  EXPECT_EQ(client.line(), "{\"ready\":true}\n");
  client.send(R"({"id":3,"method":"tools/call","params":{"name":"hang"}})"
              "\n");
  std::this_thread::sleep_for(50ms);
  host = std::unexpected(std::string("dropped"));
  EXPECT_EQ(client.line(), "");
  EXPECT_TRUE(eventually([&] { return counts.calls_unwound == 2; }));
  EXPECT_EQ(counts.sessions_ended, 1);

  // Nothing of the server is left: without the guard the runtime has no work and stops.
  work.reset();
  runner.join();
}

// A tool set with its own dispatch and texts, as the browser server brings them: its answers
// replace the standard ones, and a session whose start check fails closes right after the ready
// answer.
struct OwnDispatch {
  std::atomic<int>* sessions;
  th::SessionTexts texts() const {
    return {.token_prefix = "browser",
            .authentication_failed = "Browser session authentication failed",
            .sequential = "Browser requests must be sent sequentially"};
  }
  asio::awaitable<th::Reply> dispatch(const json::Value& request) {
    if (th::text_member(request, "method") == "ping") co_return json::Value::object();
    co_return std::unexpected(th::RpcError{th::unknown_method_code, "Unsupported browser MCP method"});
  }
  asio::awaitable<std::expected<void, std::string>> session_started() {
    if (++*sessions == 2) co_return std::unexpected(std::string("The browser state cannot be read."));
    co_return std::expected<void, std::string>{};
  }
};
static_assert(th::Tools<OwnDispatch> && !th::ToolCalls<OwnDispatch>);

TEST(ToolHost, ServesAToolSetWithItsOwnDispatch) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<int> sessions = 0;
  {
    auto host = th::ToolHost::start(io.get_executor(), OwnDispatch{&sessions});
    ASSERT_TRUE(host) << host.error();
    EXPECT_TRUE(host->token().starts_with("browser-"));
    {
      Client client(host->address());
      client.send("{\"token\":\"" + host->token() + "\"}\n");
      EXPECT_EQ(client.line(), "{\"ready\":true}\n");
      client.send(R"({"id":1,"method":"ping"})"
                  "\n");
      EXPECT_EQ(client.line(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
      client.send(R"({"id":2,"method":"tools/list"})"
                  "\n");
      EXPECT_EQ(client.line(),
                "{\"error\":{\"code\":-32601,\"message\":\"Unsupported browser MCP "
                "method\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n");
    }
    {
      // The second session's start check fails: ready, then the connection closes.
      Client client(host->address());
      client.send("{\"token\":\"" + host->token() + "\"}\n");
      EXPECT_EQ(client.line(), "{\"ready\":true}\n");
      client.send(R"({"id":1,"method":"ping"})"
                  "\n");
      EXPECT_EQ(client.line(), "");
    }
    Client third(host->address());
    third.send("{\"token\":\"" + host->token() + "\"}\n");
    EXPECT_EQ(third.line(), "{\"ready\":true}\n");
    // The start check runs right after the ready answer is written.
    EXPECT_TRUE(eventually([&] { return sessions == 3; }));
  }
  work.reset();
  runner.join();
}

// A tool set whose one tool answers after a short nap.
struct NappingTools {
  std::string_view server_name() const { return "quillmarsh_nap"; }
  json::Array definitions() const { return {read(R"({"name":"nap","inputSchema":{"properties":{}}})")}; }
  std::expected<void, std::string> authorize() const { return {}; }
  asio::awaitable<std::expected<json::Value, std::string>> call(std::string, json::Value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return th::text_result(json::Value("rested"));
  }
};

// The runtime may report the connection readable for bytes the session has already taken in
// place: the report was gathered before the read and is handed out after the call began. Such a
// report must neither end the call nor stall the session. The single-threaded runtime is stepped
// so that this happens: the token is read and the handshake's deadline timer cancelled, its
// completion queued; the request then arrives, and the next turn of the event loop gathers its
// arrival before that completion resumes the session, which reads the request in place and
// starts the call before the gathered report is handed out.
TEST(ToolHost, AReadinessReportForBytesAlreadyTakenLeavesTheCallRunning) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Client client("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  asio::ip::tcp::socket socket = acceptor.accept();
  th::Session session = th::session_of(std::make_shared<NappingTools>());
  std::optional<std::expected<void, std::string>> ended;
  asio::co_spawn(asio::make_strand(io), th::serve(std::move(socket), "tools-secret", session),
                 [&](std::exception_ptr, std::expected<void, std::string> end) { ended = std::move(end); });
  io.poll();  // the session waits for its token line
  client.send("{\"token\":\"tools-secret\"}\n");
  io.run_one();
  client.send(R"({"id":1,"method":"tools/call","params":{"name":"nap"}})"
              "\n");
  std::this_thread::sleep_for(20ms);

  std::thread runner([&] { io.run(); });
  EXPECT_EQ(client.line(), "{\"ready\":true}\n");
  EXPECT_EQ(client.line(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"\\\"rested\\\"\",\"type\":\"text\"}]}}\n");
  client.close();
  runner.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended) << ended->error();
}

}  // namespace
