/*
 * Checks how token usage, spending outcomes and spending answers are read from JSON, how usage is
 * written back, which monthly limits are accepted, and how a refusal is worded. The reader tests
 * turn literal text into a JSON value with parse() and hand it to the function under test, then
 * compare the record or the error message. Error texts and refusal sentences are spelled out here,
 * so a change of wording in the code needs the same change in these tests.
 */
#include "common/usage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace common::usage;
namespace json = common::json;

// Faults in the literal itself fail the test here, and a default value is returned so that the
// caller can go on. Duplicate keys get through this step; it is the record readers that report
// them.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(TokenUsage, WritesCompactlyAndReadsBack) {
  const TokenUsage usage{12, 3};
  const std::string text = json::write_compact(to_json(usage));
  EXPECT_EQ(text, R"({"input_tokens":12,"output_tokens":3})");
  EXPECT_EQ(token_usage_from_json(parse(text)).value(), usage);
  // Two layers: the read succeeds, and the optional inside it is empty.
  EXPECT_EQ(optional_token_usage_from_json(parse("null")).value(), std::optional<TokenUsage>{});
  EXPECT_EQ(optional_token_usage_from_json(parse(text)).value(), std::optional<TokenUsage>{usage});
}

TEST(TokenUsage, ReaderFaults) {
  // Of the numbers, -1 is an integer outside the range, while 18446744073709551616 is 2^64, one
  // above the largest unsigned 64-bit value, and is reported as floating point.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"input_tokens":12})", "missing field `output_tokens`"},
      {R"({"output_tokens":3})", "missing field `input_tokens`"},
      {R"({"input_tokens":1,"output_tokens":2,"cached":0})",
       "unknown field `cached`, expected `input_tokens` or `output_tokens`"},
      {R"({"input_tokens":1,"input_tokens":1,"output_tokens":2})", "duplicate field `input_tokens`"},
      {R"({"input_tokens":-1,"output_tokens":2})", "invalid value: integer `-1`, expected u64"},
      {R"({"input_tokens":1.5,"output_tokens":2})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"input_tokens":18446744073709551616,"output_tokens":2})", "invalid type: floating point"},
      {R"("12")", "invalid type: string \"12\", expected struct TokenUsage"},
  };
  for (const auto& c : cases) {
    auto read = token_usage_from_json(parse(c.text));
    ASSERT_FALSE(read) << c.text;
    // Only the start is compared because the table leaves out how the message for 2^64 goes on.
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.text << " -> " << read.error();
  }
  // The largest value that fits, with the keys in reverse order, which the reader accepts.
  EXPECT_TRUE(token_usage_from_json(parse(R"({"output_tokens":18446744073709551615,"input_tokens":0})")));
}

TEST(MonthlyLimit, AcceptsAmountsAboveZeroUpToAMillion) {
  // The maximum is a double but appears without decimals or an exponent.
  const std::string sentence = "A monthly limit is an amount in US dollars above 0 and at most 1000000.";
  // The upper bound itself is allowed.
  for (double ok : {0.01, 1.0, 25.0, 1000000.0}) EXPECT_TRUE(validate_monthly_limit(ok)) << ok;
  // Negative zero equals zero and so is not above it. NaN and the infinities are not finite, and
  // 1000000.01 is one cent too much. All of them get the same sentence.
  for (double bad : {0.0, -0.0, -5.0, 1000000.01, std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto result = validate_monthly_limit(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), sentence);
  }
}

