/*
 * Pins the wire format of the three provider dialects in both directions. The request tests build
 * a Conversation, in some cases record tool rounds in it, and compare the resulting path and JSON
 * with expected text. The reply tests go the other way, from a provider body to text, calls and
 * kept content, or to an error sentence. The tests share only small helpers and two image
 * constants and build their own conversations, so they depend on no order. A changed sentence,
 * call id scheme or message layout has to be changed here too.
 */
#include "client/backend/provider_turn.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "common/base64.h"

namespace {

namespace pt = client::backend::provider_turn;
namespace sc = client::backend::skill_client;
namespace json = common::json;
using common::model_provider::ProviderKind;

// Text that is not JSON records a non-fatal failure and gives a null value, because a fatal ASSERT
// cannot be used in a function that returns a value. The test then goes on instead of
// dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// The 8 signature bytes and "rest" make 12 bytes, which encode without padding.
const std::string kPng = common::base64::encode(std::string("\x89PNG\r\n\x1a\nrest", 12));
// These are 3 + 4 = 7 bytes, one more than a multiple of three, so this image also covers base64
// that ends in padding.
const std::string kJpeg = common::base64::encode("\xFF\xD8\xFFjpeg");

// Shows where the dialects differ for the same prompt. OpenAI-compatible and Anthropic bodies use
// a plain string until there is an image, then a list of blocks, with the text first in the former
// and last in the latter. Ollama keeps the string and has an "images" list even when it is empty.
TEST(ProviderTurnRequest, FirstMessageOfEachDialect) {
  const struct {
    ProviderKind kind;
    std::vector<std::string> images;
    const char* path;
    std::string body;
  } cases[] = {
      {ProviderKind::OpenaiCompatible, {}, "chat/completions",
       R"({"model":"m","messages":[{"role":"user","content":"p"}],"stream":false})"},
      {ProviderKind::Anthropic, {}, "v1/messages",
       R"({"model":"m","max_tokens":16000,"messages":[{"role":"user","content":"p"}]})"},
      {ProviderKind::Ollama, {}, "api/chat",
       R"({"model":"m","messages":[{"role":"user","content":"p","images":[]}],"stream":false,"options":{"num_predict":4096}})"},
      {ProviderKind::OpenaiCompatible, {kPng, kJpeg}, "chat/completions",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"p"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" + kPng + R"("}},)"
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,)" + kJpeg + R"("}}]}],"stream":false})"},
      {ProviderKind::Anthropic, {kPng}, "v1/messages",
       R"({"model":"m","max_tokens":16000,"messages":[{"role":"user","content":[)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + kPng + R"("}},)"
       R"({"type":"text","text":"p"}]}]})"},
      // Ollama sends the image texts as they are, unchecked.
      {ProviderKind::Ollama, {"not-an-image"}, "api/chat",
       R"({"model":"m","messages":[{"role":"user","content":"p","images":["not-an-image"]}],"stream":false,"options":{"num_predict":4096}})"},
  };
  for (const auto& c : cases) {
    pt::Conversation conversation("p", c.images);
    auto request = conversation.request(c.kind, "m", {});
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->path, c.path);
    // The whole body is compared, so this also checks that an empty toolbox adds no "tools" key.
    EXPECT_EQ(request->body, parse(c.body)) << json::write_compact(request->body);
  }
}

// The rows fail at different steps. "AAAA" is valid base64 for three zero bytes, which match no
// known picture signature, while "AAA" lacks its padding and is not standard base64 at all. Ollama
// is not in the loop because it passes image texts on unchecked.
TEST(ProviderTurnRequest, SuppliedImagesMustBeKnownPictures) {
  const struct {
    std::string image;
    const char* error;
  } cases[] = {
      {"AAAA", "Unsupported supplied image format."},
      {"AAA", "Invalid supplied image."},
  };
  for (const auto& c : cases) {
    for (auto kind : {ProviderKind::OpenaiCompatible, ProviderKind::Anthropic}) {
      pt::Conversation conversation("p", {c.image});
      EXPECT_EQ(conversation.request(kind, "m", {}).error(), c.error);
    }
  }
}

sc::Tool tool(std::string name) {
  return sc::Tool{std::move(name), "does things", parse(R"({"type":"object","properties":{}})")};
}

// One tool takes two shapes: OpenAI-compatible and Ollama wrap it in "function" and call the
// schema "parameters", while Anthropic takes it flat with "input_schema".
TEST(ProviderTurnRequest, ToolDefinitions) {
  const auto ping = tool("ping");
  // The request takes a span of pointers, so both the tool and this array must outlive the call to
  // request.
  const sc::Tool* tools[] = {&ping};
  const struct {
    ProviderKind kind;
    const char* definition;
  } cases[] = {
      {ProviderKind::OpenaiCompatible,
       R"({"type":"function","function":{"name":"ping","description":"does things","parameters":{"type":"object","properties":{}}}})"},
      {ProviderKind::Ollama,
       R"({"type":"function","function":{"name":"ping","description":"does things","parameters":{"type":"object","properties":{}}}})"},
      {ProviderKind::Anthropic,
       R"({"name":"ping","description":"does things","input_schema":{"type":"object","properties":{}}})"},
  };
  for (const auto& c : cases) {
    pt::Conversation conversation("p", {});
    auto request = conversation.request(c.kind, "m", tools);
    ASSERT_TRUE(request);
    const auto* list = request->body.find("tools");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->as_array()[0], parse(c.definition));
  }
}

// A reply with one call, whose outcome carries the text "t<round>" and one image.
void record_round(pt::Conversation& conversation, ProviderKind kind, int round) {
  pt::Reply reply;
  reply.calls.push_back(pt::Call{"id" + std::to_string(round), "look", parse(R"({"a":1})")});
  // Anthropic's assistant message is sent back from this content and not rebuilt from the calls,
  // so the tool_use id here must equal the id of the call above for the result to refer to it. The
  // other dialects leave the content null.
  if (kind == ProviderKind::Anthropic) {
    reply.content = parse(R"([{"type":"thinking","thinking":"hm","signature":"sig)" + std::to_string(round) +
                          R"("},{"type":"tool_use","id":"id)" + std::to_string(round) +
                          R"(","name":"look","input":{"a":1}}])");
  }
  sc::Outcome outcome{{sc::Part::of_text(fmt::format("t{}", round)), sc::Part::of_image(kPng, "image/png")}, false};
  // Outcomes are paired with calls by position, so the one call needs exactly one outcome to get a
  // result.
  conversation.record(std::move(reply), {std::move(outcome)});
}

