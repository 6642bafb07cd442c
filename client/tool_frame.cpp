#include "client/tool_frame.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/unicode.h"

namespace client::tool_frame {

namespace asio = boost::asio;
namespace json = common::json;
using asio::awaitable;

awaitable<std::expected<std::size_t, std::string>> FrameReader::fill() {
  if (buffered() > 0) co_return buffered();
  begin_ = end_ = 0;
  auto got = co_await source_.read_some(std::span<char>(buffer_.data(), buffer_.size()));
  if (got) end_ = *got;
  co_return got;
}

std::string encode(const json::Value& value, std::size_t expected_size) {
  std::string text;
  // Room for small differences of form (escapes, numbers) beside the line feed.
  if (expected_size > 0) text.reserve(expected_size + 64);
  json::write_canonical(text, value);
  text += '\n';
  return text;
}

void encode_into(std::string& out, const json::Value& value) {
  out.clear();
  json::write_canonical(out, value);
  out += '\n';
}

std::expected<json::Value, std::string> parse_line(std::string_view line) {
  json::ParseOptions options;
  options.keep_source = false;
  auto parsed = json::parse(line, options);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

awaitable<std::expected<void, std::string>> write_frame(ByteSink& sink, const json::Value& value,
                                                        std::size_t expected_size) {
  co_return co_await sink.write_all(encode(value, expected_size));
}

namespace {

// Reads one frame; with a deadline, each wait on the source is raced against it and losing the
// race gives nothing. Bytes already buffered are always looked at before the deadline.
awaitable<std::optional<ReadResult>> read_frame(FrameReader& reader, std::size_t limit,
                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string& line = reader.line_buffer();
  line.clear();
  for (;;) {
    if (reader.buffered() == 0) {
      std::expected<std::size_t, std::string> got;
      if (deadline) {
        // The fill and the deadline race; a fill that completed is used even when the deadline
        // passed first, so the deadline only ends a read that is still waiting.
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, *deadline);
        auto [order, fill_failure, filled, timer_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, reader.fill(), asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_error;
        if (order[0] == 1 && (fill_failure || !filled)) co_return std::nullopt;
        if (fill_failure) std::rethrow_exception(fill_failure);
        got = std::move(filled);
      } else {
        got = co_await reader.fill();
      }
      if (!got) co_return ReadResult(std::unexpected(std::move(got.error())));
      if (*got == 0) {
        if (line.empty()) co_return ReadResult(std::nullopt);
        co_return ReadResult(std::unexpected(std::string(incomplete_text)));
      }
    }
    const std::string_view view = reader.peek();
    const std::size_t feed = view.find('\n');
    const std::size_t take = feed == std::string_view::npos ? view.size() : feed + 1;
    // Checked before copying: an over-long line fails without waiting for its line feed.
    if (line.size() + take > limit) co_return ReadResult(std::unexpected(std::string(too_long_text)));
    if (line.empty() && feed != std::string_view::npos) {
      // The whole frame sits in the buffer: parse it where it is.
      auto value = parse_line(view.substr(0, take));
      reader.consume(take);
      reader.set_last_frame_size(take);
      if (!value) co_return ReadResult(std::unexpected(std::move(value.error())));
      co_return ReadResult(std::move(*value));
    }
    if (line.capacity() < line.size() + take) {
      // A frame longer than one buffer gets room for the whole limit at once: the pages are
      // touched only as bytes arrive, and a growing frame is never copied.
      line.reserve(limit);
    }
    line.append(view.data(), take);
    reader.consume(take);
    if (feed != std::string_view::npos) {
      auto value = parse_line(line);
      reader.set_last_frame_size(line.size());
      line.clear();
      if (!value) co_return ReadResult(std::unexpected(std::move(value.error())));
      co_return ReadResult(std::move(*value));
    }
  }
}

}  // namespace

awaitable<ReadResult> frame_with_limit(FrameReader& reader, std::size_t limit) {
  co_return std::move(*co_await read_frame(reader, limit, std::nullopt));
}

awaitable<ReadResult> frame(FrameReader& reader) { return frame_with_limit(reader, default_limit); }

awaitable<std::optional<ReadResult>> frame_with_deadline(FrameReader& reader, std::size_t frame_limit,
                                                         std::chrono::steady_clock::duration limit) {
  return read_frame(reader, frame_limit, std::chrono::steady_clock::now() + limit);
}

namespace {

// A dotted-quad IPv4 address: four decimal parts of 1 to 3 digits, each at most 255, without
// leading zeros.
bool parse_ipv4(std::string_view text, asio::ip::address_v4::bytes_type& out) {
  std::size_t part = 0;
  std::size_t at = 0;
  while (part < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[at - digits] == '0')) return false;
    out[part++] = static_cast<unsigned char>(value);
    if (part < 4) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
  }
  return at == text.size();
}

bool parse_port(std::string_view text, unsigned short& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

std::expected<ToolAddress, std::string> parse_address(std::string_view text) {
  const auto refuse = [&] {
    return std::unexpected(
        fmt::format("The tool host address {} is not an IP address and port (such as 127.0.0.1:4000 or [::1]:4000).",
                    std::string(text)));
  };
  ToolAddress address;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return refuse();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code error;
    const auto v6 = asio::ip::make_address_v6(std::string(host), error);
    if (error || host.find('%') != std::string_view::npos) return refuse();
    address.loopback = v6.is_loopback();
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return refuse();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    asio::ip::address_v4::bytes_type bytes{};
    if (!parse_ipv4(host, bytes)) return refuse();
    address.loopback = bytes[0] == 127;
  }
  if (!parse_port(port, address.port)) return refuse();
  address.host = std::string(host);
  return address;
}

namespace {

// An environment variable's value; one that is not UTF-8 text counts as missing.
std::expected<std::string, std::string> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !common::unicode::valid_utf8(value)) {
    return std::unexpected(fmt::format("{} is not set to a text value.", name));
  }
  return std::string(value);
}