TEST(SpendRecords, OutcomesAndRefusals) {
  // The fallback SpendOutcome{} is an allowed one, since a variant starts with its first
  // alternative. A failed read is therefore reported here and not left to the caller's comparison.
  auto outcome = [](std::string_view text) {
    auto read = spend_outcome_from_json(parse(text));
    EXPECT_TRUE(read) << text << " -> " << (read ? "" : read.error());
    return read ? *read : SpendOutcome{};
  };
  // The limit may be written as the integer 20 and is still printed with two decimals.
  EXPECT_EQ(outcome(R"({"kind":"limit_reached","limit_usd":20,"spent_usd":21.5})").refusal(),
            "Monthly limit reached: this agent's estimated cost this month is $21.50 of its $20.00 limit, so it did "
            "not ask its provider. Raise the limit in the agent's settings and start it again, or wait for next month.");
  // The kind may come after the other members, which are kept until it is known.
  EXPECT_EQ(outcome(R"({"spent_usd":1.005,"limit_usd":5,"kind":"limit_reached"})"),
            (SpendOutcome{SpendOutcome::LimitReached{5, 1.005}}));
  // An allowed outcome does not look at its other members, so even a limit of the wrong type
  // passes.
  EXPECT_EQ(outcome(R"({"kind":"allowed","limit_usd":"ignored","extra":[1]})").refusal(), std::nullopt);
  EXPECT_EQ(outcome(R"({"kind":"unavailable","reason":""})").refusal(),
            "This agent has a monthly limit, but this month's usage could not be checked (), so it did not ask its "
            "provider.");
  // The reason is inserted as it came, braces and blanks included.
  EXPECT_EQ(outcome(R"({"kind":"unavailable","reason":" {0} offline "})").refusal(),
            "This agent has a monthly limit, but this month's usage could not be checked ( {0} offline ), so it did "
            "not ask its provider.");
  // In the array form the kind comes first and the rest follow in field order: limit 10, then
  // spent 2.25. The sentence names them the other way round.
  EXPECT_EQ(outcome(R"(["limit_reached", 10, 2.25])"), (SpendOutcome{SpendOutcome::LimitReached{10, 2.25}}));
  EXPECT_EQ(outcome(R"(["unavailable", "offline"])"), (SpendOutcome{SpendOutcome::Unavailable{"offline"}}));
  EXPECT_EQ(outcome(R"(["allowed"])"), SpendOutcome{});
  // Two decimals, the cost first; a tie held exactly by the float goes to the even digit.
  const SpendOutcome tie{SpendOutcome::LimitReached{0.125, 1234567.375}};
  // Both amounts are exact ties in binary: 0.125 goes down to 0.12 and 1234567.375 up to .38,
  // because 2 and 8 are the even digits.
  EXPECT_NE(tie.refusal()->find("is $1234567.38 of its $0.12 limit,"), std::string::npos) << *tie.refusal();
  // A minus sign only for a negative amount: a host's negative zero prints as zero.
  const SpendOutcome zeros{SpendOutcome::LimitReached{-0.0, -2.5}};
  // -0.0 compares equal to 0 and is replaced by plain zero before formatting, while -2.5 keeps its
  // sign.
  EXPECT_NE(zeros.refusal()->find("is $-2.50 of its $0.00 limit,"), std::string::npos) << *zeros.refusal();
}

TEST(SpendRecords, ReaderFaults) {
  // In the array form the lengths count only what follows the kind, so ["unavailable", "down", 3]
  // is reported as length 2. When several fields are missing, the first in field order is named:
  // limit_usd before spent_usd. Kinds must match in case, which is why "Allowed" is unknown.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"kind":"limit_reached","limit_usd":20})", "missing field `spent_usd`"},
      {R"({"kind":"limit_reached"})", "missing field `limit_usd`"},
      {R"({"kind":"limit_reached","limit_usd":"20","spent_usd":1})", "invalid type: string \"20\", expected f64"},
      {R"({"kind":"limit_reached","limit_usd":1,"limit_usd":2,"spent_usd":1})", "duplicate field `limit_usd`"},
      {R"({"kind":"Allowed"})", "unknown variant `Allowed`, expected one of `allowed`, `limit_reached`, `unavailable`"},
      {R"({"kind":"allowed","kind":"allowed"})", "duplicate field `kind`"},
      {R"({"limit_usd":1})", "missing field `kind`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"unavailable","reason":5})", "invalid type: integer `5`, expected a string"},
      {R"("allowed")", "invalid type: string \"allowed\", expected internally tagged enum SpendOutcome"},
      {R"(["allowed", 1])", "invalid length 1, expected unit variant SpendOutcome::Allowed"},
      {R"(["limit_reached", 1])", "invalid length 1, expected struct variant SpendOutcome::LimitReached with 2 elements"},
      {R"(["unavailable", "down", 3])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"unavailable","reason":"a","reason":"b"})", "duplicate field `reason`"},
  };
  for (const auto& c : cases) {
    auto read = spend_outcome_from_json(parse(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(SpendRecords, Answers) {
  // The unknown key "note" is skipped, unlike in a usage object, where an extra key is an error.
  auto read = spend_answer_from_json(parse(R"({"outcome":{"kind":"allowed"},"note":1,"request_id":"r1"})"));
  ASSERT_TRUE(read) << read.error();
  // The first check covers the read, this one the optional inside it, which is empty only for JSON
  // null.
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->request_id, "r1");
  auto none = spend_answer_from_json(parse("null"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // request_id comes first in field order, so an empty object is faulted for it and not for the
  // outcome.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"request_id":"r1"})", "missing field `outcome`"},
      {R"({})", "missing field `request_id`"},
      {R"({"outcome":{"kind":"allowed"}})", "missing field `request_id`"},
      {R"({"request_id":"a","request_id":"b","outcome":{"kind":"allowed"}})", "duplicate field `request_id`"},
      {R"(["r1"])", "invalid length 1, expected struct SpendAnswer with 2 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct SpendAnswer"},
  };
  for (const auto& c : cases) {
    auto bad = spend_answer_from_json(parse(c.text));
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error(), c.error) << c.text;
  }
  // Both levels may use the array form at once: the answer as id and outcome, the outcome as kind
  // and reason.
  auto array = spend_answer_from_json(parse(R"(["r2", ["unavailable", "down"]])"));
  ASSERT_TRUE(array && *array);
  EXPECT_EQ((*array)->outcome.refusal(),
            "This agent has a monthly limit, but this month's usage could not be checked (down), so it did not ask "
            "its provider.");
}

}  // namespace
