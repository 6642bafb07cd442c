/*
 * Pins down how an HTTP model provider connection is checked, turned into requests and carried to
 * a worker process, mostly through tables of inputs and expected results run by a loop. Small
 * helpers build a connection, a startup line and a client configuration that are valid by default,
 * so a case can spoil one thing at a time. Error sentences are compared word for word, which makes
 * their wording part of the contract. The later tests cover image and usage parsing, then the
 * worker's input and output text, and end with erasing keys from memory.
 */
#include "client/backend/http_provider.h"

#include <gtest/gtest.h>

#include "common/base64.h"

namespace {

namespace hp = client::backend::http_provider;
using common::model_provider::ProviderKind;

// The letters are lower case on purpose: a resolve case below supplies the same digits in upper
// case and expects no match, so ids are compared as exact text.
constexpr const char* kId = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr const char* kNoKey = "This provider connection has no API key. Set it in Model providers.";
constexpr const char* kInvalid = "Invalid provider connection.";
constexpr const char* kBadFrame = "Invalid provider connection startup frame.";

// Nothing is checked here, so the tests can also build connections that validation must refuse. A
// key of nullopt means no key at all, which is a different case from an empty string.
hp::Connection connection(ProviderKind kind, std::string endpoint, std::optional<std::string> key) {
  hp::Connection c;
  c.id = kId;
  c.name = "Local";
  c.kind = kind;
  c.endpoint = std::move(endpoint);
  c.api_key = std::move(key);
  return c;
}

// A missing key is accepted for Ollama and for an OpenAI-compatible server on a loopback host, in
// its name, IPv4 and IPv6 forms. The same kind on a remote host needs a key.
TEST(HttpProviderConnection, ValidateTable) {
  const struct {
    ProviderKind kind;
    const char* endpoint;
    // A key that is present must be well formed even where none is required: empty text, a space
    // or a tab is refused. The length limit is inclusive, so 4096 characters pass and 4097 fail.
    std::optional<std::string> key;
    const char* error;  // nullptr: valid
  } cases[] = {
      {ProviderKind::Ollama, "http://127.0.0.1:11434", std::nullopt, nullptr},
      {ProviderKind::OpenaiCompatible, "http://localhost:8080/v1", std::nullopt, nullptr},
      {ProviderKind::OpenaiCompatible, "http://127.0.0.1:8080/v1", std::nullopt, nullptr},
      {ProviderKind::OpenaiCompatible, "http://[::1]:8080/v1", std::nullopt, nullptr},
      {ProviderKind::OpenaiCompatible, "https://api.example.com/v1", std::nullopt, kNoKey},
      {ProviderKind::OpenaiCompatible, "https://api.example.com/v1", "sk-1", nullptr},
      {ProviderKind::Anthropic, "https://api.anthropic.com", std::nullopt, kNoKey},
      {ProviderKind::Anthropic, "https://api.anthropic.com", "sk-ant", nullptr},
      {ProviderKind::Ollama, "http://127.0.0.1:11434", "", kInvalid},
      {ProviderKind::Ollama, "http://127.0.0.1:11434", "has space", kInvalid},
      {ProviderKind::Ollama, "http://127.0.0.1:11434", std::string(4096, 'k'), nullptr},
      {ProviderKind::Ollama, "http://127.0.0.1:11434", std::string(4097, 'k'), kInvalid},
      {ProviderKind::Ollama, "http://127.0.0.1:11434", "tab\tkey", kInvalid},
  };
  for (const auto& c : cases) {
    const auto checked = connection(c.kind, c.endpoint, c.key).validate();
    SCOPED_TRACE(c.endpoint);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    } else {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_TRUE(checked->pathname().ends_with("/"));
    }
  }
  // The identity and the name are checked by the provider connection's own rules.
  auto nil = connection(ProviderKind::Ollama, "http://127.0.0.1:11434", std::nullopt);
  // A nil UUID has the right shape but identifies nothing, so it is refused with the general
  // sentence although the rest of the connection is valid.
  nil.id = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(nil.validate().error(), kInvalid);
}

