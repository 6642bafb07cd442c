#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/async.h"
#include "client/tool_arguments.h"
#include "client/tool_frame.h"
#include "common/json.h"

// The local tool server: a TCP listener on a random loopback port, guarded by a random token,
// that speaks JSON-RPC 2.0 with the MCP methods over tool frames and serves one tool set. It
// takes one connection and one request at a time. The team, plugin and desktop screenshot tool
// sets run on it as they are; the browser and desktop application servers bring their own texts,
// method dispatch and session hooks to the same session code.
namespace client::tool_host {

namespace json = common::json;

/// A JSON-RPC error: the code and the message.
struct RpcError {
  int code = 0;
  std::string message;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};
/// The answer to one request: the "result" value or the "error".
using Reply = std::expected<json::Value, RpcError>;

inline constexpr int refused_code = -32000;
inline constexpr int unknown_method_code = -32601;
inline constexpr int invalid_params_code = -32602;

/// The texts a server's sessions use. The two session errors never reach the client; they are
/// what `serve` ends with.
struct SessionTexts {
  std::string_view token_prefix = "tools";
  std::string_view authentication_failed = "Tool session authentication failed";
  std::string_view sequential = "Tool requests must be sent sequentially";
};

/// How long a client has for its token line.
inline constexpr std::chrono::seconds handshake_limit{5};

/// The standard tool set: its server name for "initialize", its tool definitions in listing order
/// (the host reads "name" and "inputSchema" of each), whether it may be used now (nothing or a
/// refusal text) and a call of one tool with arguments that passed the argument check (the tool
/// result value, or an error that becomes an "isError" result). Nothing is cached between
/// requests. The call may be dropped wherever it stands.
template <class T>
concept ToolCalls = requires(T& tools, std::string name, json::Value arguments) {
  { tools.server_name() } -> std::convertible_to<std::string_view>;
  { tools.definitions() } -> std::same_as<json::Array>;
  { tools.authorize() } -> std::same_as<std::expected<void, std::string>>;
  { tools.call(name, arguments) } -> std::same_as<boost::asio::awaitable<std::expected<json::Value, std::string>>>;
};

/// A tool set with a method dispatch of its own, answering whole requests (the browser and
/// desktop application servers).
template <class T>
concept Dispatching = requires(T& tools, const json::Value& request) {
  { tools.dispatch(request) } -> std::same_as<boost::asio::awaitable<Reply>>;
};

/// What `ToolHost` serves: a standard tool set or one that dispatches by itself. Optionally it
/// also offers `texts()` (a `SessionTexts`), `session_started()` (awaitable; an error ends the
/// session right after the ready answer), `call_ended()` (awaitable; after every request with an
/// "id" that was dispatched, also when the request was cancelled by a line sent during it, and
/// before its reply is written) and `session_ended()` (awaitable; when a session ends other than
/// by the server being dropped, before the next client is accepted).
template <class T>
concept Tools = ToolCalls<T> || Dispatching<T>;

/// A text result: {"content": [{"type": "text", "text": the compact JSON text of `value`, keys
/// sorted}]}.
json::Value text_result(const json::Value& value);
/// The result of a failed call: {"content": [{"type": "text", "text": `text`}], "isError": true}.
json::Value error_result(std::string_view text);
/// The "initialize" result for `request`: the protocol version it asks for when it is one of the
/// four known ones, else "2025-06-18", the tools capability and the server's name and version.
json::Value initialize_result(const json::Value& request, std::string_view server_name);
/// The reply frame for the request "id" `id` (copied unchanged, null included).
json::Value reply_record(const json::Value& id, const Reply& reply);

/// A request member that is a string, else the empty text.
std::string_view text_member(const json::Value& object, std::string_view key);
/// The first definition whose "name" is the string `name`, or null.
const json::Value* find_tool(const json::Array& definitions, std::string_view name);
/// "params"."arguments" unchanged; an empty object when the member is missing (an explicit null
/// stays null).
json::Value call_arguments(const json::Value& request);

/// Answers one request of a standard tool set: "ping", "initialize" (no `authorize`),
/// "tools/list" and "tools/call" (each asks `authorize` and `definitions` afresh), and -32601
/// "Unsupported MCP method" for anything else.
template <ToolCalls T>
boost::asio::awaitable<Reply> rpc(const json::Value& request, T& tools) {
  const std::string_view method = text_member(request, "method");
  if (method == "ping") co_return json::Value::object();
  if (method == "initialize") co_return initialize_result(request, tools.server_name());
  if (method == "tools/list") {
    if (auto allowed = tools.authorize(); !allowed) co_return std::unexpected(RpcError{refused_code, allowed.error()});
    co_return json::Value(json::Object{{"tools", json::Value(tools.definitions())}});
  }
  if (method == "tools/call") {
    if (auto allowed = tools.authorize(); !allowed) co_return std::unexpected(RpcError{refused_code, allowed.error()});
    const json::Value* params = request.find("params");
    const std::string name(params != nullptr ? text_member(*params, "name") : std::string_view());
    const json::Array definitions = tools.definitions();
    const json::Value* definition = find_tool(definitions, name);
    if (definition == nullptr) co_return std::unexpected(RpcError{invalid_params_code, "Unknown tool"});
    json::Value arguments = call_arguments(request);
    static const json::Value no_schema;
    const json::Value* schema = definition->find("inputSchema");
    if (auto valid = tool_arguments::validate_arguments(schema != nullptr ? *schema : no_schema, arguments); !valid) {
      co_return std::unexpected(RpcError{invalid_params_code, valid.error()});
    }
    auto result = co_await tools.call(name, std::move(arguments));
    if (!result) co_return error_result(result.error());
    co_return std::move(*result);
  }
  co_return std::unexpected(RpcError{unknown_method_code, "Unsupported MCP method"});
}

/// One connection's socket as a frame source and sink.
class SocketStream final : public tool_frame::ByteSource, public tool_frame::ByteSink {
 public:
  /// Puts the socket in non-blocking mode: reads and writes are tried in place first.
  explicit SocketStream(boost::asio::ip::tcp::socket& socket);
  boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) override;
  boost::asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) override;

 private:
  boost::asio::ip::tcp::socket& socket_;
};

