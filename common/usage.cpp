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
std::string dollars(double amount) { return fmt::format("{:.2f}", amount); }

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

namespace {

constexpr std::string_view kOutcomeExpectation = "internally tagged enum SpendOutcome";

struct Kept {
  std::string_view key;
  const json::Value* value;
};

std::expected<double, std::string> amount(const json::Value& v) {
  if (!v.is_number()) return std::unexpected("invalid type: " + json::describe(v) + ", expected f64");
  return v.as_double();
}

std::expected<std::string, std::string> reason_text(const json::Value& v) {
  if (!v.is_string()) return std::unexpected("invalid type: " + json::describe(v) + ", expected a string");
  return v.as_string();
}

std::expected<int, std::string> case_of(const json::Value& kind) {
  if (!kind.is_string()) {
    return std::unexpected("invalid type: " + json::describe(kind) + ", expected variant identifier");
  }
  const auto& word = kind.as_string();
  if (word == "allowed") return 0;
  if (word == "limit_reached") return 1;
  if (word == "unavailable") return 2;
  return std::unexpected("unknown variant `" + word + "`, expected one of `allowed`, `limit_reached`, `unavailable`");
}

std::expected<SpendOutcome, std::string> outcome_from_array(const json::Array& values) {
  if (values.empty()) return std::unexpected(std::string("invalid length 0, expected ") + std::string(kOutcomeExpectation));
  auto which = case_of(values[0]);
  if (!which) return std::unexpected(which.error());
  const std::size_t rest = values.size() - 1;
  switch (*which) {
    case 0:
      if (rest != 0) return std::unexpected(fmt::format("invalid length {}, expected unit variant SpendOutcome::Allowed", rest));
      return SpendOutcome{SpendOutcome::Allowed{}};
    case 1: {
      if (rest != 2) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct variant SpendOutcome::LimitReached with 2 elements", rest));
      }
      auto limit = amount(values[1]);
      if (!limit) return std::unexpected(limit.error());
      auto spent = amount(values[2]);
      if (!spent) return std::unexpected(spent.error());
      return SpendOutcome{SpendOutcome::LimitReached{*limit, *spent}};
    }
    default: {
      if (rest != 1) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct variant SpendOutcome::Unavailable with 1 element", rest));
      }
      auto reason = reason_text(values[1]);
      if (!reason) return std::unexpected(reason.error());
      return SpendOutcome{SpendOutcome::Unavailable{std::move(*reason)}};
    }
  }
}

}  // namespace

json::Value to_json(const TokenUsage& usage) {
  return json::Value(json::Object{{"input_tokens", usage.input_tokens}, {"output_tokens", usage.output_tokens}});
}

std::expected<TokenUsage, std::string> token_usage_from_json(const json::Value& value) {
  TokenUsage usage;
  auto ok = json::read_record(value, json::ReadContext(), {"struct TokenUsage", json::Unknown::Refuse, false},
                              {
                                  json::field("input_tokens", usage.input_tokens),
                                  json::field("output_tokens", usage.output_tokens),
                              });
  if (!ok) return std::unexpected(std::move(ok.error().message));
  return usage;
}

std::expected<std::optional<TokenUsage>, std::string> optional_token_usage_from_json(const json::Value& value) {
  if (value.is_null()) return std::optional<TokenUsage>{};
  auto read = token_usage_from_json(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<TokenUsage>{*read};
}

std::expected<SpendOutcome, std::string> spend_outcome_from_json(const json::Value& value) {
  if (value.is_array()) return outcome_from_array(value.as_array());
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + json::describe(value) + ", expected " + std::string(kOutcomeExpectation));
  }
  std::optional<int> which;
  std::vector<Kept> kept;
  for (const auto& [key, member] : value.as_object()) {
    if (key != "kind") {
      kept.push_back({key, &member});
      continue;
    }
    if (which) return std::unexpected(std::string("duplicate field `kind`"));
    auto found = case_of(member);
    if (!found) return std::unexpected(found.error());
    which = *found;
  }
  if (!which) return std::unexpected(std::string("missing field `kind`"));
  switch (*which) {
    case 0: return SpendOutcome{SpendOutcome::Allowed{}};
    case 1: {
      // The kept members in order, as a record reader meets them; missing keys after the last.
      std::optional<double> limit;
      std::optional<double> spent;
      for (const auto& k : kept) {
        std::optional<double>* slot = k.key == "limit_usd" ? &limit : k.key == "spent_usd" ? &spent : nullptr;
        if (!slot) continue;
        if (*slot) return std::unexpected("duplicate field `" + std::string(k.key) + "`");
        auto number = amount(*k.value);
        if (!number) return std::unexpected(number.error());
        *slot = *number;
      }
      if (!limit) return std::unexpected(std::string("missing field `limit_usd`"));
      if (!spent) return std::unexpected(std::string("missing field `spent_usd`"));
      return SpendOutcome{SpendOutcome::LimitReached{*limit, *spent}};
    }
    default: {
      std::optional<std::string> reason;
      for (const auto& k : kept) {
        if (k.key != "reason") continue;
        if (reason) return std::unexpected(std::string("duplicate field `reason`"));
        auto text = reason_text(*k.value);
        if (!text) return std::unexpected(text.error());
        reason = std::move(*text);
      }
      if (!reason) return std::unexpected(std::string("missing field `reason`"));
      return SpendOutcome{SpendOutcome::Unavailable{std::move(*reason)}};
    }
  }
}

std::expected<std::optional<SpendAnswer>, std::string> spend_answer_from_json(const json::Value& value) {
  if (value.is_null()) return std::optional<SpendAnswer>{};
  SpendAnswer answer;
  if (value.is_array()) {
    const auto& values = value.as_array();
    if (values.size() != 2) {
      return std::unexpected(fmt::format("invalid length {}, expected struct SpendAnswer with 2 elements", values.size()));
    }
    auto id = reason_text(values[0]);
    if (!id) return std::unexpected(id.error());
    auto outcome = spend_outcome_from_json(values[1]);
    if (!outcome) return std::unexpected(outcome.error());
    return std::optional<SpendAnswer>{SpendAnswer{std::move(*id), std::move(*outcome)}};
  }
  if (!value.is_object()) return std::unexpected("invalid type: " + json::describe(value) + ", expected struct SpendAnswer");
  bool have_id = false;
  bool have_outcome = false;
  for (const auto& [key, member] : value.as_object()) {
    if (key == "request_id") {
      if (have_id) return std::unexpected(std::string("duplicate field `request_id`"));
      auto id = reason_text(member);
      if (!id) return std::unexpected(id.error());
      answer.request_id = std::move(*id);
      have_id = true;
    } else if (key == "outcome") {
      if (have_outcome) return std::unexpected(std::string("duplicate field `outcome`"));
      auto outcome = spend_outcome_from_json(member);
      if (!outcome) return std::unexpected(outcome.error());
      answer.outcome = std::move(*outcome);
      have_outcome = true;
    }
  }
  if (!have_id) return std::unexpected(std::string("missing field `request_id`"));
  if (!have_outcome) return std::unexpected(std::string("missing field `outcome`"));
  return std::optional<SpendAnswer>{std::move(answer)};
}

}  // namespace common::usage