// Three rounds are the fewest that show the window of two: round 0 must fall back to the
// placeholder while rounds 1 and 2 keep their pictures.
TEST(ProviderTurnRequest, OlderRoundsLoseTheirImages) {
  for (auto kind : {ProviderKind::OpenaiCompatible, ProviderKind::Ollama, ProviderKind::Anthropic}) {
    pt::Conversation conversation("p", {});
    for (int round = 0; round < 3; ++round) record_round(conversation, kind, round);
    auto request = conversation.request(kind, "m", {});
    ASSERT_TRUE(request);
    const auto& messages = request->body.find("messages")->as_array();
    std::string text = json::write_compact(request->body);
    const std::string older = std::string(pt::older_image);
    const std::string recent = std::string(pt::recent_image);
    if (kind == ProviderKind::Anthropic) {
      // user, then (assistant, results) per round.
      ASSERT_EQ(messages.size(), 7u);
      // The thinking block and its signature must come back unchanged along with the tool call.
      EXPECT_EQ(messages[1], parse(R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"sig0"},)"
                                   R"({"type":"tool_use","id":"id0","name":"look","input":{"a":1}}]})"));
      EXPECT_EQ(messages[2], parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"id0","content":[)"
                                   R"({"type":"text","text":"t0"},{"type":"text","text":")" + older +
                                   R"("}],"is_error":false}]})"));
      // A recent image sits inside the tool_result itself, so this dialect needs no separate
      // images message and stays at 1 + 3 * 2 = 7 messages.
      EXPECT_EQ(messages[6], parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"id2","content":[)"
                                   R"({"type":"text","text":"t2"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                                   kPng + R"("}}],"is_error":false}]})"));
      continue;
    }
    // user; round 0: assistant, tool; rounds 1 and 2: assistant, tool, images message.
    ASSERT_EQ(messages.size(), 9u) << text;
    // Ollama's tool message names the tool where the OpenAI-compatible one refers to the call id.
    const char* id_key = kind == ProviderKind::OpenaiCompatible ? "tool_call_id" : "tool_name";
    const json::Value id_value = kind == ProviderKind::OpenaiCompatible ? json::Value("id0") : json::Value("look");
    EXPECT_EQ(messages[2], json::Value(json::Object{{"role", "tool"}, {id_key, id_value}, {"content", "t0\n" + older}}));
    // The indexes follow from round 0 having no images message: round 1 takes 3 (assistant), 4
    // (tool) and 5 (images), and round 2 takes 6, 7 and 8.
    EXPECT_EQ(*messages[4].find("content"), json::Value("t1\n" + recent));
    EXPECT_EQ(*messages[7].find("content"), json::Value("t2\n" + recent));
    if (kind == ProviderKind::OpenaiCompatible) {
      // An empty reply text becomes null here, and the arguments are a string holding JSON, hence
      // the escaped quotes.
      EXPECT_EQ(messages[1], parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"id0","type":"function",)"
                                   R"("function":{"name":"look","arguments":"{\"a\":1}"}}]})"));
      EXPECT_EQ(messages[5], parse(R"({"role":"user","content":[{"type":"text","text":")" + std::string(pt::images_note) +
                                   R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,)" + kPng +
                                   R"("}}]})"));
    } else {
      // Ollama gets an empty string for the missing text, the arguments as a real object, and no
      // call id.
      EXPECT_EQ(messages[1], parse(R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"look","arguments":{"a":1}}}]})"));
      EXPECT_EQ(messages[5], parse(R"({"role":"user","content":")" + std::string(pt::images_note) + R"(","images":[")" +
                                   kPng + R"("]})"));
    }
  }
}

