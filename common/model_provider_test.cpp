/*
 * Pins the provider checks at their boundaries: exact words, identifier shape, byte limits, URL
 * rules and key requirements. The URL cases run through a table that compares either the
 * normalised address or the refusal sentence, and the connection cases then confirm that
 * validate() passes those results on. The JSON cases read back what to_json() writes and fix the
 * wording of both read errors. The tests share no state and can run in any order.
 */
#include "common/model_provider.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

namespace {

using common::model_provider::ProviderConnection;
using common::model_provider::ProviderKind;
namespace mp = common::model_provider;

TEST(ProviderKind, FromCommandTakesOnlyTheExactWords) {
  EXPECT_EQ(mp::from_command("ollama"), ProviderKind::Ollama);
  EXPECT_EQ(mp::from_command("openai_compatible"), ProviderKind::OpenaiCompatible);
  EXPECT_EQ(mp::from_command("anthropic"), ProviderKind::Anthropic);
  // Covers wrong case, a leading space, a shortened word, an extended word and the empty string,
  // none of which may match.
  for (const char* word : {"Ollama", " ollama", "openai", "anthropic-api", ""}) {
    EXPECT_FALSE(mp::from_command(word)) << word;
  }
  EXPECT_EQ(mp::display_name(ProviderKind::OpenaiCompatible), "OpenAI-compatible endpoint");
  EXPECT_EQ(mp::word(ProviderKind::Anthropic), "anthropic");
}

TEST(ProviderChecks, ValidId) {
  EXPECT_TRUE(mp::valid_id("3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6f"));
  // The same identifier in uppercase is refused, since the hex check accepts lowercase letters
  // only.
  EXPECT_FALSE(mp::valid_id("3F2B8C1E-9D4A-4B6E-8F00-1A2B3C4D5E6F"));
  EXPECT_FALSE(mp::valid_id("00000000-0000-0000-0000-000000000000"));
  // One digit short (35 characters), then one too many (37).
  EXPECT_FALSE(mp::valid_id("3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6"));
  EXPECT_FALSE(mp::valid_id("3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6f0"));
  // Still 36 characters, but the first hyphen has moved from index 8 to 9, so the position check
  // rejects it.
  EXPECT_FALSE(mp::valid_id("3f2b8c1e9-d4a-4b6e-8f00-1a2b3c4d5e6f"));
  EXPECT_FALSE(mp::valid_id("3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6g"));
}

TEST(ProviderChecks, ValidModelAndKey) {
  EXPECT_TRUE(mp::valid_model(std::string(128, 'm')));
  EXPECT_FALSE(mp::valid_model(std::string(129, 'm')));
  EXPECT_FALSE(mp::valid_model(""));
  EXPECT_FALSE(mp::valid_model(" llama3"));
  // The trailing character is a no-break space, so trimming has to recognise Unicode white space
  // and not just ASCII.
  EXPECT_FALSE(mp::valid_model("llama3\u00a0"));
  EXPECT_FALSE(mp::valid_model("llama\n3"));
  // U+0085 is a control character outside ASCII. The escape takes exactly four hex digits, so the
  // 3 after it is ordinary text.
  EXPECT_FALSE(mp::valid_model("llama\u00853"));
  // White space inside a name is allowed; only the ends are restricted.
  EXPECT_TRUE(mp::valid_model("qwen2.5:7b instruct"));
  // 3 bytes of prefix plus 4093 make exactly the 4096 limit.
  EXPECT_TRUE(mp::valid_api_key("sk-" + std::string(4093, 'k')));
  EXPECT_FALSE(mp::valid_api_key(std::string(4097, 'k')));
  EXPECT_FALSE(mp::valid_api_key(""));
  EXPECT_FALSE(mp::valid_api_key("sk key"));
  EXPECT_FALSE(mp::valid_api_key("sk-ключ"));
}

TEST(ProviderChecks, BaseUrl) {
  // The sentences are written out because the constants are private to the source file, so a
  // change of wording must be made in both places.
  const std::string https = "Use HTTPS, or HTTP on localhost, without credentials, query parameters or fragments in the URL.";
  const std::string request = "Enter the provider base URL, not a models or chat request URL.";
  const std::string ollama = "For Ollama, enter its server URL such as http://127.0.0.1:11434 without /api or /v1.";
  const std::string anthropic = "For the Anthropic API, enter https://api.anthropic.com without /v1.";
  struct Case {
    ProviderKind kind;
    std::string endpoint;
    std::string expected;  // the normalised URL or the sentence
  } cases[] = {
      {ProviderKind::Ollama, "http://127.0.0.1:11434", "http://127.0.0.1:11434/"},
      {ProviderKind::Ollama, "http://127.0.0.1:11434/api", ollama},
      {ProviderKind::Ollama, "http://127.0.0.1:11434/v1/", ollama},
      {ProviderKind::Ollama, "http://LOCALHOST:11434", "http://localhost:11434/"},
      {ProviderKind::Ollama, "http://127.8.9.10:11434/base", "http://127.8.9.10:11434/base/"},
      {ProviderKind::Ollama, "http://[::1]:11434", "http://[::1]:11434/"},
      {ProviderKind::OpenaiCompatible, "https://llm.example.test/v1", "https://llm.example.test/v1/"},
      {ProviderKind::OpenaiCompatible, "http://llm.example.test/v1", https},
      {ProviderKind::OpenaiCompatible, "https://llm.example.test/v1/chat/completions", request},
      {ProviderKind::OpenaiCompatible, "https://llm.example.test/v1/models/", request},
      {ProviderKind::OpenaiCompatible, "https://llm.example.test/v1/messages", request},
      {ProviderKind::Ollama, "http://localhost:11434/api/tags", request},
      {ProviderKind::OpenaiCompatible, "https://llm.example.test/v1?x=1", https},
      {ProviderKind::OpenaiCompatible, "https://llm.example.test/v1#top", https},
      {ProviderKind::OpenaiCompatible, "https://llm.example.test/v1?", https},
      {ProviderKind::OpenaiCompatible, "https://me@llm.example.test/", https},
      {ProviderKind::OpenaiCompatible, "https://me:pw@llm.example.test/", https},
      {ProviderKind::OpenaiCompatible, "mailto:llm@example.test", https},
      {ProviderKind::Anthropic, "https://api.anthropic.com/v1", anthropic},
      {ProviderKind::Anthropic, "https://api.anthropic.com/v1/", anthropic},
      {ProviderKind::Anthropic, "https://api.anthropic.com", "https://api.anthropic.com/"},
      {ProviderKind::OpenaiCompatible, "no url", "Enter a valid provider URL."},
      {ProviderKind::OpenaiCompatible, "https://llm.example.test/" + std::string(2024, 'p'),
       "Enter a valid provider URL."},
  };
  for (const auto& c : cases) {
    auto result = mp::base_url(c.kind, c.endpoint);
    // Success and refusal are folded into one string, so a URL accepted by mistake shows up as a
    // mismatch with the expected sentence.
    EXPECT_EQ(result ? result->href() : result.error(), c.expected) << c.endpoint;
  }
  // 2048 bytes is still within the limit.
  auto long_ok = mp::base_url(ProviderKind::OpenaiCompatible, "https://llm.example.test/" + std::string(2023, 'p'));
  // The prefix is 25 bytes, and 25 + 2023 = 2048; the table's case with 2024 is one byte over. The
  // streamed error() is evaluated only on failure, when the result does hold an error.
  EXPECT_TRUE(long_ok) << long_ok.error();
}

TEST(ProviderChecks, ConnectionValidateAndRequiresKey) {
  // The name is exactly 100 bytes long, the longest one accepted.
  ProviderConnection c{"3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6f", std::string(100, 'n'), ProviderKind::OpenaiCompatible,
                       "https://llm.example.test/v1"};
  auto ok = c.validate();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->href(), "https://llm.example.test/v1/");
  // The unary plus converts the lambdas to plain function pointers, giving the list the single
  // element type it needs.
  for (auto change : {+[](ProviderConnection& p) { p.name = std::string(101, 'n'); },
                      +[](ProviderConnection& p) { p.name = "  \t "; },
                      +[](ProviderConnection& p) { p.name = "line\nbreak"; },
                      +[](ProviderConnection& p) { p.id = "3F2B8C1E-9D4A-4B6E-8F00-1A2B3C4D5E6F"; }}) {
    // A fresh copy for each change, so every refusal comes from one fault alone.
    ProviderConnection bad = c;
    change(bad);
    auto result = bad.validate();
    // Stops the test here if the result holds a value, because error() may not be read then.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid provider connection.");
  }
  // Id and name stay valid, so the check reaches the endpoint and its own sentence comes through.
  ProviderConnection insecure = c;
  insecure.endpoint = "http://llm.example.test/";
  EXPECT_EQ(insecure.validate().error(),
            "Use HTTPS, or HTTP on localhost, without credentials, query parameters or fragments in the URL.");

