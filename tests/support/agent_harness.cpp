// Reaches agent backend code that the closed launch gate keeps from the shipped programs.
//
//   agent_harness image PATH
//     Prepares the private provider image of PATH and prints its path, or the refusal sentence
//     (exit status 1).
//   agent_harness containment
//     The first containment layer this kernel lacks, or "complete" when it has them all.
//   agent_harness supervise-without LAYER --mac-owned-provider-supervisor
//     Acts as the provider supervisor on descriptor 3 with one containment layer
//     ("user_namespace", "landlock" or "seccomp") taken away, as on a kernel without it.
//   agent_harness session --admit -- CLIENT-OPTIONS...
//     The same session with the real agent backend, its launch admitted.
//   agent_harness session --replies FILE --log FILE -- CLIENT-OPTIONS...
//     Runs the channel session as `client CLIENT-OPTIONS` would, with the backend admitted and
//     scripted: each turn appends {"prompt", "photo"} as a JSON line to the log and answers with
//     the next line of the replies file ({"reply": text} or {"error": text}, optional
//     "delay_ms").
//   agent_harness attachment download|stage URL ID FILENAME MIME [WORKDIR]
//     Downloads (or stages) one chat attachment as an agent session would; prints the staged
//     note and photo path as a JSON line, or the failure sentence (exit status 1).
//
// The backend start with every launch admitted (the shipped gate admits none). Before "--" they
// take "--unattended" (as the office runtime sets it), "--team ADDRESS TOKEN" (the companion's
// running team tool server), "--append PATH TEXT" (the file, a profile, changes after the
// configuration was read), "--hold-before HOST MS" (wait before that host's start) and
// "--deadline MS" (drop the start when it has not ended by then); "--shipped-gate" checks with
// the shipped gate instead. After "--" come client options.
//   agent_harness start [...] -- OPTIONS
//     Backend::start: one JSON line {"kind","program","args","workdir","guarded","hosts"}; on a
//     refusal or a drop {"error","workdir_left","started","listening"}: whether a run folder of
//     this process is left, how many hosts had started and which of them still accept
//     connections (exit status 1).
//   agent_harness command --prompt TEXT [...] -- OPTIONS
//     {"program","args"} of the started agent's first turn for TEXT, not run.
//   agent_harness instructions -- OPTIONS
//     The standing instructions and a line feed.
//   agent_harness qualify [...] -- OPTIONS
//     The provider qualification: the verified image's path, or the sentence (exit status 1).
//   agent_harness redact TEXT [NAME...]
//     TEXT with the environment's secret values replaced.
//   agent_harness turn --prompt TEXT [--prompt TEXT...] [--photo PATH] [--frame] [...] -- OPTIONS
//     Starts the backend and runs one turn per prompt, in order: a line {"stage","message"} per
//     progress report, then per turn {"reply","usage"} or {"error"}. "--frame" first reads the
//     model provider connection frame of an HTTP provider agent from standard input, as the
//     session does. "--turn-deadline MS" drops a turn that has not ended by then, as the worker
//     does at its deadline, and gives {"dropped": true} for it.
//   agent_harness --mac-owned-provider-supervisor | --http-provider-worker
//     What the client does with these: the harness is the running program of the backends it
//     starts, so their supervised launches and provider workers are copies of it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/async.h"
#include "client/attachment.h"
#include "client/backend/backend.h"
#include "client/backend/connections.h"
#include "client/backend/http_provider.h"
#include "client/backend/http_worker.h"
#include "client/backend/instructions.h"
#include "client/backend/macos_image.h"
#include "client/config.h"
#include "client/output.h"
#include "client/session.h"
#include "client/worker.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/owned_process_macos.h"
#include "tests/support/admit_launch.h"
#include "tests/support/harness_runtime.h"