TEST(ProviderTurnText, TextOfOutcomes) {
  const sc::Outcome failed{{sc::Part::of_text("a"), sc::Part::of_image(kPng, "image/png")}, true};
  // The error prefix is written once, before the first part, and not on each line.
  EXPECT_EQ(pt::text_of(failed, true), "Error: a\n" + std::string(pt::recent_image));
  EXPECT_EQ(pt::text_of(failed, false), "Error: a\n" + std::string(pt::older_image));
  EXPECT_EQ(pt::text_of(sc::Outcome{{sc::Part::of_text("x"), sc::Part::of_text("y")}, false}, true), "x\ny");
  // These sizes hold the sentences to the byte counts given in the header.
  EXPECT_EQ(pt::images_note.size(), 127u);
  EXPECT_EQ(pt::recent_image.size(), 61u);
  EXPECT_EQ(pt::older_image.size(), 58u);
}

TEST(ProviderTurnReply, CallIdTable) {
  const struct {
    const char* id;  // JSON text; nullptr: absent
    std::uint64_t round;
    std::size_t index;
    const char* result;
  } cases[] = {
      {nullptr, 0, 1, "call_0_1"},
      {"null", 1, 0, "call_1_0"},
      {R"("abc")", 3, 2, "abc"},
      {R"("")", 0, 0, "The provider returned an unreadable tool call."},
      {"7", 0, 0, "The provider returned an unreadable tool call."},
      {"{}", 0, 0, "The provider returned an unreadable tool call."},
  };
  for (const auto& c : cases) {
    // The value has to live in the loop body because call_id gets a pointer to it. An absent id is
    // a null pointer and a JSON null is a pointer to a null value; both lead to a made-up id, such
    // as "call_0_1" for round 0, index 1.
    json::Value value = c.id ? parse(c.id) : json::Value();
    auto id = pt::call_id(c.id ? &value : nullptr, c.round, c.index);
    EXPECT_EQ(id ? *id : id.error(), c.result);
  }
  // 256 bytes is the last accepted length and 257 the first refused one.
  const json::Value longest(std::string(256, 'i'));
  EXPECT_TRUE(pt::call_id(&longest, 0, 0));
  const json::Value too_long(std::string(257, 'i'));
  EXPECT_FALSE(pt::call_id(&too_long, 0, 0));
}

