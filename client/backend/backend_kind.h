#pragma once

#include <expected>
#include <string>
#include <string_view>

// Which agent backend a session runs: the exec agent (the default) or an outside command-line
// agent. It stands apart from the backend itself so that the configuration can hold it without
// pulling in the backends.
namespace client::backend {

class BackendKind {
 public:
  enum Value : unsigned char { Codex, Cli };

  constexpr BackendKind(Value value = Codex) : value_(value) {}
  constexpr operator Value() const { return value_; }

  /// "codex" or "cli", compared exactly; anything else is the unknown-backend sentence with the
  /// given text in it.
  static std::expected<BackendKind, std::string> parse(std::string_view text);

  /// "codex" or "cli".
  std::string_view text() const;

 private:
  Value value_;
};

}  // namespace client::backend
