#include "client/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "client/backend/http_worker.h"
#include "client/config.h"
#include "client/output.h"
#include "client/session.h"
#include "client/tool_frame.h"
#include "common/runtime_identity.h"
#include "common/unicode.h"

// From common/owned_process_macos.h, whose Asio and I/O-stream headers stay out of this file.
namespace common::owned_process_macos {
void entrypoint(const std::vector<std::string>& args);
}

namespace client {

namespace asio = boost::asio;

namespace {

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::expected<void, std::string> runtime_info() { return common::runtime_identity::print_runtime_info("client"); }

// An error returned by a mode: "Error: " and the quoted sentence on standard error, status 1.
int fail(const std::string& error) {
  write_out(stderr, "Error: " + quoted(std::string_view(error)) + "\n");
  return 1;
}

// The stdio relay to one tool server, on the process's runtime.
asio::awaitable<int> tool_relay(const RelayFlag& relay) {
  auto relayed = co_await tool_frame::proxy_with_limit(std::string(relay.address_variable),
                                                       std::string(relay.token_variable), relay.frame_limit);
  co_return relayed ? 0 : fail(relayed.error());
}

}  // namespace

const std::vector<RelayFlag>& relay_flags() {
  static const std::vector<RelayFlag> kRelayFlags = {
      {"--browser-tools", "QUILLMARSH_BROWSER_ADDRESS", "QUILLMARSH_BROWSER_TOKEN", 0x20000},
      {"--desktop-app-tools", "QUILLMARSH_DESKTOP_ADDRESS", "QUILLMARSH_DESKTOP_TOKEN", 0x500000},
      {"--screenshot-tools", "QUILLMARSH_SCREENSHOT_ADDRESS", "QUILLMARSH_SCREENSHOT_TOKEN",
       0x500000},
      {"--plugin-tools", "QUILLMARSH_PLUGIN_ADDRESS", "QUILLMARSH_PLUGIN_TOKEN", 0x200000},
      {"--team-tools", "QUILLMARSH_TEAM_ADDRESS", "QUILLMARSH_TEAM_TOKEN", 0x200000},
  };
  return kRelayFlags;
}

namespace {

// Written as \u{hex} in the quoted form: every character that does not print by itself
// (controls, format characters such as a zero-width space, separators other than the plain
// space, private-use, surrogate and unassigned code points) and the combining characters that
// would otherwise attach to the quote or to the character before them.
bool escaped_in_quotes(char32_t c) {
  if (c == U' ') return false;
  const auto code = static_cast<UChar32>(c);
  switch (u_charType(code)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(code, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = common::unicode::decode(text, at);
    const char32_t c = decoded.scalar;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (escaped_in_quotes(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          common::unicode::append_utf8(out, c);
        }
    }
    at += decoded.length;
  }
  out += '"';
  return out;
}

namespace {

// The main body: picks the mode and runs it; gives the exit status.
asio::awaitable<int> run_mode(std::vector<std::string> args) {
  for (const auto& arg : args) {
    if (!common::unicode::valid_utf8(arg)) co_return fail("Arguments must be valid UTF-8 text.");
  }
  const bool sole = args.size() == 1;
  if (sole) {
    if (args[0] == "--runtime-info") {
      auto printed = runtime_info();
      co_return printed ? 0 : fail(printed.error());
    }
    for (const auto& relay : relay_flags()) {
      if (args[0] == relay.flag) co_return co_await tool_relay(relay);
    }
  }
  const auto has = [&](std::string_view word) {
    return std::find(args.begin(), args.end(), word) != args.end();
  };
  if (has("-h") || has("--help")) {
    write_out(stdout, config::usage() + "\n");
    co_return 0;
  }

  auto config = Config::from_values(args);
  if (!config) {
    if (has("--events")) {
      Config events_only = Config::defaults();
      events_only.events = true;
      client::emit(events_only, common::message::ErrorEvent{config.error()});
    }
    co_return fail(config.error());
  }
  if (auto ran = co_await client::run(*config); !ran) {
    // The session's own output path, so that the console shows these two like every other
    // event (with terminal controls in the text neutralised).
    client::emit(*config, common::message::ErrorEvent{ran.error()});
    client::emit(*config, common::message::StateEvent{common::message::AgentState::Failed, ran.error()});
    std::fflush(stdout);
    write_out(stderr, "Error: " + ran.error() + "\n");
    co_return 1;
  }
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

int main(const std::vector<std::string>& args) {
  // The provider supervisor runs before anything else exists (a single thread, no runtime) and
  // ends the process; any other arguments come back here at once.
  common::owned_process_macos::entrypoint(args);
  // The HTTP provider worker runs its turn on a runtime of its own, so it goes before this one.
  if (backend::http_worker::worker_main(args)) return 0;

  // One multi-threaded runtime for the whole process; the main body is its first task, and the
  // session with everything it starts runs on it. The runtime is never destroyed: the
  // standard-input reader thread may still be blocked in a read, holding its queue, when the
  // main body ends, and the process exits right after.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  static asio::io_context* const runtime = [threads] {
    try {
      return new asio::io_context(static_cast<int>(threads));
    } catch (...) {
      std::fputs("Failed building the Runtime\n", stderr);
      std::abort();
    }
  }();
  runtime->restart();
  int status = 1;
  asio::co_spawn(*runtime, run_mode(args), [&](std::exception_ptr failure, int result) {
    status = failure ? 1 : result;
    runtime->stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { runtime->run(); });
  runtime->run();
  for (auto& worker : workers) worker.join();
  return status;
}

}  // namespace client
