#include "client/tool_host.h"

#include <array>
#include <tuple>
#include <variant>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/managed_connections.h"

namespace client::tool_host {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Result = std::expected<void, std::string>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

json::Value text_result(const json::Value& value) {
  return json::Value(json::Object{{"content", json::Value(json::Array{json::Value(json::Object{
                                                  {"type", "text"}, {"text", json::write_canonical(value)}})})}});
}

json::Value error_result(std::string_view text) {
  return json::Value(json::Object{
      {"content", json::Value(json::Array{json::Value(json::Object{{"type", "text"}, {"text", std::string(text)}})})},
      {"isError", true}});
}

json::Value initialize_result(const json::Value& request, std::string_view server_name) {
  static constexpr std::array<std::string_view, 4> known = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  std::string_view version = "2025-06-18";
  if (const json::Value* params = request.find("params"); params != nullptr) {
    const std::string_view asked = text_member(*params, "protocolVersion");
    for (std::string_view candidate : known) {
      if (asked == candidate) version = candidate;
    }
  }
  return json::Value(json::Object{
      {"protocolVersion", std::string(version)},
      {"capabilities", json::Value(json::Object{{"tools", json::Value::object()}})},
      {"serverInfo", json::Value(json::Object{{"name", std::string(server_name)}, {"version", "0.1.0"}})}});
}

json::Value reply_record(const json::Value& id, const Reply& reply) {
  json::Object record{{"jsonrpc", "2.0"}, {"id", id}};
  if (reply) {
    record.emplace_back("result", *reply);
  } else {
    record.emplace_back("error",
                        json::Value(json::Object{{"code", reply.error().code}, {"message", reply.error().message}}));
  }
  return json::Value(std::move(record));
}

std::string_view text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is_string()) return {};
  return member->as_string();
}

const json::Value* find_tool(const json::Array& definitions, std::string_view name) {
  for (const auto& definition : definitions) {
    const json::Value* listed = definition.find("name");
    if (listed != nullptr && listed->is_string() && listed->as_string() == name) return &definition;
  }
  return nullptr;
}

json::Value call_arguments(const json::Value& request) {
  const json::Value* params = request.find("params");
  const json::Value* arguments = params != nullptr ? params->find("arguments") : nullptr;
  return arguments != nullptr ? *arguments : json::Value::object();
}

SocketStream::SocketStream(tcp::socket& socket) : socket_(socket) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

// Bytes already waiting are taken at once; only an empty socket is waited on. A frame of a few
// MiB arrives in hundreds of buffer fills, and each trip through the runtime's queue would cost
// a thread hand-over.
awaitable<std::expected<std::size_t, std::string>> SocketStream::read_some(std::span<char> into) {
  boost::system::error_code error;
  std::size_t got = socket_.read_some(asio::buffer(into.data(), into.size()), error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    std::tie(error, got) = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
  }
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return std::unexpected(error.message());
  co_return got;
}

awaitable<std::expected<void, std::string>> SocketStream::write_all(std::string_view bytes) {
  // What the socket takes at once is written in place; the rest is awaited.
  boost::system::error_code error;
  while (!bytes.empty()) {
    const std::size_t wrote = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error) break;
    bytes.remove_prefix(wrote);
  }
  if (error == asio::error::would_block || error == asio::error::try_again) {
    std::size_t wrote = 0;
    std::tie(error, wrote) = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  }
  if (error) co_return std::unexpected(error.message());
  co_return Result{};
}