// The kind decides how the key travels: as a bearer token for OpenAI-compatible servers, or as
// x-api-key beside a version header for Anthropic. Without a key, the expected header list is
// empty rather than holding a blank credential.
TEST(HttpProviderConnection, RequestCarriesTheKindsAuthentication) {
  const struct {
    ProviderKind kind;
    const char* endpoint;
    std::optional<std::string> key;
    const char* route;
    const char* target;
    // Compared as a vector, so the order of the headers matters as well as their content, and an
    // additional header would fail the case.
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {ProviderKind::OpenaiCompatible, "http://127.0.0.1:9/v1", "sk-1", "chat/completions", "/v1/chat/completions",
       {{"Authorization", "Bearer sk-1"}}},
      {ProviderKind::OpenaiCompatible, "http://127.0.0.1:9/v1", std::nullopt, "chat/completions",
       "/v1/chat/completions", {}},
      {ProviderKind::Ollama, "http://127.0.0.1:9", std::nullopt, "api/chat", "/api/chat", {}},
      {ProviderKind::Anthropic, "https://api.anthropic.com", "sk-ant", "v1/messages", "/v1/messages",
       {{"anthropic-version", "2026-10-21"}, {"x-api-key", "sk-ant"}}},
  };
  for (const auto& c : cases) {
    const auto conn = connection(c.kind, c.endpoint, c.key);
    auto client = conn.client(30);
    ASSERT_TRUE(client) << client.error();
    // The route has no leading slash and is joined to the endpoint's path: "/v1" with
    // "chat/completions" gives the target "/v1/chat/completions", while an endpoint without a path
    // gives "/api/chat".
    auto request = conn.request(*client, "POST", c.route);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->headers, c.headers);
    EXPECT_EQ(request->method, "POST");
  }
}

// The total timeout is held between 5 and 3600 seconds, both ends included. The table probes each
// edge from both sides: 4 becomes 5, 5 stays, 3600 stays and 3601 becomes 3600.
TEST(HttpProviderConnection, ClientTimeoutIsClamped) {
  const struct {
    std::uint64_t given;
    std::int64_t seconds;
  } cases[] = {{0, 5}, {4, 5}, {5, 5}, {300, 300}, {3600, 3600}, {3601, 3600}, {100000, 3600}};
  const auto conn = connection(ProviderKind::Ollama, "http://127.0.0.1:11434", std::nullopt);
  for (const auto& c : cases) {
    EXPECT_EQ(hp::clamp_timeout(c.given).count(), c.seconds) << c.given;
    // The unclamped value is passed in, which shows that the client applies the limits itself and
    // callers need not clamp first.
    auto client = conn.client(c.given);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->total.count(), c.seconds);
    // The connect timeout stays at 5 seconds whatever total was asked for, so an unreachable
    // server is noticed early even when a turn may last an hour.
    EXPECT_EQ(client->connect.count(), 5);
  }
}

// The key is inserted as raw JSON, so a caller passes null or a text with its own quotes. The
// extra text goes after the inner object closes: `,"extra":1` yields `"apiKey":null},"extra":1}`,
// a second member of the outer object.
std::string frame(std::string_view kind, std::string_view key = "null", std::string_view extra = "") {
  return std::string(R"({"providerConnection":{"id":")") + kId + R"(","name":"Local","kind":")" + std::string(kind) +
         R"(","endpoint":"http://127.0.0.1:11434","apiKey":)" + std::string(key) + "}" + std::string(extra) + "}";
}

