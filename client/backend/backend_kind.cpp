/*
 * Converts between the two backend words and their kind; matching is exact, so "CLI" is an error,
 * while text() gives words that parse accepts.
 */
#include "client/backend/backend_kind.h"

namespace client::backend {

std::expected<BackendKind, std::string> BackendKind::parse(std::string_view text) {
  if (text == "codex") return BackendKind(Codex);
  if (text == "cli") return BackendKind(Cli);
  return std::unexpected("Unknown backend '" + std::string(text) + "' (expected \"codex\" or \"cli\")");
}

std::string_view BackendKind::text() const { return value_ == Cli ? "cli" : "codex"; }

}  // namespace client::backend
