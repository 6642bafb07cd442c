// The office command gateway: the credential guard, the idempotency receipts and the preflight in
// front of `Office::dispatch`. Part of the `Office` handle (server/office/office.h).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/backend/connections.h"
#include "common/json.h"
#include "common/office/request.h"
#include "server/office/actions.h"
#include "server/office/office.h"

extern char** environ;

namespace server::office {

namespace {

using common::json::Value;
using common::office::ActionKind;
using common::office::OfficeRequest;

constexpr const char* kKnownCredential =
    "Known credential values cannot be saved in Office inputs. Use credential references through the "
    "provider's existing authentication workflow.";
constexpr const char* kCredentialIdentity = "Credential values cannot be used as request identities";
constexpr const char* kInvalidIdentity = "Invalid office request identity";
constexpr const char* kIdentityReused = "Request identity was already used for different work";
constexpr const char* kNotReady =
    "Some employees are not unattended-ready; inspect Provider readiness before activation";

// Actions whose answers are never stored: the identity is ignored for them.
bool receipt_free(ActionKind kind) {
  switch (kind) {
    case ActionKind::Dashboard:
    case ActionKind::SchedulePreview:
    case ActionKind::Readiness:
    case ActionKind::Events:
    case ActionKind::TaskDetail:
    case ActionKind::ExportTeam:
    case ActionKind::Backup:
    case ActionKind::TeamDetail:
    case ActionKind::MeetingDetail:
    case ActionKind::Items:
    case ActionKind::Records:
    case ActionKind::RecordDetail:
    case ActionKind::Artifact:
    case ActionKind::ProfileRevision:
      return true;
    default:
      return false;
  }
}

// The environment's secret-named values of at least 8 bytes, read at every call.
std::vector<std::string> environment_secrets() {
  std::vector<std::string> values;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view pair(*entry);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    auto value = pair.substr(equals + 1);
    if (value.size() >= 8 && client::backend::connections::secret_name(pair.substr(0, equals))) {
      values.emplace_back(value);
    }
  }
  return values;
}

// Whether `text` holds the owner key or one of the environment's secret values.
bool holds_known_credential(std::string_view text, std::string_view owner_key) {
  if (text.find(owner_key) != std::string_view::npos) return true;
  for (const std::string& value : environment_secrets()) {
    if (text.find(value) != std::string_view::npos) return true;
  }
  return false;
}

// A set of texts to look for (each at least four bytes long), all found in one pass over a text.
// Any occurrence of a text at least `shortest_` bytes long covers exactly one position p that is
// a multiple of `stride_` = shortest_ - 3 with its own four bytes from p on within it; so the
// four bytes at every such p, hashed into a small bit table of the four-byte pieces that the
// texts hold at their first `stride_` offsets, rule out almost every place in one read each, and
// only a place whose piece is in the table is compared in full. The reads are independent of each
// other (unlike a skip loop's), so the processor runs them side by side.
class NeedleSet {
 public:
  static constexpr std::size_t kPiece = 4;

  explicit NeedleSet(std::vector<std::string> needles) : needles_(std::move(needles)) {
    std::erase_if(needles_, [](const std::string& n) { return n.size() < kPiece; });
    if (needles_.empty()) return;
    shortest_ = needles_.front().size();
    for (const auto& n : needles_) shortest_ = std::min(shortest_, n.size());
    stride_ = shortest_ - kPiece + 1;
    for (std::size_t i = 0; i < needles_.size(); ++i) {
      for (std::size_t offset = 0; offset < stride_; ++offset) {
        const std::uint32_t h = hash(needles_[i].data() + offset);
        bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
        pieces_.push_back({h, i, offset});
      }
    }
    std::sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) { return a.hash < b.hash; });
  }

  bool found_in(std::string_view text) const {
    if (needles_.empty() || text.size() < shortest_) return false;
    const char* const data = text.data();
    for (std::size_t at = 0; at + kPiece <= text.size(); at += stride_) {
      const std::uint32_t h = hash(data + at);
      if (((bits_[h >> 6] >> (h & 63)) & 1) == 0) continue;
      if (found_around(text, at, h)) return true;
    }
    return false;
  }

 private:
  struct Piece {
    std::uint32_t hash;
    std::size_t needle;
    std::size_t offset;  // where the piece starts in its needle
  };

  // 16 bits of the four bytes at `p`.
  static std::uint32_t hash(const char* p) {
    std::uint32_t piece;
    std::memcpy(&piece, p, sizeof piece);
    return (piece * 0x9E3779B1u) >> 16;
  }

  // Whether a needle whose piece hashes to `h` occurs with that piece at `at`.
  bool found_around(std::string_view text, std::size_t at, std::uint32_t h) const {
    auto it = std::lower_bound(pieces_.begin(), pieces_.end(), h,
                               [](const Piece& piece, std::uint32_t value) { return piece.hash < value; });
    for (; it != pieces_.end() && it->hash == h; ++it) {
      if (it->offset > at) continue;
      const std::size_t start = at - it->offset;
      const std::string& needle = needles_[it->needle];
      if (text.size() - start >= needle.size() && text.compare(start, needle.size(), needle) == 0) return true;
    }
    return false;
  }

  std::vector<std::string> needles_;
  std::size_t shortest_ = 0;
  std::size_t stride_ = 1;
  std::array<std::uint64_t, 1024> bits_{};  // 65536 bits, one per 16-bit hash
  std::vector<Piece> pieces_;
};

