/*
 * Runs one agent turn as a child process, from prompt to stored reply. run_cli_turn checks the
 * profile and the size limits, builds arguments and environment, looks up a sign-in for claude
 * agents, starts the program, and hands over to run_child, which feeds the input and collects both
 * outputs at the same time. The output is then read in one of three ways: worker reply, photo-turn
 * event or plain text. The agent's history is written as the very last step, so each earlier
 * return leaves it untouched. The spawn guard decides what happens to the program's process group,
 * and stays armed on every failure before the output is complete.
 */
#include "client/backend/cli_turn.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/async.h"
#include "client/backend/connections.h"
#include "client/backend/environment.h"
#include "client/backend/macos_auth.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "common/json.h"
#include "common/secrets.h"
#include "common/unicode.h"

namespace client::backend {

namespace asio = boost::asio;
namespace json = common::json;
namespace unicode = common::unicode;
using common::owned_process::Child;
using common::secrets::SecretText;

namespace {

// The eight bytes that open each PNG file; a photo's name or extension plays no part in whether it
// is accepted.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Added to a start failure only when the prompt was rendered into the arguments and the system
// answered EINVAL.
constexpr std::string_view kCveHint =
    " (Windows refuses multi-line arguments to .cmd/.bat files for safety (CVE-2024-24576) — prompts always contain "
    "newlines, so drop {prompt} from --arg/args and let it be piped via stdin instead)";

using turn::TurnFailure;

// Every occurrence of `token` replaced by "[redacted]".
std::string without_token(std::string text, const SecretText* token) {
  // An empty value must leave here: find would match it at every position without advancing, and
  // the loop below would never end.
  if (token == nullptr || token->text().empty()) return text;
  const std::string& value = token->text();
  std::string out;
  std::size_t at = 0;
  // Copies the text between matches and resumes after each one, so "seen tok-123" with the token
  // "tok-123" becomes "seen [redacted]".
  for (std::size_t found; (found = text.find(value, at)) != std::string::npos; at = found + value.size()) {
    out.append(text, at, found - at);
    out += "[redacted]";
  }
  out.append(text, at);
  // The source string still holds the token, so it is wiped once the redacted copy is complete.
  common::secrets::wipe(text);
  return out;
}

// The photo's bytes; a file over the bound is not read past it and is refused like a non-PNG.
std::expected<std::string, std::string> read_photo(const std::string& path) {
  auto bytes = common::file_io::read_file(path, kMaxPhotoBytes);
  if (bytes) return std::move(*bytes);
  // EFBIG means the file passed the bound, which gets the same wording as a wrong format; other
  // errors keep the system's own text.
  if (bytes.error().code == EFBIG) return std::unexpected(std::string(kPhotoRefused));
  return std::unexpected("Could not read the attached photo: " + std::string(std::strerror(bytes.error().code)));
}

// Turns a stream's error value into an exception, because the joined wait in run_child cancels its
// other operations only when one of them throws.
asio::awaitable<std::string> read_stream(Child::Stream& stream) {
  auto reading = turn::bounded_stream(stream);
  auto bytes = co_await std::move(reading);
  if (!bytes) throw TurnFailure(bytes.error());
  co_return std::move(*bytes);
}

// What a finished child left behind. Both streams are raw bytes here; the callers make them valid
// UTF-8 or parse them.
struct Output {
  common::process::ExitStatus status;
  std::string out;
  std::string err;
};

// Stands in for the writing step when the prompt is in the arguments, so that the joined wait has
// the same shape in both cases. It completes at once.
asio::awaitable<void> no_input() { co_return; }

// Both output streams are read while the input is written, so a child that writes before it has
// drained a long prompt cannot stall the turn.
asio::awaitable<Output> run_child(Child& child, const SecretText* input, const std::function<void()>& started,
                                 turn::FirstFailure& first) {
  using namespace asio::experimental::awaitable_operators;
  // The text behind input is used until the joined wait ends, so the caller may wipe it only after
  // run_child is done.
  auto writing = first.watch(input != nullptr ? turn::feed_input(child, input->text(), started) : no_input());
  auto out = first.watch(read_stream(*child.standard_output));
  auto err = first.watch(read_stream(*child.standard_error));
  auto exited = first.watch(turn::exit_of(child));
  // Four operations give three results, since the void writing step adds nothing to the tuple. The
  // wait ends when all four succeed, or fails as a whole when one throws.
  auto [out_bytes, err_bytes, status] =
      co_await (std::move(writing) && std::move(out) && std::move(err) && std::move(exited));
  co_return Output{status, std::move(out_bytes), std::move(err_bytes)};
}


}  // namespace

void remember_turn(CliAgent& agent, std::string_view prompt, std::string_view reply) {
  agent.history.emplace_back("them", std::string(prompt));
  agent.history.emplace_back(agent.name, std::string(reply));
  // Both bounds are even and entries are added in pairs, so trimming removes whole exchanges: 42
  // entries lose the oldest two, a draft's 8 become 6.
  const std::size_t bound = agent.config.is_library_draft() ? 6 : 40;
  if (agent.history.size() > bound) agent.history.erase(agent.history.begin(), agent.history.end() - bound);
}

// Members are added in alphabetical order at each level, which is the order the exact-bytes test
// expects. The PNG travels as base64 because JSON cannot carry raw bytes, and the closing newline
// ends the one-line event.
std::string claude_photo_turn(std::string_view contextual_prompt, std::string_view photo) {
  json::Value text = json::Value::object();
  text.add("text", json::Value(contextual_prompt));
  text.add("type", "text");
  json::Value source = json::Value::object();
  source.add("data", common::base64::encode(photo));
  source.add("media_type", "image/png");
  source.add("type", "base64");
  json::Value image = json::Value::object();
  image.add("source", std::move(source));
  image.add("type", "image");
  json::Value content = json::Value::array();
  content.push_back(std::move(text));
  content.push_back(std::move(image));
  json::Value message = json::Value::object();
  message.add("content", std::move(content));
  message.add("role", "user");
  json::Value turn = json::Value::object();
  turn.add("message", std::move(message));
  turn.add("type", "user");
  return json::write_canonical(turn) + "\n";
}

// Collects the lines first, then walks them backwards until a "result" event is found; earlier
// result events are not consulted, even if the last one reports a failure.
std::expected<std::string, std::string> claude_result(std::string_view output) {
  // The lines are views into this string, so it has to outlive them.
  const std::string text = unicode::to_valid_utf8(output);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A carriage return is removed only as part of a line ending; an unfinished last line is kept
    // as it came.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    auto event = json::parse(*line, {.keep_source = false});
    // Lines that are not JSON are passed over, so stray text after the result does not hide it.
    if (!event) continue;
    const json::Value* type = event->find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "result") continue;
    const json::Value* result = event->find("result");
    // A missing or non-text result counts as empty. With "success" that is an empty reply, not a
    // failure.
    const std::string reply(result != nullptr && result->is_string() ? unicode::trim(result->as_string()) : "");
    const json::Value* is_error = event->find("is_error");
    const json::Value* subtype = event->find("subtype");
    // A missing is_error is no failure, but a missing subtype is: success must be stated.
    const bool failed = (is_error != nullptr && is_error->is_bool() && is_error->as_bool()) ||
                        subtype == nullptr || !subtype->is_string() || subtype->as_string() != "success";
    if (failed) return std::unexpected(reply.empty() ? std::string("Claude could not answer.") : reply);
    return reply;
  }
  return std::unexpected(std::string("Claude returned no reply."));
}

