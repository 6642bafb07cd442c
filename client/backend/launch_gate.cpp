#include "client/backend/launch_gate.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "client/backend/http_provider.h"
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
constexpr std::string_view kNoAdapterSentence =
    "This provider has no verified tool-free drafting adapter";

struct ProviderTexts {
  std::string_view display;
  std::string_view range;
  std::string_view pinned;
};

const ProviderTexts* texts_of(std::string_view provider) {
  static const ProviderTexts kCodex{"Codex CLI", "0.158.0 or a later 0.x release", "codex-cli 0.162.1"};
  static const ProviderTexts kClaude{"Claude Code", "2.1.x", "2.1.309 (Claude Code)"};
  if (provider == "codex") return &kCodex;
  if (provider == "claude") return &kClaude;
  return nullptr;
}

// Three dot-separated parts of ASCII digits, none empty and none with a leading zero.
std::optional<std::vector<std::string_view>> version_parts(std::string_view version) {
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

}  // namespace

std::expected<void, std::string> require_launch_authority(const Config& config) {
  const auto profile = config.as_profile();
  const auto permissions = profile.permissions.value_or(common::permissions::Permissions{});
  bool enabled_connection = false;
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