/// A tool set seen through its session operations; `ToolHost` builds one from any `Tools`.
struct Session {
  SessionTexts texts;
  std::function<boost::asio::awaitable<Reply>(const json::Value&)> dispatch;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> session_started;
  std::function<boost::asio::awaitable<void>()> call_ended;
  std::function<boost::asio::awaitable<void>()> session_ended;
};

template <Tools T>
Session session_of(std::shared_ptr<T> tools) {
  Session session;
  if constexpr (requires {
                  { tools->texts() } -> std::convertible_to<SessionTexts>;
                })
    session.texts = tools->texts();
  if constexpr (Dispatching<T>) {
    session.dispatch = [tools](const json::Value& request) { return tools->dispatch(request); };
  } else {
    session.dispatch = [tools](const json::Value& request) { return rpc(request, *tools); };
  }
  if constexpr (requires { tools->session_started(); }) {
    session.session_started = [tools] { return tools->session_started(); };
  }
  if constexpr (requires { tools->call_ended(); }) session.call_ended = [tools] { return tools->call_ended(); };
  if constexpr (requires { tools->session_ended(); })
    session.session_ended = [tools] { return tools->session_ended(); };
  return session;
}

/// The session of one accepted connection: the token line within 5 seconds (compared in
/// constant time), {"ready": true}, then one request at a time, each raced against the next
/// byte on the connection or its end (bytes already buffered count; a readiness report without a
/// byte does not). Nothing is written on any failure.
/// Ends normally at the client's end of stream; otherwise with the error that ended it.
boost::asio::awaitable<std::expected<void, std::string>> serve(boost::asio::ip::tcp::socket socket,
                                                               std::string_view token, Session& session);

/// The handle of one running tool server. Dropping it cancels the accept loop, the session and
/// any tool call in progress, wherever they stand; the listener and the connection close.
class ToolHost {
 public:
  /// Binds 127.0.0.1:0, draws the token ("tools-" and 32 hexadecimal digits unless the tool set's
  /// texts name another prefix) and spawns the accept loop on `executor`. The error of binding,
  /// reading the address or drawing the token.
  template <Tools T>
  static std::expected<ToolHost, std::string> start(const boost::asio::any_io_executor& executor, T tools) {
    return start_session(executor, session_of(std::make_shared<T>(std::move(tools))));
  }

  /// "127.0.0.1:" and the port the system chose.
  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }

 private:
  static std::expected<ToolHost, std::string> start_session(const boost::asio::any_io_executor& executor,
                                                            Session session);
  std::string address_;
  std::string token_;
  async::Task task_;
};

}  // namespace client::tool_host
