/*
 * Takes a piece of input material for a team: it checks the request against the stored team,
 * strips secrets from the text and builds a source record with a hash of the result. The new id
 * then takes the superseded one's place among the approved sources, the team is saved at its next
 * revision, and the source, an audit entry and a leader review request follow. An error can come
 * after some of these writes, so undoing them rests on the transaction the caller holds.
 */
#include "server/office/sources.h"

#include <algorithm>

#include "client/backend/connections.h"
#include "common/digest.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/coordinator_work.h"

namespace server::office {

using common::json::Value;

namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// matched again. An empty pattern returns early because it would match without end and the text
// would keep growing.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

bool acceptable_reference(std::string_view uri) {
  if (uri.size() > 2000) return false;
  if (!uri.starts_with("https://") && !uri.starts_with("http://")) return false;
  if (uri.find('@') != std::string_view::npos) return false;
  // Names are matched as plain substrings of a lowered copy, so "api_KEY=1" is refused, and so is
  // "monkey=1", which contains "key=".
  std::string lower(uri);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  for (std::string_view secret : {"token=", "key=", "secret=", "password=", "signature="}) {
    if (lower.find(secret) != std::string::npos) return false;
  }
  return true;
}

std::expected<Value, std::string> source(SourceScope& scope, const common::office::requests::Source& r) {
  Store& store = scope.store;
  const std::uint64_t at = now();
  auto team = store.get<Team>("team", r.team_id);
  if (!team) return std::unexpected(team.error());
  if (team->state == "archived" || team->state == "deleted") {
    return std::unexpected("Retired team inputs cannot be changed");
  }
  if (auto ok = bounded(r.title, 1, 160, "Source title"); !ok) return std::unexpected(ok.error());
  if (auto ok = bounded(r.content, 1, 64000, "Source snapshot"); !ok) return std::unexpected(ok.error());
  if (r.supersedes) {
    auto earlier = store.get<common::office::Source>("source", *r.supersedes);
    if (!earlier) return std::unexpected(earlier.error());
    if (earlier->team_id != r.team_id) return std::unexpected("Superseded source belongs to another team");
  }
  if (r.uri && !acceptable_reference(*r.uri)) {
    return std::unexpected(
        "Use an HTTP source reference without embedded credentials or secret query parameters; retrieval is not "
        "performed automatically");
  }
  std::string content = client::backend::connections::redact(r.content, {});
  content = replace_all(std::move(content), scope.owner_key, "[owner credential redacted]");

  common::office::Source s;
  s.id = id("source");
  s.team_id = r.team_id;
  s.title = r.title;
  // Hashed after redaction and before the move, so the digest belongs to the stored text rather
  // than the submitted one.
  s.sha256 = common::digest::sha256_hex(content);
  s.content = std::move(content);
  s.uri = r.uri;
  s.retrieved_at = at;
  s.data_at = r.data_at;
  s.valid_until = r.valid_until;
  s.supersedes = r.supersedes;
  s.synthetic = r.synthetic;

  auto& approved = team->policy.source_ids;
  // The superseded id leaves before the limit is tested: a full list of 64 drops to 63 and can
  // take the new id. If that id is no longer approved, nothing is erased and a full list is still
  // refused.
  if (r.supersedes) std::erase(approved, *r.supersedes);
  if (approved.size() >= 64) return std::unexpected("Approved source limit reached; supersede an earlier source");
  approved.push_back(s.id);
  team->revision += 1;
  team->updated_at = at;
  if (auto ok = put_team(store, *team); !ok) return std::unexpected(ok.error());
  if (auto ok = store.put("source", s.id, s.team_id, "approved_input", at, s.id, s); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = audit(store, r.team_id, std::nullopt, std::nullopt, std::nullopt, "input",
                      "Human approved source " + s.id + " (synthetic: " + (s.synthetic ? "true" : "false") + ")", at);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok =
          coordinator::request_leader_review(store, *team, std::nullopt, "An authorized input snapshot changed", at);
      !ok) {
    return std::unexpected(ok.error());
  }
  return store::to_json(s);
}

}  // namespace server::office
