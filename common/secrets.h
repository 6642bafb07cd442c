#pragma once

// Text that held a secret (an API key, a sign-in token, a header) is overwritten, not merely
// released, when it is dropped.

#include <string>
#include <utility>

namespace common::json {
class Value;
}

namespace common::secrets {

/// Overwrites every byte of `text`'s storage (its whole capacity, so a small text's inline buffer
/// too) with zeros and leaves it empty.
void wipe(std::string& text);

/// Overwrites every string of a parsed tree (member names included) in its whole storage and
/// leaves it empty, for trees read from text that held a secret.
void wipe(common::json::Value& value);

/// A text that is wiped when it is dropped or replaced. Movable, not copyable; the moved-from
/// object keeps no copy of the bytes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { secrets::wipe(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string& text() { return text_; }
  const std::string& text() const { return text_; }
  /// Overwrites every byte the text owns and leaves it empty.
  void wipe() { secrets::wipe(text_); }

 private:
  std::string text_;
};

}  // namespace common::secrets
