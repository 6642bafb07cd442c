// A blocking websocket to a server under measurement on 127.0.0.1, reading each frame as JSON:
// the connection part of the benchmarks' synchronous participants.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"

namespace bench {

// The text member `key` of a frame, or "" when it is missing or not text.
inline std::string text_of(const common::json::Value& frame, std::string_view key) {
  const common::json::Value* member = frame.find(key);
  return member && member->is_string() ? member->as_string() : std::string();
}

class JsonSocket {
 public:
  // Connects to the server's "/ws" on `port`; frames up to `read_max` bytes are read.
  JsonSocket(int port, std::size_t read_max) : ws_(io_) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.read_message_max(read_max);
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
  }

  // The next frame; a frame that is not JSON ends the run.
  common::json::Value read() {
    buffer_.clear();
    ws_.read(buffer_);
    auto value = common::json::parse(boost::beast::buffers_to_string(buffer_.data()));
    if (!value) throw std::runtime_error("unreadable frame");
    return std::move(*value);
  }

  // Reads frames until one of `type` arrives.
  common::json::Value wait_for(std::string_view type) {
    for (;;) {
      auto frame = read();
      if (text_of(frame, "type") == type) return frame;
    }
  }

  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }

  void close() {
    boost::beast::error_code ignored;
    ws_.close(boost::beast::websocket::close_code::normal, ignored);
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace bench
