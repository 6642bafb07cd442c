/*
 * Checks the error names, the JSON reader and the environment switches against literal
 * expectations. The PluginError tests need no setup, while the switch test uses a fixture that
 * saves, clears and later restores the process environment. The expected names and error texts are
 * written out here and not taken from the library, so a change to the name table fails these tests
 * until both sides agree.
 */
#include "plugins/metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace plugins = quillmarsh_plugins;
namespace json = common::json;

namespace {

const char* const kFramework = "QUILLMARSH_PLUGINS_FRAMEWORK_ENABLED";
const char* const kPrivate = "QUILLMARSH_PLUGINS_PRIVATE_CREATION_ENABLED";
const char* const kRest = "QUILLMARSH_PLUGINS_REST_ENABLED";

// Restores the three variables when a test ends.
class FlagEnvironment : public ::testing::Test {
 protected:
  // Starts each test with the three variables unset, whatever the calling shell had set. The old
  // value is copied into a string before unsetenv, since the pointer from getenv may not outlive a
  // change to the environment.
  void SetUp() override {
    for (const char* name : {kFramework, kPrivate, kRest}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  // An unset variable and an empty one are different states here, so a variable that was absent
  // before is removed again and not set to "".
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

// Ties together enum value, position in all_errors, both names and the display text for each
// category. Adding a category means adding a row here in the same position.
TEST(PluginError, NamesInDeclarationOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"InvalidManifest", "invalid_manifest"}, {"UnsupportedVersion", "unsupported_version"},
      {"Disabled", "disabled"}, {"NotFound", "not_found"}, {"Conflict", "conflict"},
      {"Unauthorized", "unauthorized"}, {"ApprovalRequired", "approval_required"},
      {"InvalidInput", "invalid_input"}, {"InvalidOutput", "invalid_output"},
      {"DestinationDenied", "destination_denied"}, {"CredentialsUnavailable", "credentials_unavailable"},
      {"AuthenticationFailed", "authentication_failed"}, {"RateLimited", "rate_limited"},
      {"Busy", "busy"}, {"Timeout", "timeout"}, {"Cancelled", "cancelled"},
      {"Unavailable", "unavailable"}, {"Oversized", "oversized"}, {"Storage", "storage"},
      {"Protocol", "protocol"}, {"ReviewRequired", "review_required"},
  };
  // An assert and not an expectation: the loop below indexes all_errors by the size of the
  // expected list, so differing sizes must end the test first.
  ASSERT_EQ(plugins::all_errors.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const plugins::Error e = plugins::all_errors[i];
    EXPECT_EQ(static_cast<std::size_t>(e), i);
    EXPECT_EQ(plugins::name(e), expected[i].first);
    EXPECT_EQ(plugins::json_name(e), expected[i].second);
    EXPECT_EQ(plugins::display(e), "Plugin operation failed: " + expected[i].first);
    // Both accepted forms read back to the same category.
    EXPECT_EQ(plugins::read_error(json::Value(expected[i].second)), e);
    // Builds the object form, for example {"busy": null}; a default-constructed Value serves as
    // the null.
    json::Value unit = json::Value::object();
    unit.add(expected[i].second, json::Value());
    EXPECT_EQ(plugins::read_error(unit), e);
  }
  EXPECT_EQ(plugins::display(plugins::Error::RateLimited), "Plugin operation failed: RateLimited");
}

// Covers the reader's failure paths with their full texts: wrong case, stray space, empty string,
// wrong JSON type, a non-null payload, and objects with no member or two.
TEST(PluginError, ReaderRefusesOtherSpellingsAndShapes) {
  const std::string names =
      "one of `invalid_manifest`, `unsupported_version`, `disabled`, `not_found`, `conflict`, "
      "`unauthorized`, `approval_required`, `invalid_input`, `invalid_output`, "
      "`destination_denied`, `credentials_unavailable`, `authentication_failed`, `rate_limited`, "
      "`busy`, `timeout`, `cancelled`, `unavailable`, `oversized`, `storage`, `protocol`, "
      "`review_required`";
  struct Case {
    std::string json, error;
  };
  const std::vector<Case> cases = {
      {R"("ReviewRequired")", "unknown variant `ReviewRequired`, expected " + names},
      {R"("reviewRequired")", "unknown variant `reviewRequired`, expected " + names},
      {R"("REVIEW_REQUIRED")", "unknown variant `REVIEW_REQUIRED`, expected " + names},
      {R"(" busy")", "unknown variant ` busy`, expected " + names},
      {R"("")", "unknown variant ``, expected " + names},
      {R"({"Busy": null})", "unknown variant `Busy`, expected " + names},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["busy"])", "invalid type: sequence, expected string or map"},
      {R"({"busy": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"busy": {}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"busy": null, "timeout": null})", "invalid value: map, expected map with a single key"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.json);
    // A case whose JSON does not parse would say nothing about read_error, so it ends the test and
    // does not count as a refusal.
    ASSERT_TRUE(v) << c.json;
    auto e = plugins::read_error(*v);
    ASSERT_FALSE(e.has_value()) << c.json;
    EXPECT_EQ(e.error(), c.error) << c.json;
  }
}

// Sets one variable at a time to each value and checks all four switches, so a switch that read
// the wrong variable would show up.
TEST_F(FlagEnvironment, UnsetMeansOnAndOnlyOneSetsOn) {
  EXPECT_EQ(plugins::metadata::flags(), (plugins::PluginFlags{true, true, true, false}));
  struct Case {
    const char* value;
    bool on;
  };
  // Besides ordinary words, the list holds near misses around "1" and bytes that are not valid
  // UTF-8; these must read as off and not as an error.
  const std::vector<Case> cases = {
      {"1", true}, {"", false}, {"0", false}, {"true", false}, {"yes", false}, {"01", false},
      {" 1", false}, {"1 ", false}, {"\xFF", false}, {"1\xFF", false},
  };
  for (const char* variable : {kFramework, kPrivate, kRest}) {
    for (const Case& c : cases) {
      setenv(variable, c.value, 1);
      const plugins::PluginFlags f = plugins::metadata::flags();
      // Only the variable set changes; the others stay unset, so on.
      EXPECT_EQ(f.framework_enabled, variable == kFramework ? c.on : true) << variable << "=" << c.value;
      // This compares pointers, not text. It works because the loop copies the very pointers held
      // in the three constants.
      EXPECT_EQ(f.private_creation_enabled, variable == kPrivate ? c.on : true) << variable << "=" << c.value;
      EXPECT_EQ(f.rest_enabled, variable == kRest ? c.on : true) << variable << "=" << c.value;
      EXPECT_FALSE(f.remote_mcp_enabled);
    }
    // Back to unset before the next variable's turn, or the last "off" value would break the
    // expectation that the other switches are on.
    unsetenv(variable);
  }
  // Read anew on every call: a change shows at once.
  setenv(kRest, "0", 1);
  // Two changes within one test, off and then on, would expose a value remembered from an earlier
  // call.
  EXPECT_FALSE(plugins::metadata::flags().rest_enabled);
  setenv(kRest, "1", 1);
  EXPECT_TRUE(plugins::metadata::flags().rest_enabled);
}
