#include "client/backend/macos_auth.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace auth = client::backend::macos_auth;

namespace {

const std::string kUnreadable = "Claude CLI's saved sign-in could not be read. Run claude auth login again.";
const std::string kExpired =
    "Claude CLI's sign-in has expired or cannot be verified. Run claude auth login in Terminal, then try again. "
    "Quillmarsh does not change or refresh the CLI's stored login.";
const std::string kNoOauth = "Sign in to Claude CLI with claude auth login, then check providers again.";
constexpr std::uint64_t kNow = 1'800'000'000'000;

std::string record(const std::string& token, const std::string& expires) {
  return R"({"claudeAiOauth":{"accessToken":")" + token + R"(","expiresAt":)" + expires + "}}";
}

TEST(MacosAuthToken, AcceptsOnlyAWellFormedPrintableUnexpiredToken) {
  struct Case {
    const char* what;
    std::string record;
    std::uint64_t now;
    std::string want;  // the token, or the refusal
    bool accepted;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"valid for longer than the margin", record("tok", std::to_string(kNow + 30'001)), kNow, "tok", true},
      {"exactly at the margin", record("tok", std::to_string(kNow + 30'000)), kNow, kExpired, false},
      {"expired", record("tok", std::to_string(kNow - 1)), kNow, kExpired, false},
      {"the sum saturates near the end of the clock", record("tok", std::to_string(max)), max - 10, kExpired, false},
      {"no expiry", R"({"claudeAiOauth":{"accessToken":"tok"}})", kNow, kExpired, false},
      {"null expiry", R"({"claudeAiOauth":{"accessToken":"tok","expiresAt":null}})", kNow, kExpired, false},
      {"a tab", record("a\\tb", std::to_string(kNow + 60'000)), kNow, kExpired, false},
      {"a line feed", record("a\\nb", std::to_string(kNow + 60'000)), kNow, kExpired, false},
      {"U+0085", record("a\\u0085b", std::to_string(kNow + 60'000)), kNow, kExpired, false},
      {"DEL", record("a\\u007fb", std::to_string(kNow + 60'000)), kNow, kExpired, false},
      {"non-ASCII letters", record("j\u00f6t\u00e9", std::to_string(kNow + 60'000)), kNow, "j\u00f6t\u00e9", true},
      {"empty token", record("", std::to_string(kNow + 60'000)), kNow, kExpired, false},
      {"8,192-byte token", record(std::string(8192, 'x'), std::to_string(kNow + 60'000)), kNow, std::string(8192, 'x'),
       true},
      {"8,193-byte token", record(std::string(8193, 'x'), std::to_string(kNow + 60'000)), kNow, kExpired, false},
      {"unknown keys are ignored",
       R"({"x":1,"claudeAiOauth":{"scopes":[],"accessToken":"tok","expiresAt":)" + std::to_string(kNow + 60'000) +
           "},\"y\":[]}",
       kNow, "tok", true},
      {"no sign-in", R"({"other":{}})", kNow, kNoOauth, false},
      {"null sign-in", R"({"claudeAiOauth":null})", kNow, kNoOauth, false},
      {"a duplicate key", R"({"claudeAiOauth":null,"claudeAiOauth":null})", kNow, kUnreadable, false},
      {"a duplicate inner key",
       R"({"claudeAiOauth":{"accessToken":"a","accessToken":"b","expiresAt":)" + std::to_string(kNow + 60'000) + "}}",
       kNow, kUnreadable, false},
      {"text after the object", R"({"claudeAiOauth":null} x)", kNow, kUnreadable, false},
      {"white space after the object", "{\"claudeAiOauth\":null} \n", kNow, kNoOauth, false},
      {"not JSON", "tok", kNow, kUnreadable, false},
      {"an array", "[]", kNow, kUnreadable, false},
      {"a token that is a number", R"({"claudeAiOauth":{"accessToken":5,"expiresAt":1}})", kNow, kUnreadable, false},
      {"a negative expiry", R"({"claudeAiOauth":{"accessToken":"t","expiresAt":-1}})", kNow, kUnreadable, false},
      {"a fractional expiry", R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1.5}})", kNow, kUnreadable, false},
      {"no token", R"({"claudeAiOauth":{"expiresAt":1}})", kNow, kUnreadable, false},
      {"16,385 bytes", std::string(16385, ' '), kNow, "Claude CLI's credential record exceeds the supported limit.",
       false},
  };
  for (const Case& c : cases) {
    const auto got = auth::token(c.record, c.now);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      EXPECT_EQ(got->text(), c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), c.want) << c.what;
    }
  }
}

// A store that answers one lookup as told and records what it was asked.
class ScriptedStore final : public auth::CredentialStore {
 public:
  explicit ScriptedStore(auth::Lookup answer) : answer_(std::move(answer)) {}
  auth::Lookup find_generic_password(std::string_view service, std::string_view account) override {
    asked.emplace_back(std::string(service) + "/" + std::string(account));
    return std::move(answer_);
  }
  std::vector<std::string> asked;

 private:
  auth::Lookup answer_;
};

auth::Lookup answered(int status, std::optional<std::string> data = std::nullopt) {
  auth::Lookup lookup;
  lookup.status = status;
  if (data) lookup.data.emplace(std::move(*data));
  return lookup;
}

auth::Surroundings around(std::map<std::string, std::string> environment) {
  auth::Surroundings s;
  s.variable = [environment](std::string_view name) -> std::optional<std::string> {
    const auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  s.user_name = [] { return std::expected<std::string, std::string>("ada"); };
  s.now_ms = [] { return std::optional<std::uint64_t>(kNow); };
  return s;
}

TEST(MacosAuthCredential, EnvironmentDecidesBeforeTheKeychain) {
  const std::string config_refusal =
      "This Mac adapter uses the default Claude CLI login. Custom CLAUDE_CONFIG_DIR sign-ins need a separately "
      "qualified credential mapping.";
  const std::string not_found =
      "Claude CLI has no default saved OAuth sign-in. Run claude auth login in Terminal, then try again.";
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    std::optional<std::string> refusal;  // none: no token needed
    bool store_asked;
  };
  const std::vector<Case> cases = {
      {"an API key", {{"ANTHROPIC_API_KEY", "k"}}, std::nullopt, false},
      {"an API key before the config folder", {{"ANTHROPIC_API_KEY", "k"}, {"CLAUDE_CONFIG_DIR", "/x"}}, std::nullopt,
       false},
      {"a sign-in token with the config folder", {{"CLAUDE_CODE_OAUTH_TOKEN", "t"}, {"CLAUDE_CONFIG_DIR", "/x"}},
       std::nullopt, false},
      {"an empty API key does not count", {{"ANTHROPIC_API_KEY", ""}}, not_found, true},
      {"an empty token does not count", {{"CLAUDE_CODE_OAUTH_TOKEN", ""}}, not_found, true},
      {"the config folder", {{"CLAUDE_CONFIG_DIR", "/x"}}, config_refusal, false},
      {"an empty config folder does not count", {{"CLAUDE_CONFIG_DIR", ""}}, not_found, true},
  };
  for (const Case& c : cases) {
    ScriptedStore store(answered(auth::status::kItemNotFound));
    const auto got = auth::credential(store, around(c.environment));
    if (c.refusal) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), *c.refusal) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      EXPECT_TRUE(std::holds_alternative<auth::NoTokenNeeded>(*got)) << c.what;
    }
    EXPECT_EQ(store.asked.size(), c.store_asked ? 1u : 0u) << c.what;
    if (c.store_asked) {
      EXPECT_EQ(store.asked[0], "Claude Code-credentials/ada") << c.what;
    }
  }
}

TEST(MacosAuthCredential, KeychainAnswers) {
  const std::string denied =
      "Claude CLI Keychain access was denied or locked. Unlock the login Keychain and allow Quillmarsh to read the "
      "Claude Code-credentials item, then retry.";
  const std::string good = record("tok", std::to_string(kNow + 60'000));
  auth::Lookup unprepared;
  unprepared.stage = auth::Lookup::Stage::CouldNotPrepare;
  auth::Lookup no_query;
  no_query.stage = auth::Lookup::Stage::NoQuery;
  struct Case {
    const char* what;
    auth::Lookup lookup;
    std::string want;
    bool token;
  };
  std::vector<Case> cases;
  cases.push_back({"found", answered(0, good), "tok", true});
  cases.push_back({"found but not data", answered(0), "Claude CLI returned an unsupported credential record.", false});
  cases.push_back({"empty data", answered(0, ""), "Claude CLI returned an unsupported credential size.", false});
  cases.push_back({"16,385 bytes of data", answered(0, std::string(16385, ' ')),
                   "Claude CLI returned an unsupported credential size.", false});
  cases.push_back({"an expired record", answered(0, record("tok", "1")), kExpired, false});
  cases.push_back({"interaction not allowed", answered(-25308), denied, false});
  cases.push_back({"authentication failed", answered(-25293), denied, false});
  cases.push_back({"user cancelled", answered(-128), denied, false});
  cases.push_back({"another status", answered(-34018), "Claude CLI's Keychain is unavailable. No model request was started.",
                   false});
  cases.push_back({"strings not made", std::move(unprepared), "Could not prepare the Claude CLI credential lookup.", false});
  cases.push_back({"no query", std::move(no_query), "Claude CLI's Keychain query is unavailable.", false});
  for (Case& c : cases) {
    ScriptedStore store(std::move(c.lookup));
    const auto got = auth::credential(store, around({}));
    if (c.token) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      ASSERT_TRUE(std::holds_alternative<auth::SecretText>(*got)) << c.what;
      EXPECT_EQ(std::get<auth::SecretText>(*got).text(), c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), c.want) << c.what;
    }
  }
}

TEST(MacosAuthCredential, UserNameAndClockRefusalsPassThrough) {
  auto no_user = around({});
  no_user.user_name = [] { return std::expected<std::string, std::string>(std::unexpected("No such user.")); };
  ScriptedStore store(answered(0, record("tok", std::to_string(kNow + 60'000))));
  EXPECT_EQ(auth::credential(store, no_user).error(), "No such user.");
  EXPECT_TRUE(store.asked.empty());

  auto no_clock = around({});
  no_clock.now_ms = [] { return std::optional<std::uint64_t>(); };
  EXPECT_EQ(auth::credential(store, no_clock).error(), "The Mac clock is unavailable.");
}

TEST(MacosAuthCredential, ThisPlatformHasNoSavedSignIn) {
  auto lookup = auth::system_store().find_generic_password(auth::kService, "ada");
  EXPECT_EQ(lookup.stage, auth::Lookup::Stage::Ran);
  EXPECT_EQ(lookup.status, auth::status::kItemNotFound);
  EXPECT_FALSE(lookup.data.has_value());
}

}  // namespace