// Whether a string of a request's compact text, as the request writer produces it, holds one of
// the needles; member names are not searched, nor the top-level "action" member's value (the
// tag). The text is walked once without building a tree: a string that a ':' follows is a member
// name. A string without escapes is searched where it stands, one with escapes (a quotation
// mark, a backslash or a control character in it) is decoded first, so the search always sees
// the string's own characters.
bool strings_hold(std::string_view text, const NeedleSet& needles) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  auto quote_from = [end](const char* from) {
    return static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
  };
  int depth = 0;
  bool tag_value = false;  // the next value is the top-level "action" member's
  std::string decoded;
  for (const char* at = begin; at < end;) {
    const char c = *at;
    if (c == '{' || c == '[') {
      ++depth;
      tag_value = false;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',') {
      tag_value = false;
    }
    if (c != '"') {
      ++at;
      continue;
    }
    const char* const open = at;
    const char* cursor = open + 1;
    const char* close = quote_from(cursor);
    bool escapes = false;
    while (close) {
      const auto* slash =
          static_cast<const char*>(std::memchr(cursor, '\\', static_cast<std::size_t>(close - cursor)));
      if (!slash) break;
      escapes = true;
      cursor = slash + 2;  // past the escaped character, which cannot end the string
      if (cursor > close) close = cursor < end ? quote_from(cursor) : nullptr;
    }
    // The writer's text always closes its strings; anything else is searched to its end.
    if (!close) return needles.found_in(std::string_view(open + 1, static_cast<std::size_t>(end - open - 1)));
    at = close + 1;
    const std::string_view body(open + 1, static_cast<std::size_t>(close - open - 1));
    if (at < end && *at == ':') {
      tag_value = depth == 1 && body == "action";
      continue;
    }
    if (tag_value) {
      tag_value = false;
      continue;
    }
    if (!escapes) {
      if (needles.found_in(body)) return true;
      continue;
    }
    common::json::Cursor string(text, static_cast<std::size_t>(open - begin));
    if (string.key(decoded) ? needles.found_in(decoded) : needles.found_in(body)) return true;
  }
  return false;
}

// The bytes `value` takes inside a JSON string of the writer's text.
std::string as_written(std::string_view value) {
  std::string quoted;
  common::json::append_string(quoted, value);
  return quoted.substr(1, quoted.size() - 2);
}

