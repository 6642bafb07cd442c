/*
 * Table-driven checks that pin the exact sentences, limits and cut points of the skill client:
 * reading endpoints from the environment, accepting tool definitions, and turning tool results and
 * refusals into what the model sees. They work on values in memory and open no session. The
 * endpoint test changes process-wide environment variables, so it clears them before each row and
 * again at its end. JSON inputs go through one parsing helper, and whole values are compared, so a
 * changed word in a note fails a test.
 */
#include "client/backend/skill_client.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace {

namespace sc = client::backend::skill_client;
namespace json = common::json;

// Malformed JSON in a test is recorded as a failure with its text, and a default value is returned
// so that the caller can go on without dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// A name that a row sets must also be listed here, or its value would survive into the rows after
// it.
constexpr const char* kVariables[] = {
    "QUILLMARSH_BROWSER_ADDRESS",    "QUILLMARSH_BROWSER_TOKEN", "QUILLMARSH_DESKTOP_ADDRESS",
    "QUILLMARSH_DESKTOP_TOKEN",      "QUILLMARSH_SCREENSHOT_ADDRESS", "QUILLMARSH_SCREENSHOT_TOKEN",
    "QUILLMARSH_PLUGIN_ADDRESS",     "QUILLMARSH_PLUGIN_TOKEN",
};

TEST(SkillClientEndpoints, EnvironmentTable) {
  const std::string incomplete = "A skill's tool host was configured incompletely.";
  const std::string not_local = "A skill's tool host must be on this computer.";
  const struct {
    std::vector<std::pair<const char*, const char*>> set;
    std::string error;                // empty: read
    // The row with two endpoints sets the plugin variables first yet expects 4002 before 4001: the
    // order comes from the kinds, not from the order of setting.
    std::vector<std::uint16_t> ports;  // of the endpoints read, in order
  } cases[] = {
      {{}, "", {}},
      {{{"QUILLMARSH_PLUGIN_TOKEN", "t"}}, incomplete, {}},
      {{{"QUILLMARSH_PLUGIN_ADDRESS", "127.0.0.1:4000"}}, incomplete, {}},
      {{{"QUILLMARSH_PLUGIN_ADDRESS", "192.168.1.5:4000"}, {"QUILLMARSH_PLUGIN_TOKEN", "t"}}, not_local, {}},
      {{{"QUILLMARSH_PLUGIN_ADDRESS", "127.0.0.1:4000"}, {"QUILLMARSH_PLUGIN_TOKEN", ""}}, not_local, {}},
      {{{"QUILLMARSH_PLUGIN_ADDRESS", "localhost:4000"}, {"QUILLMARSH_PLUGIN_TOKEN", "t"}},
       "A skill's tool host address is not valid.", {}},
      {{{"QUILLMARSH_PLUGIN_ADDRESS", "[::1]:4000"}, {"QUILLMARSH_PLUGIN_TOKEN", "t"}}, "", {4000}},
      {{{"QUILLMARSH_PLUGIN_ADDRESS", "127.0.0.1:4001"},
        {"QUILLMARSH_PLUGIN_TOKEN", "t"},
        {"QUILLMARSH_BROWSER_ADDRESS", "127.0.0.2:4002"},
        {"QUILLMARSH_BROWSER_TOKEN", "u"}},
       "", {4002, 4001}},
      {{{"QUILLMARSH_BROWSER_ADDRESS", "127.0.0.1:4002"},
        {"QUILLMARSH_BROWSER_TOKEN", "u"},
        {"QUILLMARSH_DESKTOP_TOKEN", "t"}},
       incomplete, {}},
      {{{"QUILLMARSH_SCREENSHOT_ADDRESS", "127.0.0.1:4003"}, {"QUILLMARSH_SCREENSHOT_TOKEN", "\xff"}}, incomplete, {}},
  };
  for (const auto& c : cases) {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : c.set) ::setenv(name, value, 1);
    auto endpoints = sc::Endpoint::from_environment();
    // The row is labelled with the value of its first variable; the empty row needs its own label
    // because front() on an empty vector is undefined.
    SCOPED_TRACE(c.set.empty() ? "none" : c.set.front().second);
    if (!c.error.empty()) {
      // An assertion rather than an expectation, because error() may only be read when no value is
      // held.
      ASSERT_FALSE(endpoints);
      EXPECT_EQ(endpoints.error(), c.error);
      continue;
    }
    ASSERT_TRUE(endpoints) << endpoints.error();
    std::vector<std::uint16_t> ports;
    for (const auto& endpoint : *endpoints) ports.push_back(endpoint.port);
    EXPECT_EQ(ports, c.ports);
  }
  // Without this the last row's screenshot variables would stay visible to later tests in the same
  // process.
  for (const char* name : kVariables) ::unsetenv(name);
}

