#include "common/usage.h"

#include <cmath>

#include <fmt/format.h>

#include "common/json_record.h"

namespace common::usage {

namespace {

// The sentences of the limit check and of the spending refusals. "{}" is the maximum, the cost so
// far and the limit in dollars, or the host's reason.
constexpr std::string_view kBadLimit = "A monthly limit is an amount in US dollars above 0 and at most {}.";
constexpr std::string_view kLimitReached =
    "Monthly limit reached: this agent's estimated cost this month is ${} of its ${} limit, so it did not ask its "
    "provider. Raise the limit in the agent's settings and start it again, or wait for next month.";
constexpr std::string_view kUsageUnavailable =
    "This agent has a monthly limit, but this month's usage could not be checked ({}), so it did not ask its "
    "provider.";

constexpr double kMaxMonthlyLimit = 1'000'000.0;

// The maximum is written in the shortest decimal form of the float, "1000000".
const std::string& limit_sentence() {
  static const std::string sentence = fmt::format(fmt::runtime(kBadLimit), kMaxMonthlyLimit);
  return sentence;
}

// Fixed notation with two decimals. fmt rounds the exact binary value, so a decimal tie that the
// double holds exactly (0.125) goes to the even digit and the rest to the nearer hundredth.
// Zero of either sign is no negative amount and prints without a minus sign.
std::string dollars(double amount) { return fmt::format("{:.2f}", amount == 0 ? 0.0 : amount); }

}  // namespace

std::expected<void, std::string> validate_monthly_limit(double amount) {
  if (std::isfinite(amount) && amount > 0 && amount <= kMaxMonthlyLimit) return {};
  return std::unexpected(limit_sentence());
}

std::optional<std::string> SpendOutcome::refusal() const {
  if (const auto* reached = std::get_if<LimitReached>(&value)) {
    return fmt::format(fmt::runtime(kLimitReached), dollars(reached->spent_usd), dollars(reached->limit_usd));
  }
  if (const auto* unavailable = std::get_if<Unavailable>(&value)) {
    return fmt::format(fmt::runtime(kUsageUnavailable), unavailable->reason);
  }
  return std::nullopt;
}

json::Value to_json(const TokenUsage& usage) { return json::to_value(usage); }

std::expected<TokenUsage, std::string> token_usage_from_json(const json::Value& value) {
  auto usage = json::read<TokenUsage>(value);
  if (!usage) return std::unexpected(std::move(usage.error().message));
  return *usage;
}

std::expected<std::optional<TokenUsage>, std::string> optional_token_usage_from_json(const json::Value& value) {
  if (value.is_null()) return std::optional<TokenUsage>{};
  auto read = token_usage_from_json(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<TokenUsage>{*read};
}

}  // namespace common::usage

namespace common::json {

template <>
struct RecordFields<usage::SpendOutcome::LimitReached> {
  using R = usage::SpendOutcome::LimitReached;
  static constexpr std::string_view expecting = "struct variant SpendOutcome::LimitReached";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&R::limit_usd>("limit_usd"), field<&R::spent_usd>("spent_usd")};
};
template <>
struct RecordFields<usage::SpendOutcome::Unavailable> {
  using R = usage::SpendOutcome::Unavailable;
  static constexpr std::string_view expecting = "struct variant SpendOutcome::Unavailable";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&R::reason>("reason")};
};

}  // namespace common::json

namespace common::usage {

namespace {

constexpr std::string_view kOutcomeKinds[] = {"allowed", "limit_reached", "unavailable"};

using Outcome = std::expected<SpendOutcome, json::ParseError>;

// The tag is found as the text is read; the case's members are read afterwards from what was kept
// beside it, so their faults carry no place of their own.
Outcome read_outcome(const json::Value& value, const json::ReadContext& context) {
  const json::TagSpec shape{"kind", kOutcomeKinds, "internally tagged enum SpendOutcome"};
  auto tagged = json::read_tag(value, context, shape);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const json::ReadContext kept = context.buffered();
  json::Value& members = tagged->fields;
  switch (tagged->index) {
    case 0:
      // Kept members of an allowed outcome are ignored; its array form holds the kind alone.
      if (tagged->positional && !members.as_array().empty()) {
        return std::unexpected(json::ReadContext::plain(
            json::says::invalid_length(members.size(), "unit variant SpendOutcome::Allowed")));
      }
      return SpendOutcome{SpendOutcome::Allowed{}};
    case 1: {
      SpendOutcome::LimitReached reached;
      if (auto ok = json::read_record(members, kept, reached); !ok) return std::unexpected(std::move(ok.error()));
      return SpendOutcome{reached};
    }
    default: {
      SpendOutcome::Unavailable unavailable;
      if (auto ok = json::read_record(members, kept, unavailable); !ok) return std::unexpected(std::move(ok.error()));
      return SpendOutcome{std::move(unavailable)};
    }
  }
}

}  // namespace

}  // namespace common::usage

namespace common::json {

template <>
struct RecordFields<usage::SpendAnswer> {
  using R = usage::SpendAnswer;
  static constexpr std::string_view expecting = "struct SpendAnswer";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&R::request_id>("request_id"),
                                         field<&R::outcome, Via<usage::read_outcome>>("outcome")};
};

}  // namespace common::json

namespace common::usage {

std::expected<SpendAnswer, json::ParseError> read_spend_answer(const json::Value& value,
                                                               const json::ReadContext& context) {
  return json::read<SpendAnswer>(value, context);
}

std::expected<SpendOutcome, std::string> spend_outcome_from_json(const json::Value& value) {
  auto read = read_outcome(value, json::ReadContext());
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<std::optional<SpendAnswer>, std::string> spend_answer_from_json(const json::Value& value) {
  if (value.is_null()) return std::optional<SpendAnswer>{};
  auto read = read_spend_answer(value, json::ReadContext());
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::optional<SpendAnswer>{std::move(*read)};
}

}  // namespace common::usage