  auto needs = [](ProviderKind kind, std::string endpoint) {
    // The empty id and name would fail validate(), which shows that requires_key() does not depend
    // on them.
    return ProviderConnection{"", "", kind, std::move(endpoint)}.requires_key();
  };
  // For Ollama and Anthropic the kind alone decides: a remote Ollama server needs no key, while
  // Anthropic needs one even on localhost.
  EXPECT_FALSE(needs(ProviderKind::Ollama, "https://far.example.test"));
  EXPECT_TRUE(needs(ProviderKind::Anthropic, "http://localhost"));
  EXPECT_FALSE(needs(ProviderKind::OpenaiCompatible, "http://127.0.0.1:8000/v1"));
  EXPECT_FALSE(needs(ProviderKind::OpenaiCompatible, "http://[::1]:8000"));
  EXPECT_FALSE(needs(ProviderKind::OpenaiCompatible, "http://localhost:8000"));
  EXPECT_TRUE(needs(ProviderKind::OpenaiCompatible, "https://llm.example.test"));
  EXPECT_TRUE(needs(ProviderKind::OpenaiCompatible, "not a url"));
}

}  // namespace

namespace {

TEST(ProviderKind, JsonForm) {
  for (auto kind : {ProviderKind::Ollama, ProviderKind::OpenaiCompatible, ProviderKind::Anthropic}) {
    const auto value = mp::to_json(kind);
    EXPECT_EQ(common::json::write_compact(value), fmt::format("\"{}\"", mp::word(kind)));
    // value() throws if the reading fails, so a broken round trip fails the test.
    EXPECT_EQ(mp::provider_kind_from_json(value).value(), kind);
  }
  // A string with the wrong case reaches the unknown-variant error, while the number below is
  // refused earlier for its type.
  EXPECT_EQ(mp::provider_kind_from_json(common::json::Value("Ollama")).error(),
            "unknown variant `Ollama`, expected one of `ollama`, `openai_compatible`, `anthropic`");
  EXPECT_EQ(mp::provider_kind_from_json(common::json::Value(1)).error(),
            "invalid type: integer `1`, expected enum ProviderKind");
}

}  // namespace
