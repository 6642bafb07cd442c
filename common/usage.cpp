#include "common/usage.h"

#include <cmath>

#include <fmt/format.h>

namespace common::usage {

namespace {

constexpr double kMaxMonthlyLimit = 1'000'000.0;

// The maximum is written in the shortest decimal form of the float, "1000000".
const std::string& limit_sentence() {
  static const std::string sentence =
      fmt::format("A monthly limit is an amount in US dollars above 0 and at most {}.", kMaxMonthlyLimit);
  return sentence;
}

// Fixed notation with two decimals. printf rounds the exact binary value, so a decimal tie that
// the double holds exactly (0.125) goes to the even digit and the rest to the nearer hundredth.
std::string dollars(double amount) { return fmt::format("{:.2f}", amount); }

}  // namespace

std::expected<void, std::string> validate_monthly_limit(double amount) {
  if (std::isfinite(amount) && amount > 0 && amount <= kMaxMonthlyLimit) return {};
  return std::unexpected(limit_sentence());
}

std::optional<std::string> SpendOutcome::refusal() const {
  if (const auto* reached = std::get_if<LimitReached>(&value)) {
    return "Monthly limit reached: this agent's estimated cost this month is $" + dollars(reached->spent_usd) +
           " of its $" + dollars(reached->limit_usd) +
           " limit, so it did not ask its provider. Raise the limit in the agent's settings and start it again, or "
           "wait for next month.";
  }
  if (const auto* unavailable = std::get_if<Unavailable>(&value)) {
    return "This agent has a monthly limit, but this month's usage could not be checked (" + unavailable->reason +
           "), so it did not ask its provider.";
  }
  return std::nullopt;
}

}  // namespace common::usage
