/*
 * Starts an agent of one of two kinds and passes turns to it. Backend::start runs the profile and
 * draft checks, then hands over to CliAgent::start for a command-line agent; for an exec agent it
 * gathers the run folder, arguments and hosts into a CodexAgent itself. A failing step returns its
 * error at once, and what was made so far sits in locals that are released on the way out.
 * run_turn later picks the turn function by which alternative the variant holds.
 */
#include "client/backend/backend.h"

#include <filesystem>
#include <system_error>

#include "client/backend/cli_turn.h"
#include "common/unicode.h"

namespace client::backend {

namespace asio = boost::asio;

std::expected<std::string, std::string> absolute_workdir(const std::string& path) {
  namespace fs = std::filesystem;
  // Text that is not valid UTF-8 is treated as empty, so both cases end in the same error below.
  const std::string text = common::unicode::valid_utf8(path) ? path : std::string();
  if (text.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  fs::path joined(text);
  if (joined.is_relative()) {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (ec) return std::unexpected(ec.message());
    joined = here / joined;
  }
  // Lexical only: "." parts and repeated separators go, ".." and links stay as written.
  fs::path absolute;
  // With the current folder "/home/u", "./runs//a/" becomes "/home/u/runs/a": the "." is skipped,
  // and so is the empty last part that a trailing slash yields.
  for (const auto& part : joined) {
    if (part == "." || part.empty()) continue;
    absolute /= part;
  }
  const std::string result = common::unicode::to_valid_utf8(absolute.string());
  std::error_code ec;
  if (!fs::is_directory(result, ec)) return std::unexpected("Working directory '" + result + "' does not exist.");
  return result;
}

asio::awaitable<std::expected<Backend, std::string>> Backend::start(Config config, LaunchCheck check,
                                                                   BeforeHost before) {
  if (auto authority = config.check_profile_authority(); !authority) co_return std::unexpected(authority.error());
  std::optional<std::string> verified;
  if (config.is_library_draft()) {
    if (auto valid = config.validate(); !valid) co_return std::unexpected(valid.error());
    auto verifying = verify_draft_provider(config, check);
    auto image = co_await std::move(verifying);
    if (!image) co_return std::unexpected(image.error());
    verified = std::move(*image);
  }

  if (config.backend == BackendKind::Cli) {
    auto starting = CliAgent::start(config, check, std::move(before));
    auto agent = co_await std::move(starting);
    if (!agent) co_return std::unexpected(agent.error());
    co_return Backend(std::move(*agent));
  }

  // The gate comes before DraftWorkdir::create, so a start refused here has made no run folder.
  if (auto allowed = check(config); !allowed) co_return std::unexpected(allowed.error());
  auto folder = DraftWorkdir::create();
  if (!folder) co_return std::unexpected(folder.error());
  auto workdir = absolute_workdir(folder->path().string());
  if (!workdir) co_return std::unexpected(workdir.error());
  auto args = codex_exec::exec_args(config, *workdir);
  if (!args) co_return std::unexpected(args.error());

  std::optional<team_tools::Endpoint> team;
  // Both parts are needed; with either one empty the agent gets no team endpoint.
  if (config.companion && !config.companion->tools_address.empty() && !config.companion->tools_token.empty()) {
    team = team_tools::Endpoint{config.companion->tools_address, config.companion->tools_token};
  }

  // The hosts come after every other step that can fail, so a bad folder or argument list is
  // reported before a host is started.
  auto hosting = ToolHosts::start(config, std::move(before));
  auto hosts = co_await std::move(hosting);
  if (!hosts) co_return std::unexpected(hosts.error());

  CodexAgent agent{
      .config = config,
      .workdir = std::move(*workdir),
      .args = std::move(*args),
      .permissions = config.permissions,
      .team_endpoint = std::move(team),
      .guarded = config.unattended || config.is_library_draft(),
      .verified_program = std::move(verified),
      .run_folder = std::move(*folder),
      .hosts = std::move(*hosts),
      .session_id = std::nullopt,
      .remembered = {},
  };
  co_return Backend(std::move(agent));
}

boost::asio::awaitable<std::expected<turn::Reply, std::string>> Backend::run_turn(std::string prompt,
                                                                                 std::optional<std::string> photo,
                                                                                 turn::Progress progress) {
  if (CliAgent* agent = cli()) {
    // This call must come first, because progress is moved into the turn on the next line.
    progress("waiting", "Waiting for the CLI provider's response");
    auto running = run_cli_turn(*agent, std::move(prompt), std::move(photo), std::move(progress));
    co_return co_await std::move(running);
  }
  // cli() was null here, so the variant holds its other alternative and codex() can be
  // dereferenced.
  auto running = turn::run_exec_turn(*codex(), std::move(prompt), std::move(photo), std::move(progress));
  co_return co_await std::move(running);
}

}  // namespace client::backend
