/*
 * Turns off automatic scheduling team by team: a team with an enabled schedule is saved disabled
 * under its next revision, has its work cancelled and its unfinished workdays marked interrupted,
 * and gets an audit record. The whole pass shares one transaction, and an error from one team ends
 * it. A team whose schedule is already off is passed over without a write.
 */
#include "server/office/schema_upgrade.h"

#include "server/office/actions.h"
#include "server/office/store.h"

namespace server::office {

namespace {

constexpr const char* kCancelReason =
    "Office contract upgrade requires explicit schedule preview and provider validation";
constexpr const char* kMigrationNote =
    "Office schema 3: history retained; old automatic authority revoked. Preview hours and pass explicit "
    "provider smoke before reactivation.";

std::expected<void, std::string> revoke(Store& store, Team team) {
  const std::uint64_t at = now();
  team.schedule.enabled = false;
  // The revision rises before the save because put_team names the snapshot after it: a team at
  // revision 3 is saved as "team-1:4", and a snapshot of revision 3 is not overwritten.
  team.revision += 1;
  team.updated_at = at;
  if (auto saved = put_team(store, team); !saved) return saved;
  if (auto cancelled = cancel_team(store, team.id, kCancelReason, at); !cancelled) return cancelled;
  auto days = store.list<common::office::Workday>("workday", team.id, store::kAll);
  if (!days) return std::unexpected(std::move(days.error()));
  for (auto& day : *days) {
    if (day.status != "open" && day.status != "pending") continue;
    day.status = "interrupted";
    day.phase = "interrupted";
    if (auto stored = store.put("workday", day.id, team.id, "interrupted", day.starts_at, day.id, day); !stored) {
      return stored;
    }
  }
  return audit(store, team.id, std::nullopt, std::nullopt, std::nullopt, "migration", kMigrationNote, at);
}

}  // namespace

std::expected<void, std::string> upgrade_automatic_teams(Store& store) {
  return store.transaction([&](Store& s) -> std::expected<void, std::string> {
    auto teams = s.list<Team>("team", std::nullopt, store::kAll);
    if (!teams) return std::unexpected(std::move(teams.error()));
    for (auto& team : *teams) {
      if (!team.schedule.enabled) continue;
      if (auto revoked = revoke(s, std::move(team)); !revoked) return revoked;
    }
    return {};
  });
}

}  // namespace server::office
