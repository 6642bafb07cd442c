/*
 * Validates and stores the owner's changes to a team, either its whole configuration or just its
 * state. A save checks everything first, from the revision through workspace, employees and their
 * profiles to recurring work, and only then cancels stale workday jobs, writes the team and
 * audits. Both paths raise the revision, so an editor holding an older copy is refused. Deleting
 * also leaves a tombstone in the store's metadata that keeps the team from becoming active again.
 * No transaction is opened here, so the writes stand or fall together only inside one held by the
 * caller.
 */
#include "server/office/team_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "client/config.h"
#include "common/profile.h"
#include "server/office/actions.h"
#include "server/office/calendar.h"
#include "server/office/clock.h"
#include "server/office/rules.h"

namespace server::office {

namespace fs = std::filesystem;
using common::office::Limits;
using common::office::Workday;

namespace {

// The states `team_state` accepts. A save never picks freely among them: it keeps the stored
// state, or starts a new team as draft or active.
constexpr const char* kTeamStates[] = {"draft", "active", "paused", "deleted", "archived"};

// Both ends of each range count: 8 workers pass, 9 do not. Only the closing grace may be 0, and a
// meeting needs at least 2 turns.
bool limits_supported(const Limits& l) {
  auto in = [](std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; };
  return in(l.max_workers, 1, 8) && in(l.daily_turns, 1, 500) && in(l.meeting_turns, 2, 128) &&
         in(l.meeting_minutes, 1, 120) && in(l.turn_seconds, 10, 3600) && in(l.meetings_per_day, 1, 50) &&
         in(l.closing_grace_minutes, 0, 60);
}

// Error messages carry `shown`, the path as the caller wrote it, and not the resolved location. An
// empty file gives an empty string; a directory can be opened, but the read then fails and is
// reported like other errors.
std::expected<std::string, std::string> read_file(const fs::path& path, std::string_view shown) {
  auto failed = [&](int error) { return std::unexpected(std::string(shown) + ": " + std::strerror(error)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because `close` may overwrite errno.
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The canonical path of a member's profile file inside the agent profiles folder: a sequence of
// plain names, resolved with its links, that must still lie inside the folder.
std::expected<fs::path, std::string> profile_file(const fs::path& profiles_dir, std::string_view relative) {
  const fs::path given(relative);
  bool plain = !relative.empty() && given.is_relative() && !given.has_root_name();
  // Judged part by part on the text as given: "a/../b" is refused although it would stay inside,
  // and "a/" is refused because a trailing slash yields an empty last part.
  for (const auto& part : given) {
    if (part.empty() || part == "." || part == "..") plain = false;
  }
  if (!plain) return std::unexpected("Profile must be a relative path inside agent-profiles");
  std::error_code ec;
  const fs::path root = fs::canonical(profiles_dir, ec);
  if (ec) return std::unexpected("Agent profiles directory is unavailable");
  // `canonical` follows links and fails when the file does not exist. The containment test has to
  // use its result: a link inside the folder that points elsewhere passes the test on names above
  // and is only caught afterwards.
  const fs::path found = fs::canonical(root / given, ec);
  if (ec) return std::unexpected("Profile not found: " + std::string(relative));
  if (!within(found, root)) return std::unexpected("Profile path escapes agent-profiles");
  return found;
}

// The member's profile as the office would run it: read, laid over the default client
// configuration with the team's workspace as working folder and no opening message, and judged
// by the profile rules.
std::expected<void, std::string> check_profile(const TeamScope& scope, const common::office::Member& m,
                                               const std::string& workspace) {
  auto path = profile_file(scope.profiles_dir, m.profile_path);
  if (!path) return std::unexpected(path.error());
  auto text = read_file(*path, m.profile_path);
  if (!text) return std::unexpected(text.error());
  auto profile = common::profile::AgentProfile::from_toml(*text);
  if (!profile) return std::unexpected(profile.error());
  // A profile that does not say whether it is human counts as an agent.
  if (profile->human.value_or(false)) return std::unexpected("Employees must use agent profiles");
  auto config = client::Config::defaults();
  if (auto applied = config.apply_profile(*profile); !applied) return std::unexpected(applied.error());
  // Set after the profile is applied, so the team's workspace wins over a working folder named in
  // the profile. The opening message is cleared at this point for the same reason.
  config.workdir = workspace;
  config.initial.reset();
  return config.as_profile().validate();
}

// Cancels the team's workday jobs that a schedule change leaves stale: with the schedule now on,
// queued jobs of a still pending workday that are due later; with it off, every queued and running
// workday job.
std::expected<void, std::string> cancel_stale_workday_jobs(Store& store, const Team& team, std::uint64_t now) {
  const bool enabled = team.schedule.enabled;
  std::vector<std::string_view> scanned = {"queued"};
  if (!enabled) scanned.push_back("running");
  for (std::string_view status : scanned) {
    // The listing is complete before the first cancellation, so changing job statuses does not
    // disturb the loop. It is not limited to one team, hence the filter on team_id.
    auto jobs = store.statuses<Job>("job", status);
    if (!jobs) return std::unexpected(jobs.error());
    for (const Job& job : *jobs) {
      if (job.team_id != team.id || !job.workday_id) continue;
      auto day = store.get<Workday>("workday", *job.workday_id);
      if (!day) return std::unexpected(day.error());
      // With now at 1000 and a pending workday, a queued job due at 1500 is cancelled and one due
      // at 900 stays. Once the workday has left pending, its jobs stay whatever their due time.
      if (enabled && !(day->status == "pending" && job.due_at > now)) continue;
      if (auto cancelled = cancel_job(store, job.id, "Schedule changed", now); !cancelled) return cancelled;
    }
  }
  return {};
}

}  // namespace

// Shared by the deletion that writes the entry and the activation that looks for it, so both must
// build the key here.
std::string tombstone_key(std::string_view team_id) { return "tombstone:" + std::string(team_id); }

// Compares whole path parts, not characters: /a/bc is not within /a/b, though its text starts the
// same. Equal paths count as within. Nothing is resolved here, so callers pass canonical paths.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Works on its own copy of the team and returns it as stored, with the generated ids, the
// canonical workspace and the new revision that the next save must send back.
std::expected<Team, std::string> save_team(TeamScope& scope, Team team) {
  Store& store = scope.store;
  const std::uint64_t at = now();
  if (auto ok = bounded(team.name, 1, 80, "Team name"); !ok) return std::unexpected(ok.error());
  if (auto ok = bounded(team.mission, 1, 16000, "Mission"); !ok) return std::unexpected(ok.error());
  if (auto ok = bounded(team.owner_name, 1, 64, "CEO name"); !ok) return std::unexpected(ok.error());

  std::optional<Team> stored;
  if (!team.id.empty()) {
    // `maybe` treats a missing team as no error. An id that matches nothing therefore leads to
    // creation, where it is replaced by a new one.
    auto found = store.maybe<Team>("team", team.id);
    if (!found) return std::unexpected(found.error());
    stored = std::move(*found);
  }
  if (stored) {
    // Two windows both load revision 4; the first save stores 5, and the second, still sending 4,
    // is refused instead of overwriting it.
    if (team.revision != stored->revision) {
      return std::unexpected("Team changed in another window; refresh before saving");
    }
    if (stored->state == "deleted") return std::unexpected("Removed team configuration cannot be edited");
    // Taken from the store whatever the request says, so a save cannot change the state; that goes
    // through `team_state` with its tombstone check.
    team.state = stored->state;
    team.created_at = stored->created_at;
  } else {
    team.id = id("team");
    // Any requested state other than draft becomes active, so a new team cannot start out paused,
    // archived or deleted.
    team.state = team.state == "draft" ? "draft" : "active";
    team.created_at = at;
  }

  if (auto ok = calendar::validate(team.schedule); !ok) return std::unexpected(ok.error());
  // Only the step from off to on is refused, a new team counting as off. A team whose schedule is
  // already on can be saved with it on, and a fixture scope is exempt.
  if (team.schedule.enabled && (!stored || !stored->schedule.enabled) && !scope.fixture) {
    return std::unexpected(
        "Save with scheduling disabled, review Schedule preview and Provider readiness, then explicitly Activate "
        "schedule");
  }
  if (team.members.empty() || team.members.size() > 24) return std::unexpected("Choose 1\u201324 employees");
  if (!limits_supported(team.limits)) return std::unexpected("Office limits are outside the supported range");

  std::error_code ec;
  const fs::path workspace = fs::canonical(fs::path(team.workspace), ec);
  // ec is tested before `is_directory` reuses it, so a failed resolution is not lost.
  if (ec || team.workspace.empty() || !fs::is_directory(workspace, ec)) {
    return std::unexpected("Choose an existing workspace folder");
  }
  const fs::path office_dir = fs::canonical(scope.office_dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Tested both ways because either nesting would put office files within reach of work in the
  // team's folder; the same folder for both is refused too. Both paths are canonical by now, so a
  // link cannot hide the overlap.
  if (within(workspace, office_dir) || within(office_dir, workspace)) {
    return std::unexpected("The team workspace must be separate from office database and owner credentials");
  }
  // Replaced before the employee loop, since the profile check takes this form as working folder.
  team.workspace = invocation_path(workspace);

  std::set<std::string> member_ids;
  for (auto& m : team.members) {
    // Filled in before the checks below, so generated ids pass the same length and duplicate tests
    // as supplied ones.
    if (m.id.empty()) m.id = id("member");
    if (auto ok = bounded(m.id, 1, 128, "Employee identity"); !ok) return std::unexpected(ok.error());
    if (m.id == "owner") {
      return std::unexpected("Employee identity 'owner' is reserved for authenticated CEO commands");
    }
    if (auto ok = bounded(m.name, 1, 64, "Employee name"); !ok) return std::unexpected(ok.error());
    if (m.id.starts_with("guest:")) {
      return std::unexpected("Guest handles are reserved for validated cross-team invitations");
    }
    if (auto ok = bounded(m.role, 1, 64, "Employee role"); !ok) return std::unexpected(ok.error());
    if (auto ok = bounded(m.responsibility, 0, 6000, "Responsibility"); !ok) return std::unexpected(ok.error());
    if (!member_ids.insert(m.id).second) return std::unexpected("Duplicate employee identity");
    // Optional: an empty value means no shared identity and skips the length check.
    if (!m.identity_id.empty()) {
      if (auto ok = bounded(m.identity_id, 1, 128, "Shared identity"); !ok) return std::unexpected(ok.error());
    }
    // Comes after the cheaper field checks because it opens and parses a file for each employee.
    if (auto ok = check_profile(scope, m, team.workspace); !ok) return std::unexpected(ok.error());
  }

  // One of the two is enough: a leader that `member` refuses is tolerated as long as the appointed
  // acting leader is found.
  const bool leader_enabled = member(team.members, team.leader_id).has_value();
  const bool acting_enabled =
      team.policy.acting_leader_id && member(team.members, *team.policy.acting_leader_id).has_value();
  if (!leader_enabled && !acting_enabled) {
    return std::unexpected("Select an available leader or an explicitly appointed acting leader");
  }
  if (auto ok = operations::validate_policy(team); !ok) return std::unexpected(ok.error());

  std::set<std::string> template_ids;
  for (auto& t : team.work_templates) {
    if (auto ok = bounded(t.title, 1, 160, "Recurring work title"); !ok) return std::unexpected(ok.error());
    if (auto ok = bounded(t.prompt, 1, 16000, "Recurring instructions"); !ok) return std::unexpected(ok.error());
    // An employee who is still named in recurring work cannot be dropped from the team; the save
    // fails until that work is reassigned or removed.
    if (auto ok = member(team.members, t.member_id); !ok) return std::unexpected(ok.error());
    if (auto ok = calendar::time(t.local_time); !ok) return std::unexpected(ok.error());
    if (t.id.empty()) t.id = id("template");
    if (auto ok = bounded(t.id, 1, 128, "Recurring work identity"); !ok) return std::unexpected(ok.error());
    if (!template_ids.insert(t.id).second) return std::unexpected("Duplicate recurring work identity");
  }
  if (team.work_templates.size() > 32) return std::unexpected("A team supports up to 32 recurring assignments");

  // Comparing the serialized schedules catches a change in any serialized field, while a save that
  // leaves the schedule alone keeps its queued jobs. This is the first write of the save, placed
  // after every check.
  if (stored && (stored->schedule.enabled != team.schedule.enabled ||
                 common::office::compact(stored->schedule) != common::office::compact(team.schedule))) {
    if (auto ok = cancel_stale_workday_jobs(store, team, at); !ok) return std::unexpected(ok.error());
  }

  // For an existing team the check near the top made this equal to the stored revision, so 4
  // becomes 5 without a gap.
  team.revision += 1;
  team.updated_at = at;
  if (auto ok = put_team(store, team); !ok) return std::unexpected(ok.error());
  const std::string content = "CEO saved team configuration revision " + std::to_string(team.revision) +
                              ". Leader: " + team.leader_id +
                              ". Schedule enabled: " + (team.schedule.enabled ? "true" : "false") + ".";
  if (auto ok = audit(store, team.id, std::nullopt, std::nullopt, std::nullopt, "owner", content, at); !ok) {
    return std::unexpected(ok.error());
  }
  return team;
}

// Asking for the state a team already has is not a special case: it still raises the revision and
// writes an audit record.
std::expected<Team, std::string> team_state(Store& store, std::string_view team_id, std::string_view state) {
  const std::uint64_t at = now();
  bool known = false;
  for (const char* s : kTeamStates) known = known || state == s;
  if (!known) return std::unexpected("Invalid team state");
  auto team = store.get<Team>("team", team_id);
  if (!team) return std::unexpected(team.error());
  if (team->state == "deleted" && state == "active") {
    return std::unexpected("Deleted teams must be archived or explicitly recreated");
  }
  // The test on the current state above misses the detour from deleted through archived to active,
  // where the team no longer reads as deleted. The tombstone survives archiving and stops it here.
  if (state == "active") {
    auto tomb = store.meta(tombstone_key(team->id));
    if (!tomb) return std::unexpected(tomb.error());
    if (*tomb) {
      return std::unexpected(
          "Removed identities remain revoked. Restore as archive for review, or create a replacement team with new "
          "identities.");
    }
  }
  team->state = std::string(state);
  team->updated_at = at;
  team->revision += 1;
  if (state == "deleted") {
    // Only deletion switches the schedule off in the configuration; pausing and archiving keep the
    // setting. The tombstone's value is the time of deletion, but activation looks only at whether
    // it exists.
    team->schedule.enabled = false;
    if (auto ok = store.set_meta(tombstone_key(team->id), std::to_string(at)); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = put_team(store, *team); !ok) return std::unexpected(ok.error());
  // Applies to draft as well as to paused, archived and deleted: every state but active ends the
  // team's work.
  if (state != "active") {
    if (auto ok = cancel_team(store, team->id, "Team paused, archived or removed", at); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = audit(store, team->id, std::nullopt, std::nullopt, std::nullopt, "owner",
                      "CEO changed team state to " + std::string(state), at);
      !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*team);
}

}  // namespace server::office