// Two layers of refusal are told apart. A line with the wrong shape, an unknown kind spelling or a
// repeated member gets the frame sentence; a well-formed frame whose connection breaks a rule gets
// that rule's own sentence. The Anthropic case shows that a loopback endpoint does not excuse that
// kind from having a key.
TEST(HttpProviderStartupFrame, DecodeTable) {
  const struct {
    // A closing CR LF is tolerated, but other text after the object is not, so " x" spoils an
    // otherwise good frame.
    std::string line;
    const char* error;  // nullptr: decoded
  } cases[] = {
      {frame("ollama"), nullptr},
      {frame("ollama") + "\r\n", nullptr},
      {frame("ollama", R"("k-1")"), nullptr},
      {frame("ollama", R"("")"), kInvalid},
      {frame("OpenAI"), kBadFrame},
      {frame("Ollama"), kBadFrame},
      {frame("ollama", "null", R"(,"extra":1)"), kBadFrame},
      {frame("ollama", "null", R"(,"providerConnection":{})"), kBadFrame},
      {frame("ollama") + " x", kBadFrame},
      {R"({"providerConnection":{"id":"x"}})", kBadFrame},
      {"[]", kBadFrame},
      {"", kBadFrame},
      {frame("anthropic"), kNoKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto decoded = hp::StartupFrame::decode(c.line);
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    } else {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->id, kId);
    }
  }
  // A key inside the connection, repeated: refused like any other repeated key.
  EXPECT_EQ(hp::StartupFrame::decode(R"({"providerConnection":{"id":")" + std::string(kId) +
                                     R"(","name":"a","name":"b","kind":"ollama","endpoint":"http://127.0.0.1:1"}})")
                .error(),
            kBadFrame);
}

// This baseline must resolve without error: the command word names the connection's kind, both ids
// agree, a model is set and access is Discuss. The resolve cases depend on that, since each
// failure has to come from the one change made.
client::Config http_config() {
  auto config = client::Config::defaults();
  config.backend = client::BackendKind::Cli;
  config.command = "ollama";
  config.model = "llama3";
  config.capability = common::profile::Capability::Discuss;
  config.provider_connection_id = kId;
  // The connection is shared as const, so a case that needs a different one replaces the pointer
  // instead of editing the object.
  config.provider_connection =
      std::make_shared<const hp::Connection>(connection(ProviderKind::Ollama, "http://127.0.0.1:11434", std::nullopt));
  return config;
}

