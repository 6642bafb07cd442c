/*
 * Turns a writer's own JSON text back into a value tree with no nesting limit; a failed parse
 * becomes an empty optional.
 */
#include "plugins/contracts.h"

namespace quillmarsh_plugins::contracts::detail {

std::optional<common::json::Value> parse_written(const std::string& text) {
  common::json::ParseOptions options;
  options.max_depth = common::json::kUnlimitedDepth;
  options.keep_source = false;
  auto parsed = common::json::parse(text, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace quillmarsh_plugins::contracts::detail