// Covers missing parts, made-up ids and refusals. In the row with three calls, the made-up ids
// count every call, so the third is "call_1_2" although the second brought its own id. Argument
// text that is not JSON is kept as a string, and absent arguments become an empty object; for
// Anthropic an absent input stays null.
TEST(ProviderTurnReply, ReadingAnswers) {
  const struct {
    ProviderKind kind;
    const char* body;
    bool tools;
    std::uint64_t round;
    std::string text;  // or the error
    std::vector<std::pair<std::string, std::string>> calls;  // id, compact arguments
  } cases[] = {
      {ProviderKind::OpenaiCompatible, R"({"choices":[{"message":{"content":"hi"}}]})", false, 0, "hi", {}},
      {ProviderKind::OpenaiCompatible, R"({})", false, 0, "", {}},
      {ProviderKind::OpenaiCompatible, R"({"choices":[]})", false, 0, "", {}},
      {ProviderKind::OpenaiCompatible,
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"a","arguments":"{\"x\":1}"}},)"
       R"({"id":"c2","function":{"name":"b","arguments":"not json"}},{"function":{"name":"c"}}]}}]})",
       true, 1, "", {{"call_1_0", R"({"x":1})"}, {"c2", R"("not json")"}, {"call_1_2", "{}"}}},
      {ProviderKind::OpenaiCompatible,
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"a"}}]}}]})", false, 0,
       "This agent has no skills switched on, so the tool calls its model asked for were not executed.", {}},
      {ProviderKind::OpenaiCompatible,
       R"({"choices":[{"message":{"tool_calls":[{"id":5,"function":{"name":"a"}}]}}]})", true, 0,
       "The provider returned an unreadable tool call.", {}},
      {ProviderKind::Ollama, R"({"message":{"content":"ok","tool_calls":[{"function":{"name":"a","arguments":{"k":"v"}}}]}})",
       true, 0, "ok", {{"call_0_0", R"({"k":"v"})"}}},
      {ProviderKind::Anthropic,
       R"({"content":[{"type":"thinking","thinking":"x","signature":"s"},{"type":"text","text":"a"},)"
       R"({"type":"server_tool_use","id":"z"},{"type":"text","text":"b"}]})",
       false, 0, "ab", {}},
      {ProviderKind::Anthropic, R"({"content":[{"type":"redacted_thinking","data":"x"}]})", false, 0, "", {}},
      {ProviderKind::Anthropic, R"({"stop_reason":"refusal","content":[{"type":"text","text":"a"}]})", false, 0,
       "The model declined this request.", {}},
      {ProviderKind::Anthropic, R"({"content":"text"})", false, 0, "The provider returned no supported text reply.", {}},
      {ProviderKind::Anthropic, R"({"content":[{"type":"tool_use","id":"t1","name":"a","input":{"q":2}}]})", true, 2,
       "", {{"t1", R"({"q":2})"}}},
      {ProviderKind::Anthropic, R"({"content":[{"type":"tool_use","name":"a"}]})", true, 2, "", {{"call_2_0", "null"}}},
      {ProviderKind::Anthropic, R"({"content":[{"type":"tool_use","id":"t1","name":"a","input":{}}]})", false, 0,
       "This agent has no skills switched on, so the tool calls its model asked for were not executed.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = pt::reply(c.kind, parse(c.body), c.tools, c.round);
    // The text column holds the error sentence for rows that are refused, so a failed answer is
    // compared with it and has no calls to look at.
    if (!reply) {
      EXPECT_EQ(reply.error(), c.text);
      continue;
    }
    EXPECT_EQ(reply->text, c.text);
    ASSERT_EQ(reply->calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(reply->calls[i].id, c.calls[i].first);
      // Compact JSON keeps the quotes of a string, which tells the kept text "not json" from
      // parsed arguments.
      EXPECT_EQ(json::write_compact(reply->calls[i].arguments), c.calls[i].second);
    }
    if (c.kind == ProviderKind::Anthropic) {
      // The content must be kept whole, including blocks that add nothing to the text, such as
      // thinking or server_tool_use, since it is sent back in the next request.
      EXPECT_EQ(reply->content, *parse(c.body).find("content"));
    } else {
      EXPECT_TRUE(reply->content.is_null());
    }
  }
}

}  // namespace