bool valid_identity(std::string_view identity) {
  if (identity.empty() || identity.size() > 128) return false;
  for (char c : identity) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The stored answer for a receipt with the same fingerprint; an error for a different one; none
// when the identity was never used.
std::expected<std::optional<Value>, std::string> replay(store::Store& store, std::string_view identity,
                                                        const std::string& fingerprint) {
  auto receipt = store.maybe<Value>("receipt", identity);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (!*receipt) return std::optional<Value>();
  const Value* stored = (*receipt)->find("fingerprint");
  if (!stored || !stored->is_string() || stored->as_string() != fingerprint) {
    return std::unexpected(std::string(kIdentityReused));
  }
  const Value* result = (*receipt)->find("result");
  return std::optional<Value>(result ? *result : Value());
}

const std::string* string_member(const Value& value, std::string_view key) {
  const Value* member = value.find(key);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// Which team a receipt is filed under.
std::string receipt_team(const Value& request, const Value& result) {
  if (const auto* team = string_member(request, "team_id")) return *team;
  if (const auto* team = string_member(result, "team_id")) return *team;
  if (request.find("team") != nullptr) {
    if (const auto* team = string_member(result, "id")) return *team;
  }
  return "_owner";
}

const std::string& team_of(const OfficeRequest& request) {
  if (const auto* readiness = std::get_if<OfficeRequest::Readiness>(&request)) return readiness->team_id;
  return std::get<OfficeRequest::ActivateSchedule>(request).team_id;
}

}  // namespace

std::expected<void, std::string> Office::reject_credential_input(const OfficeRequest& request) const {
  std::vector<std::string> known = environment_secrets();
  known.push_back(owner_key());
  const std::string text = common::office::write_request(request);
  // A string can hold a credential only where the writer's text holds that credential as the
  // writer escapes it, so one skipping pass over the whole text with every credential at once
  // settles the usual request, where nothing matches anywhere. A match may still lie in a member
  // name, in the action's tag or across an escape: then the strings themselves are read.
  std::vector<std::string> written;
  written.reserve(known.size());
  for (const std::string& value : known) written.push_back(as_written(value));
  if (!NeedleSet(std::move(written)).found_in(text)) return {};
  if (strings_hold(text, NeedleSet(std::move(known)))) return std::unexpected(std::string(kKnownCredential));
  return {};
}

std::expected<void, std::string> Office::preflight(const OfficeRequest& request) const {
  if (request.kind() != ActionKind::ActivateSchedule) return {};
  std::vector<common::office::Member> members;
  {
    auto guard = locked();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto team = (*guard)->get<common::office::Team>("team", team_of(request));
    if (!team) return std::unexpected(std::move(team.error()));
    members = std::move(team->members);
  }
  auto answer = readiness(members);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Value* ready = answer->find("ready");
  if (!ready || !ready->is_bool() || !ready->as_bool()) return std::unexpected(std::string(kNotReady));
  return {};
}

std::expected<Value, std::string> Office::command(const OfficeRequest& request) const {
  if (auto refused = reject_credential_input(request); !refused) return std::unexpected(std::move(refused.error()));
  if (request.kind() == ActionKind::Readiness) {
    std::vector<common::office::Member> members;
    {
      auto guard = locked();
      if (!guard) return std::unexpected(std::move(guard.error()));
      auto team = (*guard)->get<common::office::Team>("team", team_of(request));
      if (!team) return std::unexpected(std::move(team.error()));
      members = std::move(team->members);
    }
    return readiness(members);
  }
  if (auto checked = preflight(request); !checked) return std::unexpected(std::move(checked.error()));
  auto guard = locked();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return dispatch(**guard, request);
}

std::expected<Value, std::string> Office::command_with_receipt(const OfficeRequest& request,
                                                               std::optional<std::string_view> identity) const {
  if (auto refused = reject_credential_input(request); !refused) return std::unexpected(std::move(refused.error()));
  if (!identity || receipt_free(request.kind())) return command(request);
  // The same known credential values as the input scan: a secret-named variable with a short
  // value ("1") would otherwise refuse every identity that happens to hold that character.
  if (holds_known_credential(*identity, owner_key())) return std::unexpected(std::string(kCredentialIdentity));
  if (!valid_identity(*identity)) return std::unexpected(std::string(kInvalidIdentity));
  const std::string fingerprint = common::office::fingerprint(request);
  {
    auto guard = locked();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto stored = replay(**guard, *identity, fingerprint);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::move(**stored);
  }
  if (auto checked = preflight(request); !checked) return std::unexpected(std::move(checked.error()));

  auto guard = locked();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return (*guard)->transaction([&](store::Store& store) -> std::expected<Value, std::string> {
    // A call with the same identity may have finished while this one ran its preflight.
    auto stored = replay(store, *identity, fingerprint);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::move(**stored);
    auto result = dispatch(store, request);
    if (!result) return result;
    Value receipt = Value::object();
    receipt.add("fingerprint", fingerprint);
    receipt.add("result", *result);
    const std::string team = receipt_team(common::office::to_value(request), *result);
    if (auto put = store.put_value("receipt", *identity, team, "completed", now(), *identity, receipt); !put) {
      return std::unexpected(std::move(put.error()));
    }
    return result;
  });
}

}  // namespace server::office