// The limits are 128 KiB for the browser, 5 MiB for the two desktop kinds and 2 MiB for plugins.
TEST(SkillClientEndpoints, ReplyLimitsByKind) {
  const struct {
    sc::Kind kind;
    std::size_t limit;
  } cases[] = {{sc::Kind::Browser, 131072},
               {sc::Kind::DesktopApps, 5242880},
               {sc::Kind::Screenshot, 5242880},
               {sc::Kind::Plugins, 2097152}};
  for (const auto& c : cases) {
    sc::Endpoint endpoint;
    endpoint.kind = c.kind;
    EXPECT_EQ(endpoint.reply_limit(), c.limit);
  }
}

// The rows bracket the name limit with 64 and 65 bytes, and show that unknown members such as
// "annotations" are tolerated while a missing or non-object schema type is not.
TEST(SkillClientTools, FromMcpTable) {
  const std::string unusable = "A skill offered a tool its provider cannot be given.";
  const struct {
    std::string definition;
    bool valid;
  } cases[] = {
      {R"({"name":"ping","inputSchema":{"type":"object"}})", true},
      {R"({"name":"a-b_C9","description":"d","inputSchema":{"type":"object"},"annotations":{},"title":"x"})", true},
      {R"({"name":")" + std::string(64, 'n') + R"(","inputSchema":{"type":"object"}})", true},
      {R"({"name":")" + std::string(65, 'n') + R"(","inputSchema":{"type":"object"}})", false},
      {R"({"name":"a.b","inputSchema":{"type":"object"}})", false},
      {R"({"name":"","inputSchema":{"type":"object"}})", false},
      {R"({"name":"ping","inputSchema":{"type":"array"}})", false},
      {R"({"name":"ping","inputSchema":{}})", false},
      {R"({"name":"ping"})", false},
      {R"({"name":7,"inputSchema":{"type":"object"}})", false},
  };
  for (const auto& c : cases) {
    auto tool = sc::Tool::from_mcp(parse(c.definition));
    EXPECT_EQ(tool.has_value(), c.valid) << c.definition;
    if (!tool) {
      EXPECT_EQ(tool.error(), unusable);
    }
  }
  // The description keeps its first 4,096 characters (not bytes).
  const std::string long_description(5000, 'd');
  std::string accented;
  // These two bytes are one UTF-8 character, so the description is 5,000 characters in 10,000
  // bytes. A cut at 4,096 characters leaves 8,192 bytes; a cut by bytes would leave half that.
  for (int i = 0; i < 5000; ++i) accented += "\xC3\xA9";
  auto tool = sc::Tool::from_mcp(
      parse(R"({"name":"t","description":")" + accented + R"(","inputSchema":{"type":"object","x":1}})"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->description.size(), 4096u * 2);
  // The extra member "x" must survive, which shows that the schema is passed on whole and not
  // reduced to its type.
  EXPECT_EQ(tool->input_schema, parse(R"({"type":"object","x":1})"));
}

// The eight-byte PNG signature followed by four filler bytes: enough to be recognized as PNG
// without being a decodable picture.
const std::string kPng = common::base64::encode(std::string("\x89PNG\r\n\x1a\nrest", 12));

TEST(SkillClientOutcome, FromMcpTable) {
  using P = sc::Part;
  // The block claims "image/gif" but the expected parts say "image/png", so the media type has to
  // come from the data's leading bytes and not from the server's claim.
  const std::string image_block = R"({"type":"image","data":")" + kPng + R"(","mimeType":"image/gif"})";
  const struct {
    std::string result;
    sc::Outcome outcome;
  } cases[] = {
      {R"({"content":[]})", {{P::of_text("(The tool returned no output.)")}, false}},
      {R"({})", {{P::of_text("(The tool returned no output.)")}, false}},
      {R"({"content":[{"type":"text","text":""},{"type":"text","text":5}],"isError":"yes"})",
       {{P::of_text("(The tool returned no output.)")}, false}},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"isError":true})",
       {{P::of_text("a"), P::of_text("b")}, true}},
      {R"({"content":[)" + image_block + "," + image_block + "," + image_block + "]}",
       {{P::of_image(kPng, "image/png"), P::of_image(kPng, "image/png"),
         P::of_text("(The tool returned more images than are shown.)")},
        false}},
      {R"({"content":[{"type":"image","data":"AAAA"},{"type":"image"}]})",
       {{P::of_text("(The tool returned an image in a format that cannot be shown.)"),
         P::of_text("(The tool returned an image in a format that cannot be shown.)")},
        false}},
      {R"({"content":[{"type":"audio"},{"text":"x"}]})",
       {{P::of_text("(The tool returned content of a kind that cannot be shown.)"),
         P::of_text("(The tool returned content of a kind that cannot be shown.)")},
        false}},
  };
  for (const auto& c : cases) {
    // The comparison covers the order of the parts and the error flag. A string "yes" for
    // "isError" leaves the flag false, and of three images the third becomes a note.
    EXPECT_EQ(sc::Outcome::from_mcp(parse(c.result)), c.outcome) << c.result;
  }
}

