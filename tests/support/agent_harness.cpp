// Reaches agent backend code that the closed launch gate keeps from the shipped programs.
//
//   agent_harness image PATH
//     Prepares the private provider image of PATH and prints its path, or the refusal sentence
//     (exit status 1).
//   agent_harness supervise-without LAYER --mac-owned-provider-supervisor
//     Acts as the provider supervisor on descriptor 3 with one containment layer
//     ("user_namespace", "landlock" or "seccomp") taken away, as on a kernel without it.
//   agent_harness session --replies FILE --log FILE -- CLIENT-OPTIONS...
//     Runs the channel session as `client CLIENT-OPTIONS` would, with the backend admitted and
//     scripted: each turn appends {"prompt", "photo"} as a JSON line to the log and answers with
//     the next line of the replies file ({"reply": text} or {"error": text}, optional
//     "delay_ms").
//   agent_harness attachment download|stage URL ID FILENAME MIME [WORKDIR]
//     Downloads (or stages) one chat attachment as an agent session would; prints the staged
//     note and photo path as a JSON line, or the failure sentence (exit status 1).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/attachment.h"
#include "client/backend/macos_image.h"
#include "client/config.h"
#include "client/output.h"
#include "client/session.h"
#include "client/worker.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/owned_process_macos.h"

namespace {

int usage() {
  std::fputs("usage: agent_harness image PATH | supervise-without LAYER --mac-owned-provider-supervisor | "
             "session --replies FILE --log FILE -- OPTIONS... | attachment download|stage URL ID NAME MIME [DIR]\n",
             stderr);
  return 2;
}

int image(const std::string& path) {
  auto source = client::backend::PinnedProvider::open(path);
  if (!source) {
    std::printf("%s\n", source.error().c_str());
    return 1;
  }
  auto prepared = client::backend::macos_image::prepare(std::move(*source));
  std::printf("%s\n", prepared ? prepared->path.c_str() : prepared.error().c_str());
  return prepared ? 0 : 1;
}

int supervise_without(std::string_view layer) {
  common::containment::Layers layers;
  if (layer == "user_namespace") {
    layers.user_namespace = false;
  } else if (layer == "landlock") {
    layers.landlock = false;
  } else if (layer == "seccomp") {
    layers.seccomp = false;
  } else {
    return usage();
  }
  return common::owned_process_macos::supervise(layers) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The agent session with a scripted backend.

namespace asio = boost::asio;
namespace json = common::json;

// The replies file and the turn log, shared by every backend the worker (re)starts.
struct Script {
  std::mutex mutex;  // guards `replies`, `next` and the log's writes
  std::vector<std::string> replies;
  std::size_t next = 0;
  std::string log_path;
};

class ScriptedBackend final : public client::AgentBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  asio::awaitable<std::expected<client::TurnReply, std::string>> run_turn(std::string prompt,
                                                                          std::optional<std::string> photo,
                                                                          client::Progress) override {
    std::string line;
    {
      std::lock_guard lock(script_->mutex);
      json::Object entry{{"prompt", json::Value(prompt)}, {"photo", photo ? json::Value(*photo) : json::Value()}};
      std::ofstream log(script_->log_path, std::ios::app);
      log << json::write_compact(json::Value(std::move(entry))) << "\n";
      if (script_->next < script_->replies.size()) line = script_->replies[script_->next++];
    }
    if (line.empty()) co_return std::unexpected(std::string("The script has no reply left."));
    auto value = json::parse(line);
    if (!value || !value->is_object()) co_return std::unexpected(std::string("The script's reply is not a JSON object."));
    if (const auto* delay = value->find("delay_ms"); delay && delay->is_integer()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay->as_uint()));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (const auto* error = value->find("error"); error && error->is_string()) {
      co_return std::unexpected(error->as_string());
    }
    const auto* reply = value->find("reply");
    if (!reply || !reply->is_string()) co_return std::unexpected(std::string("The script's reply has no text."));
    co_return client::TurnReply{reply->as_string(), std::nullopt};
  }

 private:
  std::shared_ptr<Script> script_;
};

