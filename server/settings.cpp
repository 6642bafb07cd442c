/*
 * Reads whole numbers from environment variables and words the refusal when one is not accepted.
 * positive_whole does the work, read applies it to a WholeSetting, and first_refusal runs a list
 * of them in order and stops at the first error.
 */
#include "server/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace server::settings {

namespace {

// The value as the refusal quotes it: control bytes are written as \xNN so that the sentence
// stays on one line, and a long value is cut.
std::string quoted(std::string_view value) {
  // Counts input bytes before escaping, so 64 control bytes still come out as 256 characters.
  constexpr std::size_t kShown = 64;
  std::string out;
  for (const char c : value.substr(0, kShown)) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and be taken for a control
    // byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  if (value.size() > kShown) out += "...";
  return out;
}

std::string accepted(std::uint64_t min, std::uint64_t max) {
  if (max == UINT64_MAX) return fmt::format("a whole number of at least {}", min);
  return fmt::format("a whole number from {} to {}", min, max);
}

}  // namespace

std::expected<std::optional<std::uint64_t>, std::string> positive_whole(std::string_view name, std::uint64_t min,
                                                                        std::uint64_t max) {
  const char* given = std::getenv(std::string(name).c_str());
  // This is a success holding no number, which callers must tell apart from an error.
  if (given == nullptr || *given == '\0') return std::nullopt;
  const std::string_view text(given);
  // Digits only: no sign, no spaces, no exponent, no unit.
  std::uint64_t value = 0;
  bool whole = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (whole) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits passes the digit test but fails here with an error code.
    whole = error == std::errc() && end == text.data() + text.size();
  }
  if (!whole || value < min || value > max) {
    return std::unexpected(fmt::format("{} is '{}', but it takes {} (unset or empty for the default).", name,
                                       quoted(text), accepted(min, max)));
  }
  return value;
}

std::expected<std::optional<std::uint64_t>, std::string> read(const WholeSetting& setting) {
  return positive_whole(setting.name, setting.min, setting.max);
}

std::optional<std::string> first_refusal(std::span<const WholeSetting> settings) {
  for (const auto& setting : settings) {
    // Tests for an error, not for a missing number, so an unset setting passes.
    if (auto value = read(setting); !value) return value.error();
  }
  return std::nullopt;
}

}  // namespace server::settings