TEST(SkillClientOutcome, TextBudgetCutsAtACharacterBoundary) {
  // 70,000 bytes of two-byte characters: the budget of 65,536 falls on a boundary; shifted by one
  // ASCII byte it falls inside a character and the cut steps back.
  std::string text;
  for (int i = 0; i < 35000; ++i) text += "\xC3\xA9";
  const std::string cut_note = "\n(The rest of this result was cut off.)";
  auto whole = sc::Outcome::from_mcp(parse(R"({"content":[{"type":"text","text":")" + text +
                                           R"("},{"type":"text","text":"later"}]})"));
  ASSERT_EQ(whole.parts.size(), 2u);
  EXPECT_EQ(whole.parts[0].text, text.substr(0, 65536) + cut_note);
  // The first block used up the budget, so a later block yields the note alone and none of its
  // text.
  EXPECT_EQ(whole.parts[1].text, cut_note);
  auto shifted = sc::Outcome::from_mcp(parse(R"({"content":[{"type":"text","text":"x"},{"type":"text","text":")" +
                                             text + R"("}]})"));
  ASSERT_EQ(shifted.parts.size(), 2u);
  // The "x" leaves 65,535 bytes, an odd number, so the last whole two-byte character ends at
  // 65,534.
  EXPECT_EQ(shifted.parts[1].text, text.substr(0, 65534) + cut_note);
}

TEST(SkillClientOutcome, RefusalsKeepTwoThousandCharacters) {
  std::string message;
  for (int i = 0; i < 5000; ++i) message += "\xC3\xA9";
  // 2,000 characters of two bytes each make 4,000 bytes.
  EXPECT_EQ(sc::cut_refusal(message), message.substr(0, 4000));
  EXPECT_EQ(sc::cut_refusal("short"), "short");
  // The outer parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // between the braces.
  EXPECT_EQ(sc::Outcome::error("x"), (sc::Outcome{{sc::Part::of_text("x")}, true}));
}

}  // namespace
