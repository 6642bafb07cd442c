/*
 * Decides whether a configured agent's provider program may be used for drafting, and hands the
 * caller the path of a private image of it. verify_draft_provider runs the caller's check first.
 * For an HTTP config it then images the running program itself; for a command-line config it
 * rejects rerouting variables, images the installed program, runs that image once for its version
 * and tests the answer twice. The first step that refuses ends the chain, and its text is the
 * result. The version checks and require_launch_authority can also be called alone, and no state
 * is kept between calls.
 */
#include "client/backend/launch_gate.h"

#include <charconv>
#include <span>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/async.h"
#include "client/backend/environment.h"
#include "client/backend/http_provider.h"
#include "client/backend/macos_image.h"
#include "client/backend/pinned_provider.h"
#include "common/owned_process.h"
#include "common/unicode.h"

namespace client::backend {
namespace {

constexpr std::string_view kNativeToolsSentence =
    "Mac agents use native file and desktop tools. Provider shells, external MCP and browser "
    "automation adapters are unavailable; review this agent's access on this Mac.";
constexpr std::string_view kChooseProviderSentence =
    "Choose Claude CLI, Ollama, an OpenAI-compatible endpoint or the Anthropic API on this Mac.";
constexpr std::string_view kNotAvailableSentence =
    "Local agent launch is not available on this Mac yet.";
// Serves two refusals: a Cli config that does not run claude, and a provider name that texts_of
// does not know.
constexpr std::string_view kNoAdapterSentence =
    "This provider has no verified tool-free drafting adapter";

// The range is only wording for the refusal; the numbers that decide are in
// verify_provider_version, so change both together. The pinned text must equal the whole trimmed
// version output, not just the number in it.
struct ProviderTexts {
  std::string_view display;
  std::string_view range;
  std::string_view pinned;
};

// The pointer refers to a function static, so it stays valid after the call. It is null for a name
// other than codex or claude, and callers must test for that.
const ProviderTexts* texts_of(std::string_view provider) {
  static const ProviderTexts kCodex{"Codex CLI", "0.158.0 or a later 0.x release", "codex-cli 0.162.1"};
  static const ProviderTexts kClaude{"Claude Code", "2.1.x", "2.1.309 (Claude Code)"};
  if (provider == "codex") return &kCodex;
  if (provider == "claude") return &kClaude;
  return nullptr;
}

// Three dot-separated parts of ASCII digits, none empty and none with a leading zero.
std::optional<std::vector<std::string_view>> version_parts(std::string_view version) {
  // The parts are views into the caller's text, which has to outlive them. "2.1.309" gives 2, 1
  // and 309; "2.1", "2..1", "2.01.3" and "2.1.3-beta" give nothing.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  for (auto part : parts) {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
  }
  return parts;
}

namespace asio = boost::asio;

// The probe's bounds: the whole probe, and the bytes allowed on each stream (one more is read
// to see the excess).
constexpr std::chrono::seconds kProbeLimit{8};
constexpr std::size_t kProbeBound = 4096;

// A failure of one of the probe's three waits; thrown so that it ends the other two at once.
struct ProbeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads `stream` to its end, but no further than one byte past the bound.
asio::awaitable<std::string> read_bounded(common::owned_process::Child::Stream& stream) {
  std::string bytes;
  char buffer[1024];
  // With 4096 bytes already held, the next read asks for a single byte. If it comes, the size is
  // 4097, the loop ends, and probe_version can tell too much output from output that just fits.
  while (bytes.size() <= kProbeBound) {
    boost::system::error_code ec;
    const std::size_t want = std::min(sizeof buffer, kProbeBound + 1 - bytes.size());
    const std::size_t got = co_await stream.async_read_some(asio::buffer(buffer, want),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    // Appended before the error is looked at, so bytes delivered together with the end of the
    // stream are kept.
    bytes.append(buffer, got);
    if (ec == asio::error::eof) break;
    if (ec) throw ProbeFailure(ec.message());
  }
  co_return bytes;
}

// Only a wait that itself fails is thrown. A non-zero exit is returned as a normal status and
// judged in probe_version.
asio::awaitable<common::process::ExitStatus> exit_of(common::owned_process::Child& child) {
  auto status = co_await child.wait();
  if (!status) throw ProbeFailure(status.error().message);
  co_return *status;
}

struct ProbeOutput {
  common::process::ExitStatus status;
  std::string out;
  std::string err;
};

// Both streams are read while the exit is awaited, since a child blocked on a full pipe would
// never exit. The results come back in the order of the operands, so the names in the binding must
// follow it. The child is held by reference and must outlive the probe.
asio::awaitable<ProbeOutput> run_probe(common::owned_process::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto out_read = read_bounded(*child.standard_output);
  auto err_read = read_bounded(*child.standard_error);
  auto exited = exit_of(child);
  auto [out, err, status] = co_await (std::move(out_read) && std::move(err_read) && std::move(exited));
  co_return ProbeOutput{status, std::move(out), std::move(err)};
}

// Runs the private image once with "--version" and gives its standard output as text.
asio::awaitable<std::expected<std::string, std::string>> probe_version(std::string_view provider,
                                                                      const std::string& image) {
  const auto executor = co_await asio::this_coro::executor;
  common::process::Command command(image);
  command.arg("--version");
  office_environment(command, provider == "claude");
  // With null input, a program that tries to read gets the end at once instead of waiting for
  // someone to type. Both outputs must be pipes, because run_probe reads them through the child's
  // streams.
  command.standard_input(common::process::Stdio::null)
      .standard_output(common::process::Stdio::pipe)
      .standard_error(common::process::Stdio::pipe);
  auto spawned = common::owned_process::spawn_provider(executor, command, false);
  if (!spawned) co_return std::unexpected(std::string("Provider version process could not start."));
  // Both are dropped when the qualification ends in any way, which kills the probe's group.
  auto child = std::move(spawned->first);
  auto guard = std::move(spawned->second);
  // run_probe dereferences both streams without a test of its own, so these two checks have to
  // come first.
  if (!child.standard_output) co_return std::unexpected(std::string("Version output unavailable."));
  if (!child.standard_error) co_return std::unexpected(std::string("Version diagnostics unavailable."));

  // Two layers separate three endings: the outer one stays empty when a wait failed, the inner one
  // is empty when the time ran out, and both are filled when the probe finished.
  std::optional<std::optional<ProbeOutput>> finished;
  std::string failure;
  try {
    auto probe = run_probe(child);
    auto limited = client::async::with_timeout(std::move(probe), kProbeLimit);
    finished = co_await std::move(limited);
  } catch (const ProbeFailure& error) {
    failure = error.what();
  } catch (const asio::multiple_exceptions& failures) {
    // One wait failed and the others, cancelled with it, failed too: the first is the cause.
    try {
      std::rethrow_exception(failures.first_exception());
    } catch (const ProbeFailure& error) {
      failure = error.what();
    }
  }
  if (!finished) co_return std::unexpected(fmt::format("{} version check failed: {}", provider, failure));
  if (!*finished) co_return std::unexpected(fmt::format("{} version check timed out", provider));
  const auto& output = **finished;
  // Exactly 4096 bytes on a stream pass and 4097 do not. Diagnostics count only by their size;
  // their text is not returned.
  if (!output.status.success() || output.out.size() > kProbeBound || output.err.size() > kProbeBound) {
    co_return std::unexpected(
        fmt::format("{} version check failed: {}", provider, "Version output exceeded its bound."));
  }
  co_return common::unicode::to_valid_utf8(output.out);
}

// The path of the running program, when the system tells it.
std::optional<std::string> running_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.string();
}

// Pins `path` and prepares its private image on the blocking pool.
asio::awaitable<std::expected<std::string, std::string>> private_image(std::string path) {
  auto pinned = PinnedProvider::open(path);
  if (!pinned) co_return std::unexpected(pinned.error());
  // The pinned source moves into the work, and mutable lets the call move it on to prepare, so
  // this work can be called only once.
  auto work = [source = std::move(*pinned)]() mutable { return macos_image::prepare(std::move(source)); };
  auto preparing = client::async::blocking(std::move(work));
  auto image = co_await std::move(preparing);
  if (!image) co_return std::unexpected(image.error());
  co_return image->path;
}

}  // namespace

