/*
 * Table tests for the two pure functions of a turn: the one that maps an answer status to a
 * failure and the one that turns an answer body into JSON. Both loop over rows that hold the input
 * and the exact user-visible sentence, with an empty sentence standing for success. The tables
 * share nothing, and no network is involved.
 */
#include "client/backend/generation.h"

#include <gtest/gtest.h>

namespace {

namespace gen = client::backend::generation;
using client::backend::http_provider::Failure;

// The `tools` flag matters only for 400 and 422, so those appear twice. 299 is the upper edge of
// success, 100 and 302 show that statuses outside 2xx fail even below 400, and 529 belongs with
// 503 rather than with 500.
TEST(GenerationStatus, StatusTable) {
  const std::string rejected_tools =
      "The provider rejected the request. Check that the selected model supports tool calling, which this agent's "
      "skills need, and any images its tools return.";
  const std::string rejected_chat =
      "The provider rejected the request. Check that the selected model supports chat and any supplied images.";
  const std::string busy = "The provider is busy or its request allowance was reached. Try later.";
  const std::string unavailable =
      "The provider is temporarily unavailable or has insufficient resources to load this model. Check its server or "
      "choose a smaller model.";
  const std::string failed = "The provider request failed. Check its server status.";
  const std::string unauthorized = "The provider rejected this API key or model access.";
  const struct {
    unsigned status;
    bool tools;
    std::string text;  // empty: success
  } cases[] = {
      {200, false, ""},
      {204, true, ""},
      {299, false, ""},
      {400, true, rejected_tools},
      {400, false, rejected_chat},
      {422, true, rejected_tools},
      {422, false, rejected_chat},
      {401, false, unauthorized},
      {403, true, unauthorized},
      {404, false, "The provider route or model was not found. Check its base URL and model."},
      {429, false, busy},
      {503, false, unavailable},
      {529, true, unavailable},
      {500, false, failed},
      {302, false, failed},
      {100, false, failed},
      {418, false, failed},
  };
  for (const auto& c : cases) {
    auto failure = gen::status_failure(c.status, c.tools);
    // An absent failure becomes an empty string, so a success row fails here if any failure comes
    // back.
    EXPECT_EQ(failure ? failure->text() : std::string(), c.text) << c.status;
    if (failure) {
      EXPECT_EQ(failure->kind, c.status == 401 || c.status == 403 ? Failure::Kind::Unauthorized : Failure::Kind::Other);
    }
  }
}

// The TooLarge and Interrupted rows carry valid JSON, so their error can come only from `end`. The
// last row is Complete but holds 2,097,153 blanks, one byte over the limit: the length has to be
// checked before parsing, or the row would read as unreadable.
TEST(GenerationBody, BoundedJsonTable) {
  const struct {
    gen::BodyEnd end;
    std::string bytes;
    std::string error;  // empty: parsed
  } cases[] = {
      {gen::BodyEnd::Complete, R"({"a":1})", ""},
      {gen::BodyEnd::Complete, "{\"a\":", "The provider returned an unreadable response."},
      {gen::BodyEnd::Complete, "", "The provider returned an unreadable response."},
      {gen::BodyEnd::TooLarge, R"({"a":1})", "The provider response exceeded its size limit."},
      {gen::BodyEnd::Interrupted, R"({"a":1})", "The provider response was interrupted."},
      {gen::BodyEnd::Complete, std::string(gen::max_answer_bytes + 1, ' '), "The provider response exceeded its size limit."},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    const char* storage = bytes.data();
    const std::size_t capacity = bytes.capacity();
    auto parsed = gen::bounded_json(c.end, bytes);
    EXPECT_EQ(parsed ? std::string() : parsed.error().text(), c.error);
    // The buffer is wiped in full whatever the outcome.
    EXPECT_TRUE(bytes.empty());
    // If the call gave the buffer up, `storage` dangles and must not be read, so the bytes are
    // compared only while the string still owns it.
    if (bytes.data() == storage) {
      for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], '\0');
    }
  }
}

}  // namespace