namespace {

// The token line: an object whose "token" is a string equal to the server's token, compared in
// constant time.
bool proves_token(const json::Value& first, std::string_view token) {
  const json::Value* given = first.find("token");
  if (given == nullptr || !given->is_string()) return false;
  const std::string& text = given->as_string();
  return text.size() == token.size() && CRYPTO_memcmp(text.data(), token.data(), token.size()) == 0;
}

bool has_id(const json::Value& value) { return value.is_object() && value.find("id") != nullptr; }

// One request: its dispatch raced against the next byte on the connection. Returns the reply to
// write, or how the session ends (normally, when the client closed during the call).
struct Interrupted {
  Result end;
};

awaitable<std::variant<Reply, Interrupted>> answer(tcp::socket& socket, tool_frame::FrameReader& reader,
                                                   Session& session, const json::Value& request) {
  using namespace asio::experimental::awaitable_operators;
  // A following line already read counts as bytes on the connection.
  if (reader.buffered() > 0) co_return Interrupted{std::unexpected(std::string(session.texts.sequential))};
  auto guarded = [&session, &request]() -> awaitable<Reply> {
    try {
      co_return co_await session.dispatch(request);
    } catch (const std::exception&) {
      // Also a cancelled call unwinding; its reply is never written then.
      co_return error_result("The tool stopped unexpectedly.");
    }
  };
  // The watch peeks at one byte rather than waiting for readability: a readiness report is only
  // a hint (one gathered before the request was read in place may be handed out after the call
  // began), and taking it for a byte would drop the call and leave the session waiting for a
  // line that never comes. A peek completes only on a byte, the end of the stream or an error.
  std::array<char, 1> next{};
  auto calling = guarded();
  auto watching = socket.async_receive(asio::buffer(next), tcp::socket::message_peek, use_tuple);
  auto raced = co_await (std::move(calling) || std::move(watching));
  // A server being dropped cancels both sides; whatever the call gave then is never written.
  const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (session.call_ended) co_await session.call_ended();
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  if (auto [error, peeked] = std::get<1>(raced); error && error != asio::error::eof)
    co_return Interrupted{std::unexpected(error.message())};
  // The peeked byte (or the end of the stream) is there to read now.
  auto got = co_await reader.fill();
  if (!got) co_return Interrupted{std::unexpected(got.error())};
  if (*got == 0) co_return Interrupted{Result{}};
  co_return Interrupted{std::unexpected(std::string(session.texts.sequential))};
}

awaitable<Result> session_body(tcp::socket& socket, std::string_view token, Session& session) {
  SocketStream stream(socket);
  tool_frame::FrameReader reader(stream);
  auto first = co_await tool_frame::frame_with_deadline(reader, tool_frame::default_limit, handshake_limit);
  if (!first || !*first || !**first || !proves_token(***first, token)) {
    co_return std::unexpected(std::string(session.texts.authentication_failed));
  }
  // Built outside the co_await: g++ 12 cannot keep a braced list with string literals across it.
  const json::Value ready(json::Object{{"ready", true}});
  if (auto sent = co_await tool_frame::write_frame(stream, ready); !sent) {
    co_return sent;
  }
  if (session.session_started) {
    if (auto started = co_await session.session_started(); !started) co_return started;
  }
  for (;;) {
    auto next = co_await tool_frame::frame(reader);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) co_return Result{};
    const json::Value& request = **next;
    if (!has_id(request)) continue;
    auto outcome = co_await answer(socket, reader, session, request);
    if (auto* interrupted = std::get_if<Interrupted>(&outcome)) co_return std::move(interrupted->end);
    auto reply = reply_record(*request.find("id"), std::get<Reply>(outcome));
    if (auto sent = co_await tool_frame::write_frame(stream, reply); !sent) co_return sent;
  }
}

awaitable<void> accept_loop(tcp::acceptor acceptor, std::string token, std::shared_ptr<Session> session) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) co_return;  // no further connections; the server stays silent until dropped
    socket.set_option(tcp::no_delay(true), error);
    // Whatever the session ended with stays inside the server.
    (void)co_await serve(std::move(socket), token, *session);
  }
}

}  // namespace

awaitable<Result> serve(tcp::socket socket, std::string_view token, Session& session) {
  auto ended = co_await session_body(socket, token, session);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (session.session_ended) co_await session.session_ended();
  co_return ended;
}

std::expected<ToolHost, std::string> ToolHost::start_session(const asio::any_io_executor& executor, Session session) {
  boost::system::error_code error;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  if (acceptor.open(loopback.protocol(), error); error)
    return std::unexpected("Tool server could not open its listener: " + error.message());
  if (acceptor.bind(loopback, error); error)
    return std::unexpected("Tool server could not bind 127.0.0.1:0: " + error.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) {
    return std::unexpected("Tool server could not listen: " + error.message());
  }
  const auto local = acceptor.local_endpoint(error);
  if (error) return std::unexpected("Tool server could not read its address: " + error.message());
  auto token = common::managed_connections::new_id(session.texts.token_prefix);
  if (!token) return std::unexpected(token.error());

  ToolHost host;
  host.address_ = "127.0.0.1:" + std::to_string(local.port());
  host.token_ = *token;
  host.task_ = async::Task::spawn(
      executor, accept_loop(std::move(acceptor), *token, std::make_shared<Session>(std::move(session))));
  return host;
}

}  // namespace client::tool_host
