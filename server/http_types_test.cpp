/*
 * Checks the request helpers and the route table, mostly with tables of cases that a loop runs
 * through one function. Each loop adds the input to its expectations, so a failure names the row
 * at fault. The framing and routing tables mark acceptance in their own way: a status of 0 in the
 * first, a present kind in the second. The remaining tests compare single results directly.
 */
#include "server/http_types.h"

#include <gtest/gtest.h>

#include "server/routes.h"

namespace server {
namespace {

TEST(HttpTypes, QueryDecodingKeepsTheLastValue) {
  // Both spellings of a space appear, "%20" in the first token and "+" in the second, and the
  // second token replaces the first. A name without "=" is kept with an empty value.
  auto query = decode_query("token=a%20b&x=1&token=c+d&flag");
  EXPECT_EQ(query.at("token"), "c d");
  EXPECT_EQ(query.at("x"), "1");
  EXPECT_EQ(query.at("flag"), "");
}

TEST(HttpTypes, TokenComparison) {
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  // Here the lengths differ, which is decided before any byte is compared.
  EXPECT_FALSE(constant_time_equal("secret", "secret1"));
  EXPECT_FALSE(constant_time_equal("", "x"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(HttpTypes, WebsocketKeysAreSixteenBytesOfBase64) {
  struct Case {
    const char* key;
    bool valid;
  };
  // Sixteen bytes are 128 bits: 21 characters of 6 bits and 2 bits in the 22nd. The other 4 bits
  // of that character must be zero, as in "Q" (010000); "R" (010001) sets one of them, so that key
  // is refused although its length is right.
  const Case cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},    // the example of RFC 6455
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},    // sixteen zero bytes
      {"", false},
      {"dGhlIHNhbXBsZQ==", false},           // 10 bytes
      {"MDEyMzQ1Njc4OWFiY2RlZmc=", false},   // 17 bytes, still 24 characters
      {"MDEyMzQ1Njc4OWFiY2RlZg", false},     // 16 bytes without the padding
      {"dGhlIHNhbXBsZSBub25jZR==", false},   // bits after the last byte
      {"!!!!!!!!!!!!!!!!!!!!!!==", false},
      {"dGhlIHNhbXBs ZSBub25jZQ==", false},  // white space inside
      {"dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ==", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_websocket_key(c.key), c.valid) << c.key;
}

TEST(HttpTypes, OnlyABodyChunkedOnceAndLastIsFramed) {
  struct Case {
    std::vector<std::string_view> transfer_encodings;
    bool content_length;
    unsigned version;
    unsigned status;  // 0: framed, read as usual
  };
  // Where a row breaks several rules, the earlier check decides: "gzip" with a Content-Length gets
  // 400 for the pair of fields, not for its last coding. Only rows that end in a single chunked
  // and name another coding before it reach 501.
  const Case cases[] = {
      {{}, false, 11, 0},
      {{}, true, 10, 0},
      {{"chunked"}, false, 11, 0},
      {{"Chunked"}, false, 11, 0},
      {{" chunked\t"}, false, 11, 0},
      {{", chunked,"}, false, 11, 0},  // empty list elements do not count
      {{"gzip"}, false, 11, 400},
      {{"chunked, gzip"}, false, 11, 400},
      {{"chunked", "gzip"}, false, 11, 400},  // two field lines make one list
      {{""}, false, 11, 400},
      {{" , "}, false, 11, 400},
      {{"chunked;ext=1"}, false, 11, 400},
      {{"xchunked"}, false, 11, 400},
      {{"chunked, chunked"}, false, 11, 400},
      {{"chunked", "chunked"}, false, 11, 400},
      {{"gzip"}, true, 11, 400},
      {{"chunked"}, true, 11, 400},
      {{"chunked"}, false, 10, 400},
      {{"gzip, chunked"}, false, 11, 501},
      {{"gzip", "chunked"}, false, 11, 501},
      {{"identity, chunked"}, false, 11, 501},
  };
  for (const auto& c : cases) {
    const auto refusal = unframed_body_refusal(BodyFraming{c.transfer_encodings, c.content_length, c.version});
    std::string shown;
    for (auto value : c.transfer_encodings) shown += "[" + std::string(value) + "]";
    shown += c.content_length ? " with Content-Length" : "";
    shown += " HTTP/" + std::to_string(c.version);
    // A missing refusal is read as 0, so one comparison covers both framed and refused rows.
    EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << shown;
    if (refusal) {
      EXPECT_FALSE(refusal->body.empty()) << shown;
    }
  }
}

TEST(Routes, TableMatching) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<RouteKind> kind;
    unsigned status;
    bool limited;
  };
  // A known path with the wrong method expects 405 and an unknown path 404. An image id must be
  // one segment that is not empty, so "/chat-images/" and "/chat-images/a/b" are both unknown.
  const Case cases[] = {
      {"GET", "/", RouteKind::service_description, 200, true},
      {"POST", "/", std::nullopt, 405, false},
      {"GET", "/office/v1/command", std::nullopt, 405, false},
      {"POST", "/office/v1/command", RouteKind::office_command, 200, true},
      {"GET", "/office/v1/events", RouteKind::office_events, 200, true},
      {"GET", "/ws", RouteKind::chat_socket, 200, false},
      {"GET", "/ws/", std::nullopt, 404, false},
      {"GET", "/chat-images/abc", RouteKind::chat_image, 200, false},
      {"GET", "/chat-images/", std::nullopt, 404, false},
      {"GET", "/chat-images/a/b", std::nullopt, 404, false},
      {"PUT", "/chat-attachments/abc", std::nullopt, 405, false},
      {"GET", "/missing", std::nullopt, 404, false},
  };
  for (const auto& c : cases) {
    auto match = match_route(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind) << c.method << " " << c.path;
    // The status is compared only for rows without a kind; the 200 in the other rows just fills
    // the field.
    if (!c.kind) {
      EXPECT_EQ(match.status, c.status) << c.method << " " << c.path;
    }
    EXPECT_EQ(match.body_limit.has_value(), c.limited) << c.method << " " << c.path;
  }
  // The id keeps the case it had in the path; lowering it is left to the media lookups.
  EXPECT_EQ(match_route("GET", "/chat-attachments/ABC").id, "ABC");
}

TEST(Routes, ServiceDescription) {
  // The whole text is compared, so a change in key order or spacing fails the test as well.
  // Passing true appends four capabilities to the same first three.
  EXPECT_EQ(service_description(false),
            R"({"capabilities":["message-timestamps","image-attachments","file-attachments"],)"
            R"("protocol":2,"service":"quillmarsh","version":"0.1.0"})");
  EXPECT_EQ(service_description(true),
            R"({"capabilities":["message-timestamps","image-attachments","file-attachments",)"
            R"("persistent-office-v1","persistent-office-v2","office-event-cursor","office-mutual-identity"],)"
            R"("protocol":2,"service":"quillmarsh","version":"0.1.0"})");
}

}  // namespace
}  // namespace server