// A Cli config is named claude whatever command it runs, so a caller must rule out other commands
// itself, as verify_draft_provider does before it asks.
std::string_view provider_name(const Config& config) {
  return config.backend == BackendKind::Cli ? "claude" : "codex";
}

// The coroutine does not start until it is awaited and takes the config by reference, so the
// config must still exist then. It is not read again after the first suspension.
asio::awaitable<std::expected<std::string, std::string>> verify_draft_provider(const Config& config,
                                                                              LaunchCheck check) {
  if (auto allowed = check(config); !allowed) co_return std::unexpected(allowed.error());

  if (http_provider::is_http(config)) {
    // The resolved connection is not used here; resolving it only shows that the settings are
    // usable before an image is prepared.
    if (auto connection = http_provider::resolve(config); !connection) co_return std::unexpected(connection.error());
    auto self = running_executable();
    if (!self) co_return std::unexpected(std::string("Could not locate the bundled provider worker."));
    auto preparing = private_image(std::move(*self));
    co_return co_await std::move(preparing);
  }

  if (config.backend == BackendKind::Cli && !config.as_profile().is_claude()) {
    co_return std::unexpected(std::string(kNoAdapterSentence));
  }
  const std::string_view provider = provider_name(config);
  static constexpr std::string_view kClaudeRoutes[] = {"ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                                                       "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"};
  static constexpr std::string_view kCodexRoutes[] = {"OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID"};
  const std::span<const std::string_view> routes =
      provider == "claude" ? std::span<const std::string_view>(kClaudeRoutes) : std::span<const std::string_view>(kCodexRoutes);
  // Only the chosen provider's variables matter: ANTHROPIC_BASE_URL does not stop codex. A
  // variable set to an empty value counts as unset.
  for (auto name : routes) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && *value) {
      co_return std::unexpected(
          fmt::format("{} changes the provider route; this drafting adapter has not been validated for it", name));
    }
  }

  auto found = office_executable(provider);
  if (!found) co_return std::unexpected(found.error());
  auto preparing = private_image(std::move(*found));
  auto image = co_await std::move(preparing);
  if (!image) co_return std::unexpected(image.error());

  // The probe runs the image, not the path that was found, so the version checked belongs to the
  // same path that is returned.
  auto probing = probe_version(provider, *image);
  auto output = co_await std::move(probing);
  if (!output) co_return std::unexpected(output.error());
  // The range goes first so that its more specific message wins. "codex-cli 0.150.0" is refused
  // here with the supported range, while "codex-cli 0.160.0" passes here and is refused by the
  // exact match on the next line.
  if (auto range = verify_provider_version(provider, *output); !range) co_return std::unexpected(range.error());
  if (auto pinned = verify_platform_version(provider, *output); !pinned) co_return std::unexpected(pinned.error());
  co_return *image;
}

