#include "server/office/runtime_output.h"

#include <cstdint>
#include <cstring>
#include <set>

#include "common/unicode.h"
#include "server/office/actions.h"

namespace server::office::runtime {

namespace {

constexpr std::string_view kFence = "```";

// Trailing white space, found from the end: a reply is long and its end is all that matters. An
// ill-formed tail is left to the forward reader, which judges ill-formed bytes as every other
// text rule does.
std::string_view trim_reply_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto d = common::unicode::decode(text, start);
    if (!d.valid || start + d.length != text.size()) return common::unicode::trim_end(text);
    if (!common::unicode::is_white_space(d.scalar)) return text;
    text.remove_suffix(d.length);
  }
  return text;
}
std::string_view trim_reply(std::string_view text) { return trim_reply_end(common::unicode::trim_start(text)); }

// The summary bound, counted in one pass: a text read from JSON is well-formed UTF-8, so its
// characters are its bytes that do not continue a sequence. The shared bound gives the sentence.
bool summary_fits(std::string_view summary) {
  if (summary.find('\0') != std::string_view::npos) return false;
  const std::string_view trimmed = trim_reply(summary);
  // Eight bytes at a time: a continuation byte is 10xxxxxx, so its top bit is set and the bit
  // below it clear.
  std::size_t continuations = 0, i = 0;
  for (; i + 8 <= trimmed.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, trimmed.data() + i, 8);
    // One bit per continuation byte at the bottom of its byte, summed by one multiplication.
    const std::uint64_t marks = ((word & ~(word << 1)) & 0x8080808080808080ULL) >> 7;
    continuations += static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
  }
  for (; i < trimmed.size(); ++i) continuations += (static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80;
  const std::size_t chars = trimmed.size() - continuations;
  return chars >= 1 && chars <= kMaxSummary;
}

// One Markdown code fence around the reply, "```json" or a bare one; prefix and suffix never
// overlap, and an opening fence without a closing one leaves the text as it is.
std::string_view strip_fence(std::string_view text) {
  if (!text.starts_with(kFence) || !text.ends_with(kFence)) return text;
  if (text.starts_with("```json") && text.size() >= 10) return text.substr(7, text.size() - 10);
  if (text.size() >= 6) return text.substr(3, text.size() - 6);
  return text;
}

// The first object member, at any depth, whose key an earlier member of the same object holds.
const common::json::Value* repeated_key(const common::json::Value& v, std::string* key) {
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (const auto* found = repeated_key(e, key)) return found;
  } else if (v.is_object()) {
    const auto& members = v.as_object();
    std::set<std::string_view> seen;
    for (const auto& [name, value] : members) {
      if (!seen.insert(name).second) {
        *key = name;
        return &value;
      }
      if (const auto* found = repeated_key(value, key)) return found;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<common::json::Value, common::json::ParseError> read_free_value(const common::json::Value& v,
                                                                            const common::json::ReadContext& ctx) {
  auto value = common::json::read_any(v, ctx);
  if (!value) return value;
  std::string key;
  if (const auto* at = repeated_key(v, &key))
    return std::unexpected(ctx.error_at(*at, common::json::says::duplicate_field(key)));
  return value;
}

void write_free_value(std::string& out, const common::json::Value& v) { common::json::write_compact(out, v); }

std::string_view reply_body(std::string_view reply) { return trim_reply(strip_fence(trim_reply(reply))); }

std::expected<Output, std::string> parse_output(std::string_view reply) {
  std::string_view text = reply_body(reply);
  // A reply is at most a few hundred kilobytes: one parse into a tree, whose texts the record
  // then takes over, costs less than checking the text first and reading it a second time.
  auto read = common::json::read_text(
      text,
      [](common::json::Value& v, const common::json::ReadContext& ctx) -> std::expected<Output, common::json::ParseError> {
        return common::json::read<Output>(std::move(v), ctx);
      },
      127);
  if (!read) return std::unexpected("Structured office output could not be read: " + read.error().to_string());
  Output& out = *read;
  if (!summary_fits(out.summary)) {
    if (auto ok = bounded(out.summary, 1, kMaxSummary, "Summary"); !ok) return std::unexpected(ok.error());
  }
  const bool too_many = out.meetings.size() > kMaxMeetings || out.artifacts.size() > kMaxArtifacts ||
                        out.dissent.size() > kMaxDissent || out.assignments.size() > kMaxFollowUps ||
                        out.decisions.size() > kMaxFollowUps || out.files.size() > kMaxFollowUps ||
                        out.blockers.size() > kMaxFollowUps || out.reassignments.size() > kMaxFollowUps ||
                        out.approvals.size() > kMaxFollowUps || out.reviews.size() > kMaxFollowUps;
  if (too_many) return std::unexpected(std::string("Too many proposed follow-ups in one response"));
  return std::move(out);
}

bool holds_nul(std::string_view reply) {
  const std::string_view text = reply_body(reply);
  for (std::size_t at = text.find("u0000"); at != std::string_view::npos; at = text.find("u0000", at + 1)) {
    // An escape when an odd number of backslashes stands before it.
    std::size_t slashes = 0;
    while (slashes < at && text[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 1) return true;
  }
  return false;
}

}  // namespace server::office::runtime
