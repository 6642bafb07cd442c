#pragma once

// The HTTP provider worker's client of the agent's local tool servers (its skills): the
// endpoints its environment names, one MCP session to each over loopback TCP, the toolbox of
// every tool they offer, and the conversion of their tool definitions and results into what the
// model is given. Tool servers are reached directly, never through the stdio relay, and the
// companion's team tool server is not among them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"

namespace client::backend::skill_client {

/// The four kinds of tool server, in the order they are read and opened.
enum class Kind { Browser, DesktopApps, Screenshot, Plugins };

/// One tool server as the environment names it. The token is wiped when the endpoint goes.
struct Endpoint {
  Kind kind = Kind::Browser;
  std::string host;  // a loopback address, without brackets
  std::uint16_t port = 0;
  std::string token;

  Endpoint() = default;
  Endpoint(const Endpoint&) = default;
  Endpoint(Endpoint&&) = default;
  Endpoint& operator=(const Endpoint&) = default;
  Endpoint& operator=(Endpoint&&) = default;
  ~Endpoint();

  /// The largest reply frame of the kind's server.
  std::size_t reply_limit() const;

  /// The configured endpoints (possibly none), read once per worker from the address and token
  /// variables of each kind; the first problem's sentence.
  static std::expected<std::vector<Endpoint>, std::string> from_environment();
};

/// One part of a tool result as the model sees it: text, or an image with its media type.
struct Part {
  enum class Kind { Text, Image };
  Kind kind = Kind::Text;
  std::string text;        // the text, or the image's base64 data
  std::string media_type;  // images: "image/png", "image/jpeg" or "image/webp"

  static Part of_text(std::string text) { return {Kind::Text, std::move(text), {}}; }
  static Part of_image(std::string data, std::string media_type) {
    return {Kind::Image, std::move(data), std::move(media_type)};
  }
  bool operator==(const Part&) const = default;
};

/// The result of one tool call as the model will see it; `parts` is never empty.
struct Outcome {
  std::vector<Part> parts;
  bool is_error = false;

  /// The outcome of a tools/call result: text within a 65,536-byte budget, at most two images,
  /// a note for anything that cannot be shown; flagged only by an "isError" of true.
  static Outcome from_mcp(const common::json::Value& result);
  /// An error outcome whose only part is `text`.
  static Outcome error(std::string text);
  bool operator==(const Outcome&) const = default;
};

/// A tool offered to the model.
struct Tool {
  std::string name;         // 1 to 64 bytes of ASCII letters, digits, "_" and "-"
  std::string description;  // at most 4,096 characters
  common::json::Value input_schema;  // an object whose "type" is "object", as the server gave it

  /// One element of a tools/list "tools" array, or "A skill offered a tool its provider cannot
  /// be given.".
  static std::expected<Tool, std::string> from_mcp(const common::json::Value& definition);
};

/// The answer to one request: the result, or the server's refusal message (at most 2,000
/// characters).
struct Answer {
  std::optional<common::json::Value> result;
  std::optional<std::string> refusal;
};

/// "A skill's tool host is unavailable; the reply was stopped.": every transport failure, whose
/// own text is never shown.
std::string unavailable();

/// A refusal message as it is kept: the first 2,000 characters.
std::string cut_refusal(std::string_view message);

/// One open connection to a tool server. Requests are strictly sequential.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  /// Connects within 5 seconds and proves the token (the answer {"ready": true} within 5
  /// seconds); does not initialize.
  static boost::asio::awaitable<std::expected<Session, std::string>> open(const Endpoint& endpoint);

  /// Sends one JSON-RPC request and reads its reply within `timeout` of the write.
  boost::asio::awaitable<std::expected<Answer, std::string>> request(std::string_view method,
                                                                     common::json::Value params,
                                                                     std::chrono::seconds timeout);

  /// Sends a notification (no id, no answer awaited).
  boost::asio::awaitable<std::expected<void, std::string>> notify(std::string_view method);

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Everything one provider turn can call: the sessions in endpoint order and at most 128 tools
/// with unique names.
class Toolbox {
 public:
  /// Opens every endpoint in order, each completely before the next; a server that refuses
  /// tools/list is left out, every other problem ends the open with its sentence.
  static boost::asio::awaitable<std::expected<Toolbox, std::string>> open(const std::vector<Endpoint>& endpoints,
                                                                          std::chrono::seconds timeout);

  /// The offered tools, in listing order.
  std::vector<const Tool*> tools() const;
  bool empty() const { return tools_.empty(); }

  /// Runs one call: an unknown name or arguments that are not an object give an error outcome
  /// without a request; a refusal gives an error outcome; a failed or silent server ends the
  /// turn with its sentence.
  boost::asio::awaitable<std::expected<Outcome, std::string>> call(const std::string& name,
                                                                   const common::json::Value& arguments);

 private:
  std::vector<Session> sessions_;
  std::vector<std::pair<Tool, std::size_t>> tools_;
  std::chrono::seconds timeout_{5};
};

}  // namespace client::backend::skill_client
