/*
 * Produces one chat reply from an HTTP model provider, running the tools the model asks for in
 * between. generate() loops: it builds a request from the conversation, sends it through
 * exchange() and talk(), turns the answer into JSON with bounded_json(), and either returns the
 * text or runs the calls and records their outcomes for the next round. Each round opens a
 * connection of its own. Failures become fixed sentences, chosen by status_failure() for HTTP
 * statuses, so the provider's error bodies are not read. Buffers that held the key or an answer
 * are overwritten on the way out.
 */
#include "client/backend/generation.h"

#include <algorithm>
#include <chrono>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "client/backend/provider_turn.h"
#include "common/model_provider.h"
#include "common/unicode.h"

namespace client::backend::generation {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = common::json;
using asio::ip::tcp;
using http_provider::Failure;
using http_provider::TransportFault;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kInputLimits = "The provider input exceeded its limits.";
constexpr std::string_view kTooBig =
    "The conversation with its tool results grew past its size limit; the reply was stopped.";
constexpr std::string_view kNoText = "The provider returned no supported text reply.";
// The number is written out in the text, so a change of max_tool_rounds needs a change here as
// well.
constexpr std::string_view kTooManyRounds =
    "The model was still calling tools after 25 rounds, so the reply was stopped.";
// Handed back as the outcome of a skipped call rather than ending the reply. The 16 has to agree
// with max_calls_run.
constexpr std::string_view kNotRun = "Not run: at most 16 tool calls are run from one reply.";

// What came back for one request: the status and, for 2xx, the body as far as it was read.
struct Answer {
  unsigned status = 0;
  // Stays Complete for a status outside 2xx too, where the body is left unread and empty; the
  // status must be looked at first.
  BodyEnd end = BodyEnd::Complete;
  std::string body;

