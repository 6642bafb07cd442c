/*
 * Checks how environment values are accepted, refused and worded. Each test sets real process
 * variables through Given, which removes them again when its scope ends, so one case does not leak
 * into the next. The first two tests use a variable of their own; the last one runs the server's
 * real settings through first_refusal.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace server::settings {
namespace {

constexpr std::string_view kName = "QM_SETTING_UNDER_TEST";

// Sets (or, with nothing, unsets) the variable under test for the life of the object.
class Given {
 public:
  explicit Given(std::optional<std::string> value, std::string_view name = kName) : name_(name) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would unset the variable when it is destroyed, while the first object still relies on
  // it.
  Given(const Given&) = delete;
  Given& operator=(const Given&) = delete;
  // The variable ends up unset, whatever it held before the object was made.
  ~Given() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

// Spells out the whole expected sentence, so a change of wording in positive_whole must be made
// here too.
std::string refusal(std::string_view shown, std::string_view accepted) {
  return std::string(kName) + " is '" + std::string(shown) + "', but it takes " + std::string(accepted) +
         " (unset or empty for the default).";
}

TEST(Settings, WholeNumbersInRangeAreTakenAndEverythingElseIsNamed) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t min, max;
    // Empty together with an empty `refused` means the default applies, as for the unset and ""
    // cases.
    std::optional<std::uint64_t> taken;  // when accepted
    std::string refused;                 // the value as the refusal shows it, when refused
  };
  // Every refused case is compared with this text, so each must keep the range 2 to 100.
  constexpr std::string_view kRange = "a whole number from 2 to 100";
  const Case cases[] = {
      {std::nullopt, 2, 100, std::nullopt, ""},
      {"", 2, 100, std::nullopt, ""},
      {"2", 2, 100, 2, ""},
      {"100", 2, 100, 100, ""},
      {"0042", 2, 100, 42, ""},
      {"1", 2, 100, std::nullopt, "1"},
      {"101", 2, 100, std::nullopt, "101"},
      {"0", 2, 100, std::nullopt, "0"},
      {"-1", 2, 100, std::nullopt, "-1"},
      {"+5", 2, 100, std::nullopt, "+5"},
      {" 5", 2, 100, std::nullopt, " 5"},
      {"5 ", 2, 100, std::nullopt, "5 "},
      {"1e9", 2, 100, std::nullopt, "1e9"},
      {"0x10", 2, 100, std::nullopt, "0x10"},
      {"2.5", 2, 100, std::nullopt, "2.5"},
      {"abc", 2, 100, std::nullopt, "abc"},
      {"99999999999999999999999", 2, 100, std::nullopt, "99999999999999999999999"},
      {"5\nX=1", 2, 100, std::nullopt, "5\\x0aX=1"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the next case starts with the variable unset.
    Given given(c.value);
    const auto read = positive_whole(kName, c.min, c.max);
    const std::string label = c.value ? "'" + *c.value + "'" : "unset";
    if (c.refused.empty()) {
      ASSERT_TRUE(read) << label << ": " << read.error();
      EXPECT_EQ(*read, c.taken) << label;
    } else {
      ASSERT_FALSE(read) << label;
      EXPECT_EQ(read.error(), refusal(c.refused, kRange)) << label;
    }
  }
}

TEST(Settings, AnOpenRangeNamesItsFloorAndALongValueIsCut) {
  // 101 bytes, refused for the final "x". The sentence shows the first 64 sevens and then dots, so
  // the "x" itself is not seen.
  Given given(std::string(100, '7') + "x");
  const auto read = positive_whole(kName, 20, UINT64_MAX);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), refusal(std::string(64, '7') + "...", "a whole number of at least 20"));
  // Overwrites the same variable while the first object is still alive; both unset it at the end.
  // The value is 2^64 - 1, the largest that fits, and must not count as overflow.
  Given top("18446744073709551615");
  const auto largest = positive_whole(kName, 20, UINT64_MAX);
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(*largest, std::optional<std::uint64_t>(UINT64_MAX));
}

TEST(Settings, StartUpNamesTheFirstSettingThatIsRefused) {
  // Clears the three real settings first, so values from the surrounding environment cannot change
  // the result, and cleans up after the direct setenv calls below.
  Given queue(std::nullopt, kMaxQueuedBytes.name);
  Given registration(std::nullopt, kRegistrationTimeoutSeconds.name);
  Given stall(std::nullopt, kStallTimeoutSeconds.name);
  EXPECT_EQ(first_refusal(), std::nullopt);

  ::setenv(std::string(kStallTimeoutSeconds.name).c_str(), "0", 1);
  ::setenv(std::string(kRegistrationTimeoutSeconds.name).c_str(), "30", 1);
  // The queue size is unset and 30 seconds is in range, so the check reaches the third setting.
  EXPECT_EQ(first_refusal(),
            "TARNWELL_STALL_TIMEOUT_SECONDS is '0', but it takes a whole number from 1 to 3600 (unset or empty for "
            "the default).");
  ::setenv(std::string(kMaxQueuedBytes.name).c_str(), "1000", 1);
  // The stall timeout is still "0", but the queue size comes first in kNumericSettings and is the
  // one named. Its floor is 20 << 20, or 20971520.
  EXPECT_EQ(first_refusal(),
            "TARNWELL_MAX_QUEUED_BYTES is '1000', but it takes a whole number of at least 20971520 (unset or empty "
            "for the default).");
  ::setenv(std::string(kMaxQueuedBytes.name).c_str(), "20971520", 1);
  ::setenv(std::string(kStallTimeoutSeconds.name).c_str(), "", 1);
  // The floor itself is accepted, and an empty stall timeout counts as unset.
  EXPECT_EQ(first_refusal(), std::nullopt);
}

}  // namespace
}  // namespace server::settings