// Runs `body` on a multi-threaded runtime, like the client's own main task, and exits with its
// status.
int run_on_runtime(std::function<asio::awaitable<int>()> body) {
  static asio::io_context* const runtime = new asio::io_context(4);
  int status = 1;
  asio::co_spawn(*runtime, body(), [&](std::exception_ptr failure, int result) {
    status = failure ? 1 : result;
    runtime->stop();
  });
  std::vector<std::thread> workers;
  for (int i = 1; i < 4; ++i) workers.emplace_back([&] { runtime->run(); });
  runtime->run();
  for (auto& worker : workers) worker.join();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int scripted_session(int argc, char** argv) {
  auto script = std::make_shared<Script>();
  std::optional<std::string> replies_path;
  int at = 2;
  for (; at < argc; ++at) {
    const std::string_view word = argv[at];
    if (word == "--") break;
    if (word == "--replies" && at + 1 < argc) {
      replies_path = argv[++at];
    } else if (word == "--log" && at + 1 < argc) {
      script->log_path = argv[++at];
    } else {
      return usage();
    }
  }
  if (!replies_path || script->log_path.empty() || at >= argc) return usage();
  std::ifstream replies(*replies_path);
  for (std::string line; std::getline(replies, line);) {
    if (!line.empty()) script->replies.push_back(line);
  }
  const std::vector<std::string> options(argv + at + 1, argv + argc);
  auto config = client::Config::from_values(options);
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().c_str());
    return 1;
  }
  return run_on_runtime([config = std::move(*config), script]() -> asio::awaitable<int> {
    client::SessionStart start;
    start.start_backend = [script](const client::Config& started)
        -> asio::awaitable<std::expected<std::unique_ptr<client::AgentBackend>, std::string>> {
      // A companion's test drives its team tools itself: it learns where they are here.
      if (started.companion) {
        std::fprintf(stderr, "QUILLMARSH_TEAM_ADDRESS=%s\nQUILLMARSH_TEAM_TOKEN=%s\n",
                     started.companion->tools_address.c_str(), started.companion->tools_token.c_str());
        std::fflush(stderr);
      }
      co_return std::make_unique<ScriptedBackend>(script);
    };
    auto ran = co_await client::run(config, start);
    if (!ran) {
      client::emit(config, common::message::ErrorEvent{ran.error()});
      client::emit(config, common::message::StateEvent{common::message::AgentState::Failed, ran.error()});
      std::fflush(stdout);
      std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
      co_return 1;
    }
    co_return 0;
  });
}

int attachment_command(int argc, char** argv) {
  if (argc < 7 || argc > 8) return usage();
  const std::string_view action = argv[2];
  if (action != "download" && action != "stage") return usage();
  client::Config config = client::Config::defaults();
  config.url = argv[3];
  if (argc == 8) config.workdir = argv[7];
  common::message::ImageAttachment attachment{argv[4], argv[5], argv[6]};
  return run_on_runtime([config, attachment, action]() -> asio::awaitable<int> {
    if (action == "download") {
      auto body = co_await client::attachment::download(attachment.id, config, attachment.mime_type == "image/png");
      if (!body) {
        std::printf("%s\n", body.error().c_str());
        co_return 1;
      }
      std::printf("%zu %s\n", body->size(), common::digest::sha256_hex(*body).c_str());
      co_return 0;
    }
    auto staged = co_await client::attachment::stage(config, attachment);
    if (!staged) {
      std::printf("%s\n", staged.error().c_str());
      co_return 1;
    }
    json::Object out{{"note", json::Value(staged->note)},
                     {"photo", staged->photo ? json::Value(*staged->photo) : json::Value()}};
    std::printf("%s\n", json::write_compact(json::Value(std::move(out))).c_str());
    co_return 0;
  });
}

// The session and attachment commands; none for any other command.
std::optional<int> session_commands(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "session") return scripted_session(argc, argv);
  if (command == "attachment") return attachment_command(argc, argv);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = session_commands(argc, argv)) return *status;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "image" && argc == 3) return image(argv[2]);
  if (command == "supervise-without" && argc == 4 && common::owned_process_macos::supervisor_flag == argv[3]) {
    const int status = supervise_without(argv[2]);
    std::_Exit(status);
  }
  return usage();
}