  Answer() = default;
  // Declaring the move constructor removes the copy constructor, so an answer cannot be duplicated
  // into a second string that would need wiping.
  Answer(Answer&&) = default;
  ~Answer() { http_provider::wipe(body); }
};

using Exchanged = std::expected<Answer, Failure>;

// The stream reports an expired deadline as beast's own timeout error; the other errors count as a
// broken connection.
TransportFault fault_of(const beast::error_code& ec) {
  return ec == beast::error::timeout ? TransportFault::TimedOut : TransportFault::Broken;
}

// Header names are compared without regard to case, as HTTP treats them.
bool is_secret_header(std::string_view name) {
  return beast::iequals(name, "authorization") || beast::iequals(name, "x-api-key");
}

// Overwrites the values of the headers that carry the key, inside the message's own storage.
void wipe_secret_fields(http::request<http::string_body>& message) {
  for (auto& field : message) {
    if (is_secret_header(field.name_string())) {
      auto value = field.value();
      // OPENSSL_cleanse is used because a plain memset on memory that is not read again may be
      // optimised away. The const_cast reaches the field's own bytes, as value() gives only a
      // read-only view.
      OPENSSL_cleanse(const_cast<char*>(value.data()), value.size());
    }
  }
}

// Sends the message and reads the answer on a connected stream, plain or TLS. A failure before the
// response header is complete is a transport fault. After that the answer is returned whatever
// happens to its body, with the ending noted in `end`.
template <class Stream>
asio::awaitable<Exchanged> talk(Stream& stream, http::request<http::string_body>& message) {
  auto& lowest = beast::get_lowest_layer(stream);
  auto [wec, written] = co_await http::async_write(stream, message, kUseTuple);
  // Must wait for the write, which reads the headers from this message, and comes before the error
  // check so that a failed write wipes them too.
  wipe_secret_fields(message);
  if (wec) co_return std::unexpected(http_provider::transport_error(fault_of(wec)));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The bound applies to the bodies that are read (2xx), once the status is known.
  parser.body_limit(boost::none);
  // clear() only resets the positions, and prepare() with the full capacity then exposes the whole
  // allocation for overwriting. Declared after the buffer, the wiper is destroyed before it, on
  // each way out of the coroutine.
  struct Wiper {
    beast::flat_buffer& buffer;
    ~Wiper() {
      buffer.clear();
      auto room = buffer.prepare(buffer.capacity());
      OPENSSL_cleanse(room.data(), room.size());
    }
  } wiper{buffer};
  auto [hec, head] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  if (hec) {
    http_provider::wipe(parser.get().body());
    co_return std::unexpected(http_provider::transport_error(fault_of(hec)));
  }
  Answer answer;
  answer.status = parser.get().result_int();
  if (answer.status >= 200 && answer.status <= 299) {
    parser.body_limit(max_answer_bytes);
    // Room for the whole body at once (its announced length, else the bound), so that growth
    // leaves no unwiped copy behind.
    const auto announced = parser.content_length();
    parser.get().body().reserve(announced && *announced <= max_answer_bytes ? *announced : max_answer_bytes);
    auto [bec, read] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    // Neither case is returned as a transport fault; bounded_json() later turns `end` into its
    // sentence. A time-out during the body ends up as Interrupted.
    if (bec == http::error::body_limit) {
      answer.end = BodyEnd::TooLarge;
    } else if (bec) {
      answer.end = BodyEnd::Interrupted;
    }
  }
  answer.body = std::move(parser.get().body());
  beast::error_code ignored;
  // The answer is already in hand, so an error while closing is of no interest.
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return answer;
}

// Sends one request and reads the answer: connect within the client's connect time-out, the
// whole exchange within its total time-out.
asio::awaitable<Exchanged> exchange(const http_provider::HttpClient& client, http_provider::HttpRequest& request) {
  const auto executor = co_await asio::this_coro::executor;
  // Fixed before the name lookup, so the time the lookup takes is taken off what remains for the
  // exchange.
  const auto deadline = std::chrono::steady_clock::now() + client.total;

  http::request<http::string_body> message{http::string_to_verb(request.method), request.target, 11};
  // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
  // port: "::1" on port 8080 becomes "[::1]:8080".
  std::string host = request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
  const bool default_port = request.port == (request.tls ? 443 : 80);
  message.set(http::field::host, default_port ? host : host + ":" + std::to_string(request.port));
  // set() replaces a field of the same name, so a repeated header keeps its last value and a
  // "Host" given here would override the one above.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.body() = std::move(request.body);
  // Derives Content-Length from the body, so the body has to be in place first.
  message.prepare_payload();

  // An address needs no resolver (which would start a thread of its own for the lookup).
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal;
  const auto address = asio::ip::make_address(request.host, literal);
  if (!literal) {
    endpoints.emplace_back(address, request.port);
  } else {
    tcp::resolver resolver(executor);
    auto [rec, found] = co_await resolver.async_resolve(request.host, std::to_string(request.port), kUseTuple);
    if (rec) {
      wipe_secret_fields(message);
      co_return std::unexpected(http_provider::transport_error(TransportFault::NotConnected));
    }
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  // The connect time-out starts after the lookup but cannot outlast the total. With a total of 30
  // s, a connect limit of 10 s and a lookup of 25 s, connecting ends at 30 s and not at 35 s.
  const auto connect_deadline = std::min(deadline, std::chrono::steady_clock::now() + client.connect);

  // Tries the endpoints in turn and returns nothing on success. It captures locals by reference,
  // so it has to be awaited within exchange().
  auto connect = [&](beast::tcp_stream& lowest) -> asio::awaitable<std::optional<Failure>> {
    lowest.expires_at(connect_deadline);
    auto [cec, endpoint] = co_await lowest.async_connect(endpoints, kUseTuple);
    if (!cec) {
      // Moves the stream on to the total deadline; otherwise the connect deadline would also cut
      // off the TLS handshake and the exchange.
      lowest.expires_at(deadline);
      co_return std::nullopt;
    }
    co_return http_provider::transport_error(cec == beast::error::timeout ? TransportFault::TimedOut
                                                                          : TransportFault::NotConnected);
  };

  if (!request.tls) {
    beast::tcp_stream stream(executor);
    if (auto failed = co_await connect(stream)) {
      // talk() wipes the key only once it runs, so each return before it has to do so here.
      wipe_secret_fields(message);
      co_return std::unexpected(*failed);
    }
    co_return co_await talk(stream, message);
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, *client.tls);
  // Done before connecting, so that a refusal costs no connection, and before the handshake that
  // uses this handle.
  if (!common::tls::prepare_connection(stream.native_handle(), request.host)) {
    wipe_secret_fields(message);
    co_return std::unexpected(http_provider::transport_error(TransportFault::Broken));
  }
  if (auto failed = co_await connect(beast::get_lowest_layer(stream))) {
    wipe_secret_fields(message);
    co_return std::unexpected(*failed);
  }
  auto [sec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (sec) {
    wipe_secret_fields(message);
    co_return std::unexpected(http_provider::transport_error(fault_of(sec)));
  }
  co_return co_await talk(stream, message);
}

}  // namespace

// Overwrites `bytes` on each way out, success included, so the caller cannot use the text
// afterwards. The size is tested before the interruption, and the length is tested again for
// callers whose `end` does not tell of an excess.
std::expected<json::Value, Failure> bounded_json(BodyEnd end, std::string& bytes) {
  struct Wiper {
    std::string& bytes;
    ~Wiper() { http_provider::wipe(bytes); }
  } wiper{bytes};
  if (end == BodyEnd::TooLarge || bytes.size() > max_answer_bytes) {
    return std::unexpected(Failure::other("The provider response exceeded its size limit."));
  }
  if (end == BodyEnd::Interrupted) return std::unexpected(Failure::other("The provider response was interrupted."));
  json::ParseOptions options;
  options.keep_source = false;
  auto parsed = json::parse(bytes, options);
  if (!parsed) return std::unexpected(Failure::other("The provider returned an unreadable response."));
  return std::move(*parsed);
}

// Gives nothing for 2xx and a sentence otherwise. Redirects are not followed: a 301 falls to the
// default. `tools_enabled` alters only the text for 400 and 422, where a model without tool
// calling is a likely cause.
std::optional<Failure> status_failure(unsigned status, bool tools_enabled) {
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 400:
    case 422:
      return Failure::other(
          tools_enabled
              ? "The provider rejected the request. Check that the selected model supports tool calling, which this "
                "agent's skills need, and any images its tools return."
              : "The provider rejected the request. Check that the selected model supports chat and any supplied "
                "images.");
    case 401:
    case 403: return Failure::unauthorized();
    case 404: return Failure::other("The provider route or model was not found. Check its base URL and model.");
    case 429: return Failure::other("The provider is busy or its request allowance was reached. Try later.");
    case 503:
    case 529:
      return Failure::other(
          "The provider is temporarily unavailable or has insufficient resources to load this model. Check its "
          "server or choose a smaller model.");
    default: return Failure::other("The provider request failed. Check its server status.");
  }
}

asio::awaitable<std::expected<http_provider::WorkerOutput, std::string>> generate(
    http_provider::WorkerInput input, std::vector<skill_client::Endpoint> endpoints) {
  using Result = std::expected<http_provider::WorkerOutput, std::string>;
  const auto kind = input.connection.kind;
  // Checked before the toolbox is opened, so unusable input starts no skill work.
  if (!common::model_provider::valid_model(input.model) || input.prompt.size() > max_prompt_bytes ||
      input.images.size() > max_images) {
    co_return std::unexpected(std::string(kInputLimits));
  }
  auto client = input.connection.client(input.timeout_seconds);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto timeout = http_provider::clamp_timeout(input.timeout_seconds);
  auto toolbox = co_await skill_client::Toolbox::open(endpoints, timeout);
  if (!toolbox) co_return std::unexpected(std::move(toolbox.error()));
  const auto tools = toolbox->tools();
  const bool tools_enabled = !tools.empty();

  provider_turn::Conversation conversation(std::move(input.prompt), std::move(input.images));
  // Starts as a sum of zero; an empty value means that the usage is not known.
  std::optional<http_provider::TokenUsage> total = http_provider::TokenUsage{};
  // Rounds count from 0 and the limit is tested after the reply, so at most max_tool_rounds + 1
  // requests are sent.
  for (std::uint64_t round = 0;; ++round) {
    auto next = conversation.request(kind, input.model, tools);
    if (!next) co_return std::unexpected(std::move(next.error()));
    std::string body = json::write_compact(next->body);
    // Frees the JSON tree, which would otherwise be held beside its written form during the whole
    // exchange.
    next->body = json::Value();
    // Measured in each round, because the recorded replies and tool outcomes make the conversation
    // grow.
    if (body.size() > max_request_bytes) co_return std::unexpected(std::string(kTooBig));
    auto request = input.connection.request(*client, "POST", next->path);
    if (!request) co_return std::unexpected(std::move(request.error()));
    request->headers.emplace_back("Content-Type", "application/json");
    request->body = std::move(body);

    auto answer = co_await exchange(*client, *request);
    if (!answer) co_return std::unexpected(answer.error().text());
    // Comes before the parsing: an error status has an empty body, which would otherwise be
    // reported as an unreadable response.
    if (auto failure = status_failure(answer->status, tools_enabled)) co_return std::unexpected(failure->text());
    auto parsed = bounded_json(answer->end, answer->body);
    if (!parsed) co_return std::unexpected(parsed.error().text());

    const auto usage = http_provider::reported_usage(kind, *parsed);
    // Two rounds of 100/10 and 200/20 tokens give 300/30. Once a round reports no usage or a sum
    // overflows, the total is dropped and stays empty for the later rounds, so a partial sum is
    // not passed off as the whole.
    if (total && usage && !__builtin_add_overflow(total->input_tokens, usage->input_tokens, &total->input_tokens) &&
        !__builtin_add_overflow(total->output_tokens, usage->output_tokens, &total->output_tokens)) {
      // Both sums fit.
    } else {
      total.reset();
    }

    auto reply = provider_turn::reply(kind, *parsed, tools_enabled, round);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->calls.empty()) {
      if (common::unicode::is_blank(reply->text) || reply->text.size() > max_reply_bytes) {
        co_return std::unexpected(std::string(kNoText));
      }
      co_return Result(http_provider::WorkerOutput{std::move(reply->text), total});
    }
    // Placed after the test for a final text, so the last permitted round may still answer. Its
    // calls are not run, as no further request could carry their outcomes.
    if (round == max_tool_rounds) co_return std::unexpected(std::string(kTooManyRounds));

    std::vector<skill_client::Outcome> outcomes;
    outcomes.reserve(reply->calls.size());
    for (std::size_t i = 0; i < reply->calls.size(); ++i) {
      // Skipped calls still get an outcome, which keeps outcomes[i] matched to calls[i]. With a
      // limit of 16 and 18 calls, indexes 0 to 15 run and 16 and 17 receive kNotRun.
      if (i >= max_calls_run) {
        outcomes.push_back(skill_client::Outcome::error(std::string(kNotRun)));
        continue;
      }
      auto outcome = co_await toolbox->call(reply->calls[i].name, reply->calls[i].arguments);
      // An error from call() itself ends the whole reply, unlike an Outcome, which goes back to
      // the model.
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      outcomes.push_back(std::move(*outcome));
    }
    conversation.record(std::move(*reply), std::move(outcomes));
  }
}

}  // namespace client::backend::generation