// Covers the refusals of resolve together with settings that must not be refused, such as visible
// browser control. An id that differs from the supplied connection's is reported exactly like a
// connection that was never supplied.
TEST(HttpProviderResolve, SevenSentences) {
  const std::string kind_changed = "The provider connection type changed. Review the agent.";
  const std::string conversation_only = "HTTP providers require a selected model and Conversation only access.";
  const struct {
    const char* what;
    std::function<void(client::Config&)> change;
    std::string error;  // empty: resolved
  } cases[] = {
      {"valid", [](client::Config&) {}, ""},
      {"no connection id", [](client::Config& c) { c.provider_connection_id.reset(); },
       "Choose a provider connection for this agent."},
      {"not supplied", [](client::Config& c) { c.provider_connection.reset(); },
       "This agent's provider connection was not supplied when it started. Add the connection in Model providers "
       "and start the agent from the desktop app."},
      {"other id", [](client::Config& c) { c.provider_connection_id = "3F2B8C1E-4D5A-4B6C-8D7E-9F0A1B2C3D4E"; },
       "This agent's provider connection was not supplied when it started. Add the connection in Model providers "
       "and start the agent from the desktop app."},
      {"command of another kind", [](client::Config& c) { c.command = "anthropic"; }, kind_changed},
      {"codex backend", [](client::Config& c) { c.backend = client::BackendKind::Codex; }, kind_changed},
      {"invalid connection",
       [](client::Config& c) {
         // The id and kind still match the configuration, so resolve gets as far as the
         // connection's own validation, and the space in the key is what fails.
         auto bad = connection(ProviderKind::Ollama, "http://127.0.0.1:11434", "with space");
         c.provider_connection = std::make_shared<const hp::Connection>(bad);
       },
       kInvalid},
      {"no model", [](client::Config& c) { c.model.reset(); }, conversation_only},
      {"model with trailing space", [](client::Config& c) { c.model = "llama3 "; }, conversation_only},
      {"inspect", [](client::Config& c) { c.capability = common::profile::Capability::Inspect; }, conversation_only},
      {"writable folder", [](client::Config& c) { c.additional_writable_folders = {"/tmp"}; }, conversation_only},
      {"web search", [](client::Config& c) { c.permissions.web_search = true; },
       "HTTP providers can use browser control, approved Windows apps, desktop screenshots and plugins. Web search, "
       "command network and custom tool connections need Claude or Codex."},
      {"browser is allowed", [](client::Config& c) { c.permissions.visible_browser = true; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that one case's change cannot leak into the next.
    auto config = http_config();
    c.change(config);
    auto resolved = hp::resolve(config);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(resolved->id, kId);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
}

// The command must match a kind's word exactly, with no trimming or case folding, and only under
// the Cli backend. The word "ollama" under Codex therefore yields no kind.
TEST(HttpProviderResolve, KindNeedsTheExactCommandWord) {
  const struct {
    client::BackendKind backend;
    std::optional<std::string> command;
    std::optional<ProviderKind> kind;
  } cases[] = {
      {client::BackendKind::Cli, "ollama", ProviderKind::Ollama},
      {client::BackendKind::Cli, "openai_compatible", ProviderKind::OpenaiCompatible},
      {client::BackendKind::Cli, "anthropic", ProviderKind::Anthropic},
      {client::BackendKind::Cli, "Ollama", std::nullopt},
      {client::BackendKind::Cli, " ollama", std::nullopt},
      {client::BackendKind::Cli, "claude", std::nullopt},
      {client::BackendKind::Cli, std::nullopt, std::nullopt},
      {client::BackendKind::Codex, "ollama", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = client::Config::defaults();
    config.backend = c.backend;
    config.command = c.command;
    EXPECT_EQ(hp::kind(config), c.kind) << c.command.value_or("(none)");
    // Keeps the yes-or-no helper in step with the kind lookup: a configuration counts as HTTP
    // exactly when a kind was found.
    EXPECT_EQ(hp::is_http(config), c.kind.has_value());
  }
}

// The type comes from the leading bytes of the decoded image. Each accepted signature is paired
// with the same bytes cut one short, 7 of 8 for PNG and 2 of 3 for JPEG, to show that a partial
// match is not enough.
TEST(HttpProviderImages, ImageTypeTable) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  const struct {
    // The WebP samples are built with an explicit length because they contain zero bytes; a plain
    // literal would end after "RIFF". Empty text is valid base64 for no bytes, so it fails as an
    // unknown format and not as bad encoding.
    std::string text;
    const char* result;
  } cases[] = {
      {common::base64::encode(png), "image/png"},
      {common::base64::encode(png.substr(0, 7)), "Unsupported supplied image format."},
      {common::base64::encode("\xFF\xD8\xFF"), "image/jpeg"},
      {common::base64::encode("\xFF\xD8"), "Unsupported supplied image format."},
      {common::base64::encode(std::string("RIFF\0\0\0\0WEBP", 12)), "image/webp"},
      {common::base64::encode(std::string("RIFF\0\0\0\0WEB", 11)), "Unsupported supplied image format."},
      {common::base64::encode("GIF89a"), "Unsupported supplied image format."},
      {"iVBORw0KGgo", "Invalid supplied image."},   // padding missing
      {"iVBO Rw0KGgo=", "Invalid supplied image."},  // white space
      {"", "Unsupported supplied image format."},
  };
  for (const auto& c : cases) {
    auto type = hp::image_type(c.text);
    // Value and error are both text, so one expected column serves for either outcome.
    EXPECT_EQ(type ? *type : type.error(), c.result) << c.text;
  }
}

// Usage is reported whole or not at all. Negative, fractional or quoted counts and a missing
// output count give nullopt. Ollama may omit its prompt count, which then counts as 0, whereas an
// OpenAI-compatible answer without one is refused.
TEST(HttpProviderUsage, ReportedUsageTable) {
  using common::usage::TokenUsage;
  const struct {
    ProviderKind kind;
    const char* answer;
    // Anthropic input is the sum of the plain and cache counts: 10 + 2 + 3 gives 15, with a null
    // cache count taken as 0. A sum past the 64-bit maximum, tried with that maximum plus 1, gives
    // no usage instead of wrapping to a small number.
    std::optional<TokenUsage> usage;
  } cases[] = {
      {ProviderKind::Ollama, R"({"prompt_eval_count":3,"eval_count":4})", TokenUsage{3, 4}},
      {ProviderKind::Ollama, R"({"eval_count":4})", TokenUsage{0, 4}},
      {ProviderKind::Ollama, R"({"prompt_eval_count":null,"eval_count":4})", TokenUsage{0, 4}},
      {ProviderKind::Ollama, R"({"prompt_eval_count":3})", std::nullopt},
      {ProviderKind::Ollama, R"({"prompt_eval_count":-1,"eval_count":4})", std::nullopt},
      {ProviderKind::OpenaiCompatible, R"({"usage":{"prompt_tokens":5,"completion_tokens":6}})", TokenUsage{5, 6}},
      {ProviderKind::OpenaiCompatible, R"({"usage":{"prompt_tokens":1.5,"completion_tokens":6}})", std::nullopt},
      {ProviderKind::OpenaiCompatible, R"({"usage":{"prompt_tokens":"5","completion_tokens":6}})", std::nullopt},
      {ProviderKind::OpenaiCompatible, R"({"usage":{"completion_tokens":6}})", std::nullopt},
      {ProviderKind::OpenaiCompatible, R"({})", std::nullopt},
      {ProviderKind::Anthropic,
       R"({"usage":{"input_tokens":10,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":7}})",
       TokenUsage{15, 7}},
      {ProviderKind::Anthropic, R"({"usage":{"input_tokens":10,"cache_read_input_tokens":null,"output_tokens":7}})",
       TokenUsage{10, 7}},
      {ProviderKind::Anthropic,
       R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":1,"output_tokens":7}})",
       std::nullopt},
      {ProviderKind::Anthropic, R"({"usage":{"input_tokens":10}})", std::nullopt},
      {ProviderKind::Anthropic, R"({"usage":{"input_tokens":10,"output_tokens":7,"cache_read_input_tokens":-2}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = common::json::parse(c.answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(hp::reported_usage(c.kind, *answer), c.usage) << c.answer;
  }
}

TEST(HttpProviderWorkerProtocol, InputRoundTripsAndIsStrict) {
  auto config = http_config();
  config.timeout_seconds = 77;
  const auto conn = connection(ProviderKind::OpenaiCompatible, "http://127.0.0.1:9/v1", "sk-secret");
  // The image goes in as raw bytes and comes out as base64, so the 8 signature bytes become 12
  // characters with one "=" of padding.
  auto bytes = hp::worker_input(conn, config, "the \"prompt\"\n", {std::string("\x89PNG\r\n\x1a\n", 8)});
  ASSERT_TRUE(bytes);
  // The full text is compared, which fixes the member order, the names and the escaping of the
  // quotes and line feed in the prompt.
  EXPECT_EQ(bytes->text(),
            std::string(R"({"connection":{"id":")") + kId +
                R"(","name":"Local","kind":"openai_compatible","endpoint":"http://127.0.0.1:9/v1","apiKey":"sk-secret"},)"
                R"("model":"llama3","prompt":"the \"prompt\"\n","images":["iVBORw0KGgo="],"timeoutSeconds":77})");
  auto read = hp::read_worker_input(bytes->text());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->connection.api_key, "sk-secret");
  EXPECT_EQ(read->prompt, "the \"prompt\"\n");
  // Reading does not decode the images; they remain base64 text in the worker's input.
  EXPECT_EQ(read->images, std::vector<std::string>{"iVBORw0KGgo="});
  EXPECT_EQ(read->timeout_seconds, 77u);

  const std::string text = bytes->text();
  // Dropping the last character removes the outer closing brace, so the appended member joins the
  // top-level object. Unknown and repeated members are both refused; white space after the object
  // is allowed, but a stray character is not.
  const struct {
    std::string input;
    bool valid;
  } cases[] = {
      {text, true},
      {text + " \n\t", true},
      {text + "x", false},
      {"{}", false},
      {text.substr(0, text.size() - 1) + R"(,"extra":1})", false},
      {text.substr(0, text.size() - 1) + R"(,"model":"again"})", false},
      {R"(["a"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hp::read_worker_input(c.input).has_value(), c.valid) << c.input;

  // The writer refuses a configuration without a model, so the mistake is reported before any
  // input text exists to hand over.
  config.model.reset();
  EXPECT_EQ(hp::worker_input(conn, config, "p", {}).error(), "Choose a model.");
}

// The writer puts in a null usage when there is none, while the reader accepts both null and a
// missing member. Spaces and line feeds around the reply text are kept in both directions.
TEST(HttpProviderWorkerProtocol, OutputWriterAndReader) {
  EXPECT_EQ(hp::write_worker_output({"hi", std::nullopt}), R"({"text":"hi","usage":null})");
  EXPECT_EQ(hp::write_worker_output({" a\n", common::usage::TokenUsage{1, 2}}),
            R"({"text":" a\n","usage":{"input_tokens":1,"output_tokens":2}})");
  const struct {
    const char* line;
    // A usage object that lacks one of its counts makes the whole line unreadable; the text is not
    // kept with the usage dropped.
    std::optional<hp::WorkerOutput> output;
  } cases[] = {
      {R"({"text":"  hi  "})", hp::WorkerOutput{"  hi  ", std::nullopt}},
      {R"({"text":"hi","usage":null})", hp::WorkerOutput{"hi", std::nullopt}},
      {R"({"text":"hi","usage":{"input_tokens":1,"output_tokens":2}})" "\n",
       hp::WorkerOutput{"hi", common::usage::TokenUsage{1, 2}}},
      {R"({"text":"hi","other":1})", std::nullopt},
      {R"({"text":"hi","text":"again"})", std::nullopt},
      {R"({"usage":null})", std::nullopt},
      {R"({"text":"hi","usage":{"input_tokens":1}})", std::nullopt},
      {R"(["hi",null])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = hp::read_worker_output(c.line);
    // Turns a refusal into nullopt, so the table checks that a line is refused but not which
    // sentence is given.
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.output) << c.line;
  }
}

TEST(HttpProviderFailure, TransportSentences) {
  EXPECT_EQ(hp::transport_error(hp::TransportFault::TimedOut).text(),
            "The provider timed out. A local model may still be loading; check its server before trying again. No "
            "automatic retry was sent.");
  EXPECT_EQ(hp::transport_error(hp::TransportFault::NotConnected).text(),
            "Could not reach the provider. Start Ollama or your API server and check the base URL, port and network "
            "connection.");
  EXPECT_EQ(hp::transport_error(hp::TransportFault::Broken).text(),
            "The provider connection failed. Check its server and HTTPS certificate.");
  EXPECT_EQ(hp::transport_error(hp::TransportFault::Broken).kind, hp::Failure::Kind::Unreachable);
  EXPECT_EQ(hp::Failure::unauthorized().text(), "The provider rejected this API key or model access.");
}

TEST(HttpProviderSecrets, WipingLeavesNoBytes) {
  hp::SecretText secret(std::string(100, 'k'));
  // The address and capacity must be noted before the wipe, because afterwards the text is empty
  // and the test needs to look at the old bytes.
  const char* storage = secret.text().data();
  const std::size_t capacity = secret.text().capacity();
  secret.wipe();
  EXPECT_TRUE(secret.text().empty());
  // The same storage, overwritten in full.
  ASSERT_EQ(secret.text().data(), storage);
  // Runs over the whole capacity and not just the 100 characters of the key, so leftovers in the
  // spare room would be caught too.
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], '\0') << i;

  // One secret is an object member and the other an array element, so the wipe has to descend into
  // both kinds of container.
  auto tree = common::json::parse(R"({"apiKey":"sk-very-secret-key-0123456789","list":["sk-two-secret-0123456789"]})");
  ASSERT_TRUE(tree);
  hp::wipe(*tree);
  EXPECT_EQ(common::json::write_compact(*tree).find("sk-"), std::string::npos);

  // A short text that a reader moved out of the tree leaves its bytes in the inline buffer.
  auto short_key = common::json::parse(R"({"apiKey":"sk-short-12"})");
  ASSERT_TRUE(short_key);
  // Held by reference, so the checks below look at the string inside the tree and not at a copy.
  std::string& inside = short_key->find("apiKey")->as_string();
  const std::string taken = std::move(inside);
  // Taken after the move, when the string uses its inline buffer. The wipe must clear that buffer
  // even though the string already reports a length of zero.
  const char* inline_storage = inside.data();
  hp::wipe(*short_key);
  ASSERT_EQ(inside.data(), inline_storage);
  // The bound comes from the moved-out copy, 11 characters here, because the emptied string no
  // longer knows how many bytes it held.
  for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(inline_storage[i], '\0') << i;
}

}  // namespace