std::string system_error(int error) { return std::strerror(error); }

// Waits until `fd` is ready for `events`: the agent may hand the relay a descriptor in
// non-blocking mode.
void wait_for(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

// Standard input (a pipe, a terminal or a file), read in place: the relay alternates strictly
// and nothing else runs in its process, while a hand-over to the blocking pool would cost a
// thread wake-up on every line.
class StdinSource final : public ByteSource {
 public:
  awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) override {
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, into.data(), into.size());
      if (got >= 0) co_return static_cast<std::size_t>(got);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(STDIN_FILENO, POLLIN);
      } else if (errno != EINTR) {
        co_return std::unexpected("Reading standard input failed: " + system_error(errno));
      }
    }
  }
};

// Standard output, written in place: the relay has nothing else to do meanwhile.
class StdoutSink final : public ByteSink {
 public:
  awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (wrote > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
      } else if (wrote == 0) {
        co_return std::unexpected(std::string("Writing standard output failed: nothing was taken"));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(STDOUT_FILENO, POLLOUT);
      } else if (errno != EINTR) {
        co_return std::unexpected("Writing standard output failed: " + system_error(errno));
      }
    }
    co_return std::expected<void, std::string>{};
  }
};

bool has_id(const json::Value& value) { return value.is_object() && value.find("id") != nullptr; }

// The relay's connection to the tool server, read and written in place like standard input: the
// relay waits on one peer at a time and nothing else runs in its process, so handing every wait
// to the runtime's event loop would only add a thread hand-over per line and per buffer.
class ServerConnection final : public ByteSource, public ByteSink {
 public:
  explicit ServerConnection(int fd) : fd_(fd) {}
  ~ServerConnection() override { ::close(fd_); }

  awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
      if (got >= 0) co_return static_cast<std::size_t>(got);
      if (errno != EINTR) co_return std::unexpected("Reading from the tool host failed: " + system_error(errno));
    }
  }

  awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t wrote = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (wrote > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
      } else if (wrote == 0) {
        co_return std::unexpected(std::string("Writing to the tool host failed: nothing was taken"));
      } else if (errno != EINTR) {
        co_return std::unexpected("Writing to the tool host failed: " + system_error(errno));
      }
    }
    co_return std::expected<void, std::string>{};
  }

 private:
  int fd_;
};

// Connects to the tool server (no time-out of its own).
std::expected<int, std::string> connect_to(const ToolAddress& address, const std::string& text) {
  const auto ip = asio::ip::make_address(address.host);
  const asio::ip::tcp::endpoint endpoint(ip, address.port);
  const int fd = ::socket(ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("Could not open a socket: " + system_error(errno));
  int result;
  do {
    result = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("Could not connect to the tool host at {}: {}", text, system_error(error)));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

awaitable<std::expected<void, std::string>> proxy_with_limit(std::string address_variable, std::string token_variable,
                                                             std::size_t reply_limit) {
  using Result = std::expected<void, std::string>;
  auto address_text = variable(address_variable);
  if (!address_text) co_return std::unexpected(address_text.error());
  auto address = parse_address(*address_text);
  if (!address) co_return std::unexpected(address.error());
  if (!address->loopback) co_return std::unexpected(std::string(not_local_text));
  auto token = variable(token_variable);
  if (!token) co_return std::unexpected(token.error());

  auto connected = connect_to(*address, *address_text);
  if (!connected) co_return std::unexpected(connected.error());
  ServerConnection server(*connected);
  FrameReader replies(server);
  // A larger pipe lets a reply of a few MiB reach the agent in fewer hand-overs (a standard
  // output that is not a pipe refuses this, which changes nothing).
  ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  const json::Value proof(json::Object{{"token", *token}});
  if (auto sent = co_await write_frame(server, proof); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto answer = co_await frame(replies);
  if (!answer) co_return std::unexpected(answer.error());
  const json::Value* ready = *answer ? (*answer)->find("ready") : nullptr;
  if (ready == nullptr || !ready->is_bool() || !ready->as_bool())
    co_return std::unexpected(std::string(unavailable_text));

  StdinSource stdin_source;
  StdoutSink stdout_sink;
  FrameReader requests(stdin_source);
  for (;;) {
    auto request = co_await frame(requests);
    if (!request) co_return std::unexpected(request.error());
    if (!*request) co_return Result{};
    if (auto sent = co_await write_frame(server, **request, requests.last_frame_size()); !sent) {
      co_return std::unexpected(sent.error());
    }
    // Notifications, batches and anything else without an "id" get no reply.
    if (!has_id(**request)) continue;
    auto reply = co_await frame_with_limit(replies, reply_limit);
    if (!reply) co_return std::unexpected(reply.error());
    if (!*reply) co_return std::unexpected(std::string(stopped_text));
    // The reply's text goes into the room its frame was gathered in; the value is dropped as
    // soon as it is text.
    std::string& text = replies.line_buffer();
    encode_into(text, **reply);
    reply = ReadResult(std::nullopt);
    auto wrote = co_await stdout_sink.write_all(text);
    text.clear();
    if (!wrote) co_return std::unexpected(wrote.error());
  }
}

}  // namespace client::tool_frame