// Each path refuses; the order of the tests only picks the sentence. Grants and the External
// capability come first, so a claude config with web search is told about native tools, not that
// launch is unavailable.
std::expected<void, std::string> require_launch_authority(const Config& config) {
  const auto profile = config.as_profile();
  const auto permissions = profile.permissions.value_or(common::permissions::Permissions{});
  bool enabled_connection = false;
  // A connection that is listed but disabled does not count as a grant.
  for (const auto& connection : permissions.connections) enabled_connection |= connection.enabled;
  const bool grants = permissions.web_search || permissions.command_network ||
                      permissions.visible_browser || permissions.desktop_app_launch ||
                      permissions.desktop_app_inspect || permissions.desktop_app_control ||
                      permissions.desktop_screenshot || !permissions.plugins.empty() ||
                      enabled_connection;
  if (grants || profile.effective_capability() == common::profile::Capability::External) {
    return std::unexpected(std::string(kNativeToolsSentence));
  }
  if (config.backend == BackendKind::Cli && !profile.is_claude() && !http_provider::is_http(config)) {
    return std::unexpected(std::string(kChooseProviderSentence));
  }
  return std::unexpected(std::string(kNotAvailableSentence));
}

// Accepts the provider's own output form and nothing around it except what trim removes.
// "codex-cli 0.162.1" leaves "0.162.1" to be split, whereas "0.162.1" alone is unrecognized.
std::expected<void, std::string> verify_provider_version(std::string_view provider,
                                                         std::string_view output) {
  const auto* texts = texts_of(provider);
  if (!texts) return std::unexpected(std::string(kNoAdapterSentence));
  const auto trimmed = common::unicode::trim(output);
  std::optional<std::string_view> version;
  if (provider == "codex" && trimmed.size() >= 10 && trimmed.starts_with("codex-cli ")) {
    version = trimmed.substr(10);
  } else if (provider == "claude" && trimmed.size() >= 14 && trimmed.ends_with(" (Claude Code)")) {
    version = trimmed.substr(0, trimmed.size() - 14);
  }
  const auto parts = version ? version_parts(*version) : std::nullopt;
  if (!parts) {
    return std::unexpected(fmt::format(
        "{} returned an unrecognized version. Check the official CLI installation; no AI request "
        "was made.",
        texts->display));
  }
  bool supported = false;
  if (provider == "codex") {
    // The minor part is compared as a number, so 1000 ranks above 158, as a text comparison would
    // not. Digits too many for 32 bits make from_chars report an error, which counts as
    // unsupported.
    std::uint32_t minor = 0;
    const auto [end, ec] = std::from_chars((*parts)[1].data(), (*parts)[1].data() + (*parts)[1].size(), minor);
    supported = (*parts)[0] == "0" && ec == std::errc{} && minor >= 158;
  } else {
    supported = (*parts)[0] == "2" && (*parts)[1] == "1";
  }
  if (!supported) {
    return std::unexpected(fmt::format(
        "{} {} is not supported by this Quillmarsh build. Supported versions: {}. Update "
        "Quillmarsh to a build supporting your CLI, then review again. No AI request was made.",
        texts->display, *version, texts->range));
  }
  return {};
}

std::expected<void, std::string> verify_platform_version(std::string_view provider,
                                                         std::string_view output) {
  const auto* texts = texts_of(provider);
  if (texts && common::unicode::trim(output) == texts->pinned) return {};
  return std::unexpected(std::string(
      "This Mac adapter is qualified for Codex CLI 0.162.1 and Claude CLI 2.1.309. Install the "
      "matching native CLI or update Quillmarsh before starting work. No model request was made."));
}

}  // namespace client::backend
