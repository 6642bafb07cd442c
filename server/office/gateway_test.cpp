// The credential guard of the command gateway: which strings of a request it searches, and that a
// string's own characters are what it compares, escapes or not.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/office/request.h"
#include "server/office/office.h"
#include "tests/support/temp_folder.h"

namespace server::office {
namespace {

using common::office::OfficeRequest;

constexpr const char* kKnown =
    "Known credential values cannot be saved in Office inputs. Use credential references through the provider's "
    "existing authentication workflow.";

class Variables {
 public:
  explicit Variables(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~Variables() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class GatewayGuardTest : public qm_testing::TempFolderTest {
 protected:
  Office open() {
    auto opened = Office::open(dir_.path());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return std::move(*opened);
  }
  static OfficeRequest request(std::string_view text) {
    auto parsed = common::office::read_request(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : OfficeRequest{};
  }
};

std::string approval(std::string_view payload) {
  return R"({"action":"approval_request","team_id":"t","operation":"o","payload":)" + std::string(payload) +
         R"(,"rationale":"r","evidence_ids":[],"expires_at":1})";
}

TEST_F(GatewayGuardTest, SearchesEveryStringValueAsItsOwnCharacters) {
  Office office = open();
  Variables env({{"A_SECRET", "abcdefgh"},
                 {"B_TOKEN", "quo\"te\\12"},
                 {"C_PASSWORD", "n1234567"},
                 {"D_API_KEY", "dashboard"},
                 {"E_SECRET", "87654321"}});
  struct Case {
    std::string body;
    bool refused;
  };
  const std::vector<Case> cases = {
      // The action's own tag is not an input, whatever a variable holds.
      {R"({"action":"dashboard"})", false},
      {R"({"action":"cancel","job_id":"dashboard"})", true},
      // Escaped characters are compared as what they stand for: a newline followed by "1234567"
      // is not "n1234567", even though the request's text holds "\n1234567".
      {R"({"action":"cancel","job_id":"line\n1234567"})", false},
      {R"({"action":"cancel","job_id":"line\nn1234567"})", true},
      {R"({"action":"cancel","job_id":"say quo\"te\\12 twice"})", true},
      {R"({"action":"cancel","job_id":"say quo\"te\\1 twice"})", false},
      {R"({"action":"cancel","job_id":"\u0061bcdefgh"})", true},
      // Member names are not searched, at any depth; a nested "action" value is an input.
      {approval(R"({"abcdefgh":1,"a\"abcdefgh":2,"action":"x"})"), false},
      {approval(R"({"action":"abcdefgh"})"), true},
      {approval(R"([[{"deep":["no","xxabcdefghxx"]}]])"), true},
      // Numbers and booleans are not strings.
      {approval(R"({"n":87654321,"b":true})"), false},
      {approval(R"({"n":"87654321"})"), true},
      // A string that ends where a credential would begin does not reach into the next one.
      {approval(R"(["abcd","efgh"])"), false},
  };
  for (const auto& c : cases) {
    auto checked = office.reject_credential_input(request(c.body));
    if (c.refused) {
      ASSERT_FALSE(checked) << c.body;
      EXPECT_EQ(checked.error(), kKnown) << c.body;
    } else {
      EXPECT_TRUE(checked) << c.body << ": " << checked.error();
    }
  }
}

TEST_F(GatewayGuardTest, FindsAnyOfFiftyCredentialsInALargeText) {
  Office office = open();
  std::map<std::string, std::string> values;
  for (int i = 0; i < 50; ++i) values["GUARD_SECRET_" + std::to_string(i)] = "value-" + std::to_string(i) + "-vvvvvvvv";
  Variables env(values);
  std::string content;
  while (content.size() < 200'000) content += "Ordinary notes with figures 12345 and a line break\\n. ";
  const auto body = [&](std::string_view inside) {
    return R"({"action":"source","team_id":"t","title":"Notes","content":")" + content + std::string(inside) +
           R"(","synthetic":true})";
  };
  EXPECT_TRUE(office.reject_credential_input(request(body("value-49-vvvvvvv"))));
  for (std::string_view found : {"value-49-vvvvvvvv", "value-0-vvvvvvvv", "value-17-vvvvvvvvv"}) {
    auto checked = office.reject_credential_input(request(body(found)));
    ASSERT_FALSE(checked) << found;
    EXPECT_EQ(checked.error(), kKnown);
  }
  // The owner key is always among them.
  EXPECT_FALSE(office.reject_credential_input(request(body(office.owner_key()))));
}

}  // namespace
}  // namespace server::office