asio::awaitable<std::expected<turn::Reply, std::string>> run_cli_turn(CliAgent& agent, std::string prompt,
                                                                      std::optional<std::string> photo,
                                                                      turn::Progress progress,
                                                                      SignInLookup sign_in) {
  if (auto authority = agent.config.check_profile_authority(); !authority) co_return std::unexpected(authority.error());
  const bool draft = agent.config.is_library_draft();
  // The request is measured before the context is built, and the context again below, because
  // instructions and history add to its size.
  if (draft && prompt.size() > turn::kDraftRequestBytes) co_return std::unexpected(std::string(turn::kDraftRequestTooLong));
  SecretText contextual(agent.build_contextual_prompt(prompt));
  if (draft && contextual.text().size() > turn::kDraftContextBytes) {
    co_return std::unexpected(std::string(turn::kDraftContextTooLong));
  }
  const bool prompt_in_args = args_contain_prompt_token(agent.args);
  std::vector<std::string> arguments = render_args(agent.args, contextual.text(), agent.name, agent.model);

  std::optional<std::string> accepted_photo;
  // The picture travels on standard input, so it is read only for a claude agent whose prompt goes
  // there too. In other cases the turn goes on without it.
  if (photo && agent.is_claude && !prompt_in_args) {
    auto bytes = read_photo(*photo);
    if (!bytes) co_return std::unexpected(bytes.error());
    if (bytes->size() < 8 || bytes->size() > kMaxPhotoBytes || !bytes->starts_with(kPngSignature)) {
      co_return std::unexpected(std::string(kPhotoRefused));
    }
    accepted_photo = std::move(*bytes);
  }
  if (agent.is_claude) {
    arguments = claude_args_with_permissions(arguments, agent.capability, agent.permissions,
                                             agent.team_endpoint.has_value(), agent.additional_writable_folders);
    // The photo arguments are added after the permission step, which replaces the whole list.
    if (accepted_photo) stream_json(arguments);
  }

  common::process::Command command(agent.program);
  command.args(arguments)
      .current_dir(agent.workdir)
      .standard_input(prompt_in_args ? common::process::Stdio::null : common::process::Stdio::pipe)
      .standard_output(common::process::Stdio::pipe)
      .standard_error(common::process::Stdio::pipe);
  if (agent.is_claude) {
    command.env("ENABLE_CLAUDEAI_MCP_SERVERS", "false");
    command.env("CLAUDE_CODE_MCP_ALLOWLIST_ENV", "1");
  }
  if (agent.guarded) {
    office_environment(command, agent.is_claude);
    if (agent.config.fixture) {
      // Removed after office_environment has run, so values it set do not survive; a token found
      // below can still set CLAUDE_CODE_OAUTH_TOKEN again.
      for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}) command.env_remove(name);
    }
  } else {
    local_environment(command);
  }
  const bool http = agent.connection != nullptr;
  if (http) {
    // Drops everything set on the command above and brings back four system variables where they
    // exist. The host, team and token settings have to follow this step, or they would be erased
    // as well.
    command.env_clear();
    for (const char* name : {"SystemRoot", "WINDIR", "TEMP", "TMP"}) {
      if (const char* value = std::getenv(name)) command.env(name, value);
    }
  }
  agent.hosts.configure(command);
  if (agent.team_endpoint) agent.team_endpoint->configure(command);

  // The saved sign-in, looked up afresh for each claude turn and held only for this turn.
  std::optional<SecretText> token;
  if (agent.is_claude) {
    std::optional<std::expected<macos_auth::Credential, std::string>> looked_up;
    try {
      if (!sign_in) sign_in = [] { return macos_auth::credential(); };
      auto lookup = client::async::blocking(std::move(sign_in));
      looked_up.emplace(co_await std::move(lookup));
    } catch (...) {
      // An exception's own text is replaced by a fixed message; an ordinary lookup error further
      // down keeps its wording.
      co_return std::unexpected(std::string("Claude CLI's credential lookup stopped."));
    }
    if (!*looked_up) co_return std::unexpected(looked_up->error());
    // A credential that holds no token leaves the environment as it is, and there is nothing to
    // redact later.
    if (auto* held = std::get_if<SecretText>(&**looked_up)) {
      token.emplace(std::move(*held));
      command.env("CLAUDE_CODE_OAUTH_TOKEN", token->text());
    }
  }
  const SecretText* secret = token ? &*token : nullptr;

  const auto executor = co_await asio::this_coro::executor;
  auto spawned = common::owned_process::spawn_provider(executor, command, http);
  if (!spawned) {
    const bool invalid = spawned.error().code == std::error_code(EINVAL, std::system_category());
    co_return std::unexpected(fmt::format("could not start '{}': {}{}", agent.program, spawned.error().message,
                                          prompt_in_args && invalid ? kCveHint : ""));
  }
  auto child = std::move(spawned->first);
  // While armed, the guard ends the program's process group when it goes out of scope, which
  // covers the early returns below and a dropped turn.
  auto guard = std::move(spawned->second);

  std::optional<SecretText> input;
  if (!prompt_in_args) {
    if (!child.standard_input) co_return std::unexpected(std::string("CLI backend stdin was unavailable"));
    if (http) {
      auto built = http_provider::worker_input(*agent.connection, agent.config, contextual.text(), {});
      if (!built) co_return std::unexpected(built.error());
      input.emplace(std::move(*built));
    } else if (accepted_photo) {
      input.emplace(claude_photo_turn(contextual.text(), *accepted_photo));
    } else {
      // Moves the text out, so contextual must not be read after this point.
      input.emplace(std::move(contextual.text()));
    }
  }
  const std::function<void()> started = [&] { progress("provider-started", "Local provider process started"); };
  // With no input to feed, nothing else would report the start.
  if (prompt_in_args) started();
  if (!child.standard_output) co_return std::unexpected(std::string("Provider stdout unavailable"));
  if (!child.standard_error) co_return std::unexpected(std::string("Provider stderr unavailable"));

  std::optional<Output> output;
  std::string failure;
  turn::FirstFailure first;
  try {
    auto running = run_child(child, input ? &*input : nullptr, started, first);
    output.emplace(co_await std::move(running));
  } catch (...) {
    // Keeps the message as text so that the input can be wiped before the turn returns, on failure
    // as on success.
    failure = first.of(std::current_exception());
  }
  if (input) input->wipe();
  if (!output) co_return std::unexpected(failure);
  // Reached for a nonzero exit as well: once the output is complete, an unguarded local program
  // may leave processes running. Guarded agents and provider workers keep the guard armed.
  if (!agent.guarded && !http) guard.disarm();

  // Checked a second time because the profile may have changed while the program ran; its output
  // is then discarded.
  if (auto authority = agent.config.check_profile_authority(); !authority) co_return std::unexpected(authority.error());
  if (!output->status.success()) {
    const std::string errors = without_token(unicode::to_valid_utf8(output->err), secret);
    if (http) co_return std::unexpected(std::string(unicode::trim(errors)));
    co_return std::unexpected(connections::redact(
        fmt::format("'{}' exited with {}: {}", agent.program, output->status.to_string(), unicode::trim(errors)),
        turn::credential_names(agent.permissions)));
  }

  turn::Reply reply;
  if (http) {
    auto worker = http_provider::read_worker_output(output->out);
    if (!worker) co_return std::unexpected(std::string("The provider worker returned an unreadable reply."));
    reply.text = std::string(unicode::trim(worker->text));
    reply.usage = worker->usage;
  } else if (accepted_photo) {
    auto result = claude_result(output->out);
    if (!result) co_return std::unexpected(without_token(result.error(), secret));
    reply.text = std::move(*result);
  } else {
    reply.text = std::string(unicode::trim(unicode::to_valid_utf8(output->out)));
  }
  // Redaction comes before the size check and the history, so the token reaches neither the caller
  // nor later prompts.
  reply.text = without_token(std::move(reply.text), secret);
  if (draft && reply.text.size() > turn::kDraftReplyBytes) co_return std::unexpected(std::string(turn::kDraftReplyTooLong));
  // Stores the bare prompt, not the contextual text, which would repeat the instructions and
  // earlier conversation inside the next context.
  remember_turn(agent, prompt, reply.text);
  co_return reply;
}

}  // namespace client::backend
