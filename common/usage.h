#pragma once

// Token counts of provider replies, the monthly spending limit of an HTTP model provider agent,
// and the spending verdicts that the desktop application sends back before each provider turn.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/json_record.h"

namespace common::usage {

/// The tokens of one provider reply.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

/// The compact object {"input_tokens":N,"output_tokens":M}.
json::Value to_json(const TokenUsage& usage);

/// Reads a usage object: both keys required, no other key, unsigned 64-bit integers only.
std::expected<TokenUsage, std::string> token_usage_from_json(const json::Value& value);

/// Reads an optional usage: JSON null gives none, anything else is read as a usage object.
std::expected<std::optional<TokenUsage>, std::string> optional_token_usage_from_json(const json::Value& value);

/// Checks a monthly limit in US dollars: finite, above 0 and at most 1,000,000.
std::expected<void, std::string> validate_monthly_limit(double amount);

/// The host's spending verdict for one turn.
struct SpendOutcome {
  /// The turn may spend.
  struct Allowed {
    bool operator==(const Allowed&) const = default;
  };
  /// This month's estimated cost has reached the limit.
  struct LimitReached {
    double limit_usd = 0;
    double spent_usd = 0;
    bool operator==(const LimitReached&) const = default;
  };
  /// The host could not check this month's usage.
  struct Unavailable {
    std::string reason;
    bool operator==(const Unavailable&) const = default;
  };

  std::variant<Allowed, LimitReached, Unavailable> value;

  bool operator==(const SpendOutcome&) const = default;

  /// The sentence the worker reports instead of asking its provider; none when allowed.
  std::optional<std::string> refusal() const;
};

/// One spending answer of the host, paired with its request by id.
struct SpendAnswer {
  std::string request_id;
  SpendOutcome outcome;

  bool operator==(const SpendAnswer&) const = default;
};

/// Reads the value of a host input line's "spend" field: null means the line carries no spending
/// answer. Errors name the key or value at fault and carry no position; the input line's reader
/// places them.
std::expected<std::optional<SpendAnswer>, std::string> spend_answer_from_json(const json::Value& value);

/// Reads one spending outcome (an object tagged by "kind", or its array form).
std::expected<SpendOutcome, std::string> spend_outcome_from_json(const json::Value& value);

/// The spending answer reader for readers of a larger text (the host input line): faults met in
/// the text carry the place where reading stopped; faults in the members kept beside the "kind"
/// tag carry none, and the enclosing reader places them.
std::expected<SpendAnswer, json::ParseError> read_spend_answer(const json::Value& value,
                                                               const json::ReadContext& context);

}  // namespace common::usage

namespace common::json {

template <>
struct RecordFields<usage::TokenUsage> {
  using R = usage::TokenUsage;
  static constexpr std::string_view expecting = "struct TokenUsage";
  static constexpr bool accept_array = false;
  static constexpr FieldSpec fields[] = {field<&R::input_tokens>("input_tokens"),
                                         field<&R::output_tokens>("output_tokens")};
};

}  // namespace common::json