namespace {

int usage() {
  std::fputs("usage: agent_harness image PATH | supervise-without LAYER --mac-owned-provider-supervisor |\n"
             "       agent_harness start|command|instructions|qualify [PLAN] -- OPTIONS | redact TEXT [NAME...] |\n"
             "       agent_harness session --replies FILE --log FILE -- OPTIONS |\n"
             "       agent_harness attachment download|stage URL ID NAME MIME [DIR]\n",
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

using qm_testing::run_on_runtime;

int scripted_session(int argc, char** argv) {
  auto script = std::make_shared<Script>();
  std::optional<std::string> replies_path;
  bool admit = false;
  int at = 2;
  for (; at < argc; ++at) {
    const std::string_view word = argv[at];
    if (word == "--") break;
    if (word == "--admit") {
      admit = true;
    } else if (word == "--replies" && at + 1 < argc) {
      replies_path = argv[++at];
    } else if (word == "--log" && at + 1 < argc) {
      script->log_path = argv[++at];
    } else {
      return usage();
    }
  }
  if (at >= argc || (!admit && (!replies_path || script->log_path.empty()))) return usage();
  if (replies_path) {
    std::ifstream replies(*replies_path);
    for (std::string line; std::getline(replies, line);) {
      if (!line.empty()) script->replies.push_back(line);
    }
  }
  const std::vector<std::string> options(argv + at + 1, argv + argc);
  auto config = client::Config::from_values(options);
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().c_str());
    return 1;
  }
  return run_on_runtime([config = std::move(*config), script, admit]() -> asio::awaitable<int> {
    client::SessionStart start;
    if (admit) {
      // The real backend, past the launch gate.
      start.start_backend = client::backend_start(qm_testing::admit_launch);
    } else {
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
    }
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

// ---- Backend start past the gate -------------------------------------------------------------

using client::backend::Backend;

struct StartPlan {
  bool unattended = false;
  bool shipped_gate = false;
  std::optional<std::pair<std::string, std::string>> team;
  std::optional<std::pair<std::string, int>> hold;
  std::optional<int> deadline_ms;
  std::optional<int> turn_deadline_ms;
  std::optional<std::string> prompt;
  std::vector<std::string> prompts;  // every --prompt, in order
  std::optional<std::string> photo;
  std::optional<std::pair<std::string, std::string>> append;
  bool frame = false;  // read the provider connection frame from standard input
  std::vector<std::string> options;
};

std::optional<StartPlan> read_plan(int argc, char** argv, int from) {
  StartPlan plan;
  int i = from;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view word = argv[i];
    if (word == "--unattended") {
      plan.unattended = true;
    } else if (word == "--shipped-gate") {
      plan.shipped_gate = true;
    } else if (word == "--team" && i + 2 < argc) {
      plan.team = std::pair(std::string(argv[i + 1]), std::string(argv[i + 2]));
      i += 2;
    } else if (word == "--hold-before" && i + 2 < argc) {
      plan.hold = std::pair(std::string(argv[i + 1]), std::atoi(argv[i + 2]));
      i += 2;
    } else if (word == "--deadline" && i + 1 < argc) {
      plan.deadline_ms = std::atoi(argv[++i]);
    } else if (word == "--turn-deadline" && i + 1 < argc) {
      plan.turn_deadline_ms = std::atoi(argv[++i]);
    } else if (word == "--append" && i + 2 < argc) {
      plan.append = std::pair(std::string(argv[i + 1]), std::string(argv[i + 2]));
      i += 2;
    } else if (word == "--prompt" && i + 1 < argc) {
      plan.prompt = argv[++i];
      plan.prompts.push_back(*plan.prompt);
    } else if (word == "--photo" && i + 1 < argc) {
      plan.photo = argv[++i];
    } else if (word == "--frame") {
      plan.frame = true;
    } else {
      return std::nullopt;
    }
  }
  if (i == argc) return std::nullopt;
  plan.options.assign(argv + i + 1, argv + argc);
  return plan;
}

std::optional<client::Config> config_of(const StartPlan& plan) {
  auto config = client::Config::from_values(plan.options);
  if (!config) {
    std::printf("%s\n", config.error().c_str());
    return std::nullopt;
  }
  config->unattended = plan.unattended;
  if (plan.team) {
    if (!config->companion) config->companion.emplace();
    config->companion->tools_address = plan.team->first;
    config->companion->tools_token = plan.team->second;
  }
  if (plan.frame) {
    // One line, as the session reads it; the line carries the API key and is wiped once decoded.
    client::backend::http_provider::SecretText line;
    line.text().reserve(65'536);
    for (int c; (c = std::getchar()) != EOF && c != '\n';) line.text().push_back(static_cast<char>(c));
    auto connection = client::backend::http_provider::StartupFrame::decode(line.text());
    line.wipe();
    if (!connection) {
      std::printf("%s\n", connection.error().c_str());
      return std::nullopt;
    }
    config->provider_connection =
        std::make_shared<const client::backend::http_provider::Connection>(std::move(*connection));
  }
  if (plan.append) {
    if (FILE* file = std::fopen(plan.append->first.c_str(), "a")) {
      std::fputs(plan.append->second.c_str(), file);
      std::fclose(file);
    }
  }
  return std::move(*config);
}

client::backend::LaunchCheck check_of(const StartPlan& plan) {
  if (plan.shipped_gate) return client::backend::require_launch_authority;
  return qm_testing::admit_launch;
}

json::Value strings(const std::vector<std::string>& items) {
  json::Array array;
  for (const auto& item : items) array.emplace_back(item);
  return json::Value(std::move(array));
}

// Whether something accepts a TCP connection at "127.0.0.1:PORT".
bool accepting(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  ::close(fd);
  return connected;
}

// A run folder of this process left under the base.
bool run_folder_left() {
  std::error_code ec;
  const std::string mine = "draft-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : std::filesystem::directory_iterator(client::backend::DraftWorkdir::base(), ec)) {
    if (entry.path().filename().string().starts_with(mine)) return true;
  }
  return false;
}

using StartResult = std::expected<Backend, std::string>;

asio::awaitable<void> start_into(const client::Config* config, const StartPlan* plan,
                                 std::vector<std::string>* seen_hosts, std::optional<StartResult>* out) {
  client::backend::BeforeHost before = [plan, seen_hosts](std::string_view next,
                                                          const client::backend::ToolHosts& started)
      -> asio::awaitable<void> {
    *seen_hosts = started.addresses();
    if (plan->hold && plan->hold->first == next) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(plan->hold->second));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto starting = Backend::start(*config, check_of(*plan), before);
  if (plan->deadline_ms) {
    auto limited = client::async::with_timeout(std::move(starting), std::chrono::milliseconds(*plan->deadline_ms));
    auto finished = co_await std::move(limited);
    *out = finished ? std::move(*finished) : StartResult(std::unexpected(std::string("start deadline passed")));
  } else {
    *out = co_await std::move(starting);
  }
}

// Runs the start; on a failure reports it with what was left behind and gives nothing.
std::optional<Backend> start_backend(asio::io_context& io, const client::Config& config, const StartPlan& plan) {
  std::vector<std::string> seen_hosts;
  std::optional<StartResult> result;
  asio::co_spawn(io, start_into(&config, &plan, &seen_hosts, &result), asio::detached);
  // A started host keeps serving on the runtime, so it runs only until the start has ended.
  while (!result && io.run_one() > 0) {
  }
  if (!result) result = StartResult(std::unexpected(std::string("the start never ended")));
  if (*result) return std::move(**result);
  // Hosts dropped by the failed start close their listeners as their tasks unwind.
  io.run();
  json::Value report = json::Value::object();
  report.add("error", result->error());
  report.add("workdir_left", run_folder_left());
  json::Value listening = json::Value::array();
  for (const auto& address : seen_hosts) {
    if (accepting(address)) listening.push_back(address);
  }
  report.add("started", seen_hosts.size());
  report.add("listening", std::move(listening));
  std::printf("%s\n", json::write_compact(report).c_str());
  return std::nullopt;
}

int start(const StartPlan& plan) {
  auto config = config_of(plan);
  if (!config) return 1;
  asio::io_context io;
  auto backend = start_backend(io, *config, plan);
  if (!backend) return 1;
  json::Value line = json::Value::object();
  if (const auto* cli = backend->cli()) {
    line.add("kind", "cli");
    line.add("program", cli->program);
    line.add("args", strings(cli->args));
    line.add("workdir", cli->workdir);
    line.add("guarded", cli->guarded);
    line.add("hosts", strings(cli->hosts.names()));
  } else {
    const auto* codex = backend->codex();
    const auto program = codex->program();
    line.add("kind", "codex");
    line.add("program", program ? *program : program.error());
    line.add("args", strings(codex->args));
    line.add("workdir", codex->workdir);
    line.add("guarded", codex->guarded);
    line.add("hosts", strings(codex->hosts.names()));
  }
  std::printf("%s\n", json::write_compact(line).c_str());
  return 0;
}

int command(const StartPlan& plan) {
  if (!plan.prompt) return usage();
  auto config = config_of(plan);
  if (!config) return 1;
  asio::io_context io;
  auto backend = start_backend(io, *config, plan);
  if (!backend) return 1;
  json::Value line = json::Value::object();
  if (const auto* cli = backend->cli()) {
    line.add("program", cli->program);
    line.add("args", strings(cli->turn_arguments(*plan.prompt)));
  } else {
    const auto program = backend->codex()->program();
    line.add("program", program ? *program : program.error());
    line.add("args", strings(backend->codex()->turn_arguments(std::nullopt)));
  }
  std::printf("%s\n", json::write_compact(line).c_str());
  return 0;
}

int instructions(const StartPlan& plan) {
  auto config = config_of(plan);
  if (!config) return 1;
  std::printf("%s\n", client::backend::build_instructions(*config).c_str());
  return 0;
}

asio::awaitable<void> qualify_into(const client::Config* config, const StartPlan* plan,
                                   std::optional<std::expected<std::string, std::string>>* out) {
  auto verifying = client::backend::verify_draft_provider(*config, check_of(*plan));
  *out = co_await std::move(verifying);
}

int qualify(const StartPlan& plan) {
  auto config = config_of(plan);
  if (!config) return 1;
  asio::io_context io;
  std::optional<std::expected<std::string, std::string>> result;
  asio::co_spawn(io, qualify_into(&*config, &plan, &result), asio::detached);
  io.run();
  std::printf("%s\n", *result ? (*result)->c_str() : result->error().c_str());
  return *result ? 0 : 1;
}

int redact(int argc, char** argv) {
  std::vector<std::string> names(argv + 3, argv + argc);
  std::printf("%s\n", client::backend::connections::redact(argv[2], names).c_str());
  return 0;
}

asio::awaitable<void> turns_into(Backend* backend, const StartPlan* plan, bool* all_replied) {
  for (const std::string& prompt : plan->prompts) {
    client::backend::turn::Progress progress = [](const std::string& stage, const std::string& message) {
      json::Value line = json::Value::object();
      line.add("stage", stage);
      line.add("message", message);
      std::printf("%s\n", json::write_compact(line).c_str());
    };
    auto running = backend->run_turn(prompt, plan->photo, progress);
    std::optional<std::expected<client::backend::turn::Reply, std::string>> reply;
    if (plan->turn_deadline_ms) {
      auto limited = client::async::with_timeout(std::move(running), std::chrono::milliseconds(*plan->turn_deadline_ms));
      reply = co_await std::move(limited);
    } else {
      reply = co_await std::move(running);
    }
    json::Value line = json::Value::object();
    if (!reply) {
      line.add("dropped", true);
      *all_replied = false;
    } else if (*reply) {
      line.add("reply", (*reply)->text);
      line.add("usage", (*reply)->usage ? json::to_value(*(*reply)->usage) : json::Value());
    } else {
      line.add("error", reply->error());
      *all_replied = false;
    }
    std::printf("%s\n", json::write_compact(line).c_str());
    std::fflush(stdout);
  }
}

int turns(const StartPlan& plan) {
  if (plan.prompts.empty()) return usage();
  auto config = config_of(plan);
  if (!config) return 1;
  asio::io_context io;
  auto backend = start_backend(io, *config, plan);
  if (!backend) return 1;
  bool all_replied = true;
  bool done = false;
  auto body = [&]() -> asio::awaitable<void> {
    auto running = turns_into(&*backend, &plan, &all_replied);
    co_await std::move(running);
    done = true;
  };
  // The start may have left the runtime out of work, which stops it.
  io.restart();
  asio::co_spawn(io, body, asio::detached);
  // The agent's tool hosts keep serving on the runtime, so it runs only until the turns are over.
  while (!done && io.run_one() > 0) {
  }
  if (!done) std::printf("{\"error\":\"the turns never ended\"}\n");
  return done && all_replied ? 0 : 1;
}

int with_plan(int argc, char** argv, int (*run)(const StartPlan&)) {
  auto plan = read_plan(argc, argv, 2);
  return plan ? run(*plan) : usage();
}

}  // namespace

int main(int argc, char** argv) {
  {
    // As the client's own start: the provider supervisor ends the process itself; the provider
    // worker leaves without the exit handlers, which a contained worker could not run.
    const std::vector<std::string> args(argv + 1, argv + argc);
    common::owned_process_macos::entrypoint(args);
    if (client::backend::http_worker::worker_main(args)) {
      std::fflush(stdout);
      std::_Exit(0);
    }
  }
  if (auto status = session_commands(argc, argv)) return *status;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "image" && argc == 3) return image(argv[2]);
  if (command == "containment" && argc == 2) {
    std::printf("%s\n", common::containment::missing_layer().value_or("complete").c_str());
    return 0;
  }
  if (command == "start") return with_plan(argc, argv, start);
  if (command == "command") return with_plan(argc, argv, ::command);
  if (command == "instructions") return with_plan(argc, argv, instructions);
  if (command == "qualify") return with_plan(argc, argv, qualify);
  if (command == "redact" && argc >= 3) return redact(argc, argv);
  if (command == "turn") return with_plan(argc, argv, turns);
  if (command == "supervise-without" && argc == 4 && common::owned_process_macos::supervisor_flag == argv[3]) {
    const int status = supervise_without(argv[2]);
    std::_Exit(status);
  }
  return usage();
}
