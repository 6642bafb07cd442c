// The credential guard of the command gateway: which strings of a request it searches, and that a
// string's own characters are what it compares, escapes or not.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/office.h"
#include "tests/support/temp_folder.h"

namespace server::office {
namespace {

using common::office::OfficeRequest;

// The refusal is compared with this sentence word for word, so a change of wording in the gateway
// fails the tests that use it.
constexpr const char* kKnown =
    "Known credential values cannot be saved in Office inputs. Use credential references through the provider's "
    "existing authentication workflow.";

// Sets environment variables for the length of a scope. The constructor records what each name
// held before overwriting it, and the destructor puts that back, so credentials planted by one
// test do not reach the next one in the same process.
class Variables {
 public:
  explicit Variables(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied into `saved_` before `setenv` runs, because the pointer from
      // `getenv` may no longer be valid once the variable changes. An empty optional records that
      // the name was not set.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~Variables() {
    for (const auto& [name, value] : saved_) {
      // A name that was unset before is removed again, not set to an empty string, since those are
      // different states for `getenv`.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // A copy would restore the same variables a second time, at a moment when another scope may have
  // set them.
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class GatewayGuardTest : public qm_testing::TempFolderTest {
 protected:
  // Tests open the office before they create `Variables`, so the guard has to find credentials
  // that entered the environment after opening.
  Office open() {
    auto opened = Office::open(dir_.path());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return std::move(*opened);
  }
  // The text goes through the real request reader, so the guard works on parsed strings and not on
  // the JSON source. A body that does not parse is recorded as a failure and yields an empty
  // request, which lets the test go on to its next case.
  static OfficeRequest request(std::string_view text) {
    auto parsed = common::office::read_request(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : OfficeRequest{};
  }
};

// Pastes `payload` unquoted into an approval request, so it must itself be valid JSON. This is how
// the cases place objects, arrays and numbers at any depth of a request.
std::string approval(std::string_view payload) {
  return R"({"action":"approval_request","team_id":"t","operation":"o","payload":)" + std::string(payload) +
         R"(,"rationale":"r","evidence_ids":[],"expires_at":1})";
}

TEST_F(GatewayGuardTest, SearchesEveryStringValueAsItsOwnCharacters) {
  Office office = open();
  // Each value is at least eight bytes long. The second one reads `quo"te\12` once C++ has
  // resolved its escapes, nine characters that need escaping again in JSON, and the fourth equals
  // the name of an action.
  Variables env({{"A_SECRET", "abcdefgh"},
                 {"B_TOKEN", "quo\"te\\12"},
                 {"C_PASSWORD", "n1234567"},
                 {"D_API_KEY", "dashboard"},
                 {"E_SECRET", "87654321"}});
  struct Case {
    std::string body;
    bool refused;
  };
  // The bodies are raw strings, so a backslash in them belongs to the JSON. `say quo\"te\\12
  // twice` parses to text holding `quo"te\12` and is refused, while the variant without the `2`
  // lacks the last character and passes.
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
      // A fatal assertion, because the next line reads `error()`, which is valid only on a refused
      // result.
      ASSERT_FALSE(checked) << c.body;
      EXPECT_EQ(checked.error(), kKnown) << c.body;
    } else {
      EXPECT_TRUE(checked) << c.body << ": " << checked.error();
    }
  }
}

// Request identities go through `command_with_receipt` and are refused with a sentence of their
// own. Variables whose names look like credentials count only from eight bytes up; otherwise a
// value such as `1` would refuse nearly any identity with a digit in it.
TEST_F(GatewayGuardTest, IdentitiesAreRefusedForKnownCredentialValuesOnly) {
  Office office = open();
  Variables env({{"CI_JOB_TOKEN", "1"}, {"SHORT_SECRET", "abcdefg"}, {"LONG_PASSWORD", "p4ssw0rd"}});
  struct Case {
    std::string identity;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"k-1", false},                       // "1" is shorter than a known credential
      {"abcdefg-2", false},                 // so are 7 bytes
      {"p4ssw0rd", true},                   // 8 bytes are one
      {"run:p4ssw0rd:3", true},             // anywhere in the identity
      {"id-" + office.owner_key(), true},  // and so is the owner key
  };
  for (const auto& c : cases) {
    // The request itself carries no input that could match, so a refusal can come only from the
    // identity.
    auto answer = office.command_with_receipt(request(R"({"action":"stop_all"})"), c.identity);
    if (c.refused) {
      ASSERT_FALSE(answer) << c.identity;
      EXPECT_EQ(answer.error(), "Credential values cannot be used as request identities") << c.identity;
    } else {
      EXPECT_TRUE(answer) << c.identity << ": " << answer.error();
    }
  }
}

TEST_F(GatewayGuardTest, FindsAnyOfFiftyCredentialsInALargeText) {
  Office office = open();
  std::map<std::string, std::string> values;
  // The number sits in the middle and the tail is eight `v`s, so the fifty values share their
  // first and last characters and differ only between the dashes.
  for (int i = 0; i < 50; ++i) values["GUARD_SECRET_" + std::to_string(i)] = "value-" + std::to_string(i) + "-vvvvvvvv";
  Variables env(values);
  // `\\n` in C++ puts the JSON escape `\n` into the body, so the parsed content has real line
  // breaks.
  std::string content;
  while (content.size() < 200'000) content += "Ordinary notes with figures 12345 and a line break\\n. ";
  // `inside` lands at the very end of more than 200,000 bytes, so a search that stopped early
  // would miss it.
  const auto body = [&](std::string_view inside) {
    return R"({"action":"source","team_id":"t","title":"Notes","content":")" + content + std::string(inside) +
           R"(","synthetic":true})";
  };
  // Seven `v`s where the variable has eight: a near miss at the end of the text must pass.
  EXPECT_TRUE(office.reject_credential_input(request(body("value-49-vvvvvvv"))));
  // The third text has nine `v`s, one more than the variable, and still contains the whole value
  // `value-17-vvvvvvvv`.
  for (std::string_view found : {"value-49-vvvvvvvv", "value-0-vvvvvvvv", "value-17-vvvvvvvvv"}) {
    auto checked = office.reject_credential_input(request(body(found)));
    ASSERT_FALSE(checked) << found;
    EXPECT_EQ(checked.error(), kKnown);
  }
  // The owner key is always among them.
  EXPECT_FALSE(office.reject_credential_input(request(body(office.owner_key()))));
}


// Every row the office keeps, as text: what a refusal must leave as it was.
std::string contents(Office& office) {
  // The guard stays in scope through the four queries and is released on return, before the caller
  // sends its next command.
  auto guard = office.locked();
  std::string out;
  // Each query has a fixed order, so two calls over the same rows give identical text and a plain
  // string comparison shows a change.
  for (const char* sql : {"SELECT kind,id,team_id,status,at,occurrence,payload FROM entities ORDER BY kind,id",
                          "SELECT * FROM records ORDER BY seq", "SELECT key,value FROM metadata ORDER BY key",
                          "SELECT * FROM outbox ORDER BY seq"}) {
    auto rows = (*guard)->db().query(sql, {});
    EXPECT_TRUE(rows) << sql;
    if (!rows) continue;
    for (const auto& row : *rows) {
      for (const auto& column : row) out += column + "|";
      out += "\n";
    }
  }
  return out;
}

// The office has no teams, tasks or meetings, so most actions end in the first lookup that fails.
// That sentence shows which handler ran, and the few actions that succeed on an empty office are
// compared by their answer.
TEST_F(GatewayGuardTest, EveryOwnerActionReachesItsHandlerAndARefusalChangesNothing) {
  Office office = open();
  // Sixty-four hexadecimal digits, the length of a SHA-256 in text, so the case gets as far as the
  // lookup of the revision.
  const std::string hex(64, 'a');
  struct Case {
    std::string body;
    std::string want;  // the first failing sentence, or the answer's canonical text
  };
  const std::vector<Case> cases = {
      {R"({"action":"source","team_id":"t","title":"a","content":"b","synthetic":true})", "team not found"},
      {R"({"action":"task_detail","task_id":"k"})", "task not found"},
      {R"({"action":"task_update","task_id":"k","note":"n"})", "task not found"},
      {R"({"action":"cancel_task","task_id":"k"})", "task not found"},
      {R"({"action":"approval_request","team_id":"t","operation":"reprioritize_task","payload":{},"rationale":"r",)"
       R"("evidence_ids":[],"expires_at":1})",
       "team not found"},
      {R"({"action":"approval_decision","approval_id":"a","team_id":"t","payload_hash":"h","decision":"approve",)"
       R"("note":"n"})",
       "approval not found"},
      {R"({"action":"export_team","team_id":"t"})", "team not found"},
      {R"({"action":"retain","team_id":"t"})", "team not found"},
      {R"({"action":"save_team","team":{"name":"","mission":"m","leader_id":"x","workspace":"/","members":[],)"
       R"("schedule":{"timezone":"UTC"}}})",
       "Team name must contain 1–80 characters"},
      {R"({"action":"team_state","team_id":"t","state":"paused"})", "team not found"},
      {R"({"action":"team_detail","team_id":"t"})", "team not found"},
      {R"({"action":"meeting_detail","meeting_id":"m"})", "meeting not found"},
      {R"({"action":"items","team_id":"t","kind":"task","query":"","limit":1})", R"({"items":[],"next_before":null})"},
      {R"({"action":"meeting","team_id":"t","meeting":{"title":"t","agenda":"a","attendees":["m"]}})",
       "team not found"},
      {R"({"action":"meeting_message","meeting_id":"m","content":"c"})", "meeting not found"},
      {R"({"action":"standup","team_id":"t","after_hours":true})", "team not found"},
      {R"({"action":"assign","team_id":"t","member_id":"m","title":"a","instruction":"b"})", "team not found"},
      {R"({"action":"review","review_id":"r","decision":"approved","feedback":""})", "review not found"},
      {R"({"action":"direction","team_id":"t","content":"c"})", "team not found"},
      {R"({"action":"records","team_id":"t","query":"","limit":1})", R"({"next_before":null,"records":[]})"},
      {R"({"action":"record_detail","sequence":1})", "Source event not found"},
      {R"({"action":"cancel"})", R"({"cancelled":true})"},
      {R"({"action":"retry","job_id":"j"})", "job not found"},
      {R"({"action":"verify_task","task_id":"k","verified":true,"note":"n"})", "task not found"},
      {R"({"action":"artifact","artifact_id":"a"})", "artifact not found"},
      {R"({"action":"profile_revision","team_id":"t","sha256":")" + hex + R"("})", "Profile revision not found"},
      {R"({"action":"purge","team_id":"t","confirmation":"c"})", "team not found"},
  };
  const std::string before = contents(office);
  for (const auto& c : cases) {
    auto answer = office.command(request(c.body));
    // Success and failure are folded into one string. The canonical form has a fixed member order,
    // as in `next_before` before `records`, so the answers can be written out literally.
    const std::string got = answer ? common::json::write_canonical(*answer) : answer.error();
    EXPECT_EQ(got, c.want) << c.body;
    // Compared after each case and not once at the end, so a failure names the action that wrote
    // something.
    EXPECT_EQ(contents(office), before) << c.body;
  }
  // The backup writes its folder, never the database.
  auto backup = office.command(request(R"({"action":"backup"})"));
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_TRUE(backup->find("manifest")->is_object());
  EXPECT_EQ(contents(office), before);
}

}  // namespace
}  // namespace server::office
