/*
 * Takes one leased job from preparation to a recorded end: a profile and prompt are prepared, the
 * provider's version is checked, the provider turn races a deadline and a cancellation, and the
 * reply is saved or the job failed. The store lock is taken anew for each phase and is not held
 * while the provider works, so the steps in between read the stored job again and go on only while
 * it runs under the same lease. The redaction list built during preparation travels with the run
 * and is applied to what the provider reports. A cancelled run, or one that lost its lease or
 * authority after preparation, ends as stopped and records no failure.
 */
#include "server/office/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/async.h"
#include "client/backend/backend.h"
#include "client/backend/connections.h"
#include "client/backend/instructions.h"
#include "common/digest.h"
#include "common/file_io.h"
#include "common/json.h"
#include "common/profile.h"
#include "common/profile_library.h"
#include "common/relay_program.h"
#include "common/unicode.h"
#include "server/office/actions.h"
#include "server/office/office.h"
#include "server/office/providers.h"
#include "server/office/redaction.h"
#include "server/office/rules.h"
#include "server/office/runs.h"
#include "server/office/runtime_prompt.h"

namespace server::office::runs {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::json::Value;
using common::office::Job;
using common::office::Member;
using common::office::Team;

// Read limit for a profile file: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kProfileBytes = 1 << 20;

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Names one attempt, not the job: id "job-7" on attempt 2 gives "job-7:2". The snapshot and the
// session association are stored under it, so a retry does not overwrite the records of the
// attempt before.
std::string run_key(const Job& job) { return job.id + ":" + std::to_string(job.attempts); }

// A job or attempt id used as a folder name must be one plain name: generated ids always are, but a
// restored or upgraded database could carry anything.
bool plain_component(std::string_view name) {
  // "a/b" would add a folder level and ".." would climb out of the tree, while a NUL would end the
  // name early in the c_str() handed to the system calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Creates `relative` and its missing parents below `root` (which must exist) with mode 0700,
// walking from `root` by descriptor without following links: an agent of an earlier attempt
// works inside this tree and could leave a link where a later attempt's folder goes (into the
// owner-only office folder, say). An existing folder of this process's user is narrowed to 0700;
// a link, anything but a folder or a folder of another user is refused.
std::expected<void, std::string> private_folders(const fs::path& root, const fs::path& relative) {
  // Takes the error number as an argument because the callers close a descriptor first, and
  // close() may change errno.
  auto refusal = [](const fs::path& at, int error) {
    return std::unexpected(invocation_path(at) + ": " + std::system_category().message(error));
  };
  // The root may itself be reached through a link; O_NOFOLLOW applies to the components below it.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return refusal(root, errno);
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    const std::string name = part.string();
    // EEXIST says only that something has this name, not that it is a folder; the openat and fstat
    // below decide whether it will do.
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      ::close(dir);
      return refusal(at, error);
    }
    // Opening relative to the parent's descriptor ties this step to the folder just checked, even
    // if a path above it is renamed or replaced meanwhile. A link in this place makes the call
    // fail instead of being followed.
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(dir);
    if (next < 0) {
      if (error == ELOOP || error == ENOTDIR)
        return std::unexpected(invocation_path(at) + ": Run folder is a symbolic link or not a folder");
      return refusal(at, error);
    }
    // From here `dir` owns the child's descriptor and the parent's is closed, so one descriptor is
    // open at a time and every early return below has to close it.
    dir = next;
    struct stat info {};
    if (::fstat(dir, &info) != 0) {
      const int failed = errno;
      ::close(dir);
      return refusal(at, failed);
    }
    if (info.st_uid != ::geteuid()) {
      ::close(dir);
      return std::unexpected(invocation_path(at) + ": Run folder belongs to another user");
    }
    // Covers folders that existed with a wider mode, such as 0755, and new ones whose mode the
    // umask reduced.
    if ((info.st_mode & 0777) != 0700 && ::fchmod(dir, 0700) != 0) {
      const int failed = errno;
      ::close(dir);
      return refusal(at, failed);
    }
  }
  ::close(dir);
  return {};
}

// Everything phase 1 hands to the rest of the run.
struct Prepared {
  // Final settings of the turn: profile applied, provider constraints added, validated, persona
  // redacted.
  client::Config config;
  // Already redacted; the snapshot holds this same text and its digest.
  std::string prompt;
  std::vector<std::string> secrets;  // the redaction list
  // Comes from the limits of the job's own team, also when a guest from another team does the
  // work.
  std::uint64_t turn_seconds = 0;
  // The run_key of this attempt, by which later phases find the snapshot again.
  std::string snapshot_key;
};

// Failure texts go through the environment's secret scrub here and the run redaction in
// `fail_job`, preparation's included: a profile reader's message can quote a secret.
std::string scrubbed(std::string_view text) { return redact_visible(text); }

// Relies on `redaction_list` putting the owner key first: {key, a, b} becomes {a, b}. An empty
// list is returned as it is, since begin() + 1 would lie past its end.
std::vector<std::string> extra_secrets(const std::vector<std::string>& secrets) {
  // `fail_job` puts the owner key first itself.
  return secrets.empty() ? secrets : std::vector<std::string>(secrets.begin() + 1, secrets.end());
}

// Phase 1. The lock is held until return, so the authorization, the lease check and the writes all
// see one state of the store. An error returned here makes `run_job` fail the job.
std::expected<Prepared, std::string> prepare(const Office& office, const Job& given) {
  auto guard = office.locked();
  if (!guard) return std::unexpected(guard.error());
  store::Store& store = **guard;
  const std::uint64_t now = office::now();

  auto team = store.get<Team>("team", given.team_id);
  if (!team) return std::unexpected(team.error());
  // Two separate outcomes: an error means the check could not be made, false means the run is no
  // longer authorized.
  auto valid = operations::valid_run(store, given, now);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return std::unexpected(std::string(kAuthorizationRevoked));

  Member person;
  // The team whose id and workspace the run executes with. For a guest it becomes the guest's home
  // team, while prompt, limits and records stay with the job's team.
  Team execution = *team;
  if (given.member_id.starts_with("guest:")) {
    std::optional<std::string_view> meeting;
    if (given.meeting_id) meeting = *given.meeting_id;
    auto guest = operations::guest_member(store, *team, given.member_id, meeting, now);
    if (!guest) return std::unexpected(guest.error());
    person = std::move(guest->member);
    execution = std::move(guest->home);
  } else {
    auto found = member(team->members, given.member_id);
    if (!found) return std::unexpected(found.error());
    person = std::move(*found);
  }

  auto path = office.profile_path(person.profile_path);
  if (!path) return std::unexpected(path.error());
  auto text = common::file_io::read_file(*path, kProfileBytes);
  if (!text) return std::unexpected(person.profile_path + ": " + text.error().message());
  auto profile = common::profile::AgentProfile::from_toml(*text);
  if (!profile) return std::unexpected(profile.error());

  // The order matters: the profile goes over the defaults, the provider constraints over the
  // profile, and the member's name and role last, so a profile cannot undo what comes after it.
  client::Config config = client::Config::defaults();
  if (auto applied = config.apply_profile(*profile); !applied) return std::unexpected(applied.error());
  if (auto constrained = providers::constrain(config, office.fixture()); !constrained)
    return std::unexpected(constrained.error());
  config.name = person.name;
  config.role = person.role;

  // Has to come before the path is built: an id such as "../x" would otherwise lead out of the
  // runs folder.
  if (!plain_component(given.id)) return std::unexpected(std::string("Job identifier cannot name a run folder"));
  const fs::path data_dir = office.office_dir().parent_path();
  const fs::path relative = fs::path(run_folder_name(given));
  if (auto made = private_folders(data_dir, relative); !made) return std::unexpected(made.error());
  std::error_code ec;
  // Resolves every link on the way, so the result equals the walked path below only if no
  // component under the data folder is a link.
  const fs::path folder = fs::canonical(data_dir / relative, ec);
  if (ec) return std::unexpected(invocation_path(data_dir / relative) + ": " + ec.message());
  // The folder as walked, never a place a link swapped in since then leads to.
  const fs::path walked = fs::canonical(data_dir, ec) / relative;
  if (ec || folder != walked)
    return std::unexpected(invocation_path(data_dir / relative) + ": Run folder is a symbolic link or not a folder");
  // Only a fixture run works with the team's workspace as its folder; any other run gets the
  // private folder of its attempt.
  config.workdir = office.fixture() ? execution.workspace : invocation_path(folder);

  // Set after the profile was applied, so its own values for these fields do not survive, and
  // before validate(), which then judges the settings as they will be used.
  config.initial.reset();
  config.unattended = true;
  config.fixture = office.fixture();
  if (auto checked = config.validate(); !checked) return std::unexpected(checked.error());

  // Taken from the text as read, whereas the stored revision below holds a redacted copy, so
  // hashing the stored text need not give this digest.
  const std::string digest = common::profile_library::digest(*text);

  // `given` is the copy made when the job was dispatched. The stored job is read again because it
  // may have been cancelled or leased anew since; a different lease id means this run no longer
  // owns it.
  auto stored = store.get<Job>("job", given.id);
  if (!stored) return std::unexpected(stored.error());
  if (stored->status != "running" || stored->lease_id != given.lease_id)
    return std::unexpected(std::string(kReservationRevoked));
  // Set before the prompt is built, so the prompt sees the job with its revision, and written to
  // the store in the transaction below.
  stored->profile_revision = digest;

  auto prompt = runtime::context(store, *team, *stored);
  if (!prompt) return std::unexpected(prompt.error());

  Prepared run;
  // Prompt and persona are redacted before they are hashed, so both digests in the snapshot
  // describe the texts the provider is really given.
  run.secrets = redaction_list(office.owner_key());
  run.prompt = runtime::redact(redact_visible(*prompt), run.secrets);
  config.persona = runtime::redact(redact_visible(config.persona), run.secrets);
  const std::string instructions = common::profile_library::digest(client::backend::build_instructions(config));

  Value revision = Value::object();
  revision.add("profile", redact_visible(*text));
  revision.add("profile_path", person.profile_path);
  revision.add("sha256", digest);

  const auto& library = config.library;
  Value snapshot = Value::object();
  snapshot.add("attempt", Value(stored->attempts));
  snapshot.add("context_sha256", common::digest::sha256_hex(run.prompt));
  snapshot.add("context_snapshot", run.prompt);
  snapshot.add("execution_team_id", execution.id);
  snapshot.add("host_id", office.host_id());
  snapshot.add("member", common::office::to_value(person));
  snapshot.add("model", optional_text(config.model));
  snapshot.add("permission_mode", "tool-free research");
  snapshot.add("profile_id", library ? Value(library->profile_id) : Value());
  snapshot.add("profile_instance_revision", library ? Value(library->revision) : Value());
  snapshot.add("profile_sha256", digest);
  snapshot.add("provider", config.backend == client::BackendKind::Cli ? "Cli" : "Codex");
  snapshot.add("purpose", stored->kind);
  snapshot.add("resolved_instructions_sha256", instructions);
  snapshot.add("run_id", run_key(*stored));
  snapshot.add("session_policy", "fresh; never global-last resume");
  snapshot.add("synthetic", office.fixture());
  snapshot.add("team", common::office::to_value(*team));
  snapshot.add("team_revision", Value(team->revision));
  snapshot.add("template_id", library && library->template_snapshot ? Value(library->template_snapshot->id) : Value());
  snapshot.add("template_version",
               library && library->template_version ? Value(*library->template_version) : Value());
  snapshot.add("unattended_contract", Value(std::uint64_t{1}));

  // Team and digest form the key, so attempts with an unchanged profile share one stored revision,
  // and an edited profile gets a new one.
  const std::string revision_id = stored->team_id + ":" + digest;
  const std::string key = run_key(*stored);
  // One transaction for all three: the job never names a profile revision that was not stored, and
  // no snapshot stays behind when one of the writes fails.
  auto written = store.transaction([&](store::Store& s) -> std::expected<void, std::string> {
    if (auto put = put_job(s, *stored); !put) return put;
    if (auto put = s.put_value("profile_revision", revision_id, stored->team_id, "saved", now, revision_id, revision);
        !put)
      return put;
    return s.put_value("run_snapshot", key, stored->team_id, "prepared", now, key, snapshot);
  });
  if (!written) return std::unexpected(written.error());

  // Moved only now because `library` above is a reference into this config and the snapshot still
  // read from it.
  run.config = std::move(config);
  run.turn_seconds = team->limits.turn_seconds;
  run.snapshot_key = key;
  return run;
}

// Fails the run's job with `message` under the lock; a lock that cannot be had leaves the job to
// the coordinator's recovery.
RunEnd fail(const Office& office, const Job& job, std::string_view message, const std::vector<std::string>& secrets) {
  // Built first, so the caller learns of the failure even when the lock cannot be had or the write
  // does not succeed.
  RunEnd end{RunEnd::Kind::Failed, std::string(message)};
  auto guard = office.locked();
  if (!guard) return end;
  const std::vector<std::string> extra = extra_secrets(secrets);
  // A provider's or a reader's message may carry bytes that are not UTF-8, or a NUL character;
  // the store keeps only texts that read back and that its statements take.
  (void)fail_job(office.context(**guard), job, scrubbed(runtime::storable(message)), extra, office::now());
  return end;
}

// Ending this way leaves the stored job untouched, so a cancellation or a new lease is not
// overwritten by a late failure.
RunEnd stopped() { return RunEnd{RunEnd::Kind::Stopped, {}}; }

// Phase 3: whether the run may still go on after the contract check, with the provider version
// added to its snapshot. Any failure is a silent stop.
bool revalidate(const Office& office, const Job& given, const std::string& snapshot_key, const std::string& version) {
  // The version check ran without the lock, so status, lease and authority may have changed since
  // `prepare` and are all judged again.
  auto guard = office.locked();
  if (!guard) return false;
  store::Store& store = **guard;
  const std::uint64_t now = office::now();
  auto stored = store.get<Job>("job", given.id);
  if (!stored) return false;
  // The lease end is exclusive: at now == lease_until the lease has already run out.
  if (stored->status != "running" || stored->lease_id != given.lease_id || now >= stored->lease_until) return false;
  auto authorized = authorized_run(office.context(store), *stored, now);
  if (!authorized || !*authorized) return false;
  auto snapshot = store.maybe<Value>("run_snapshot", snapshot_key);
  // Three cases stop the run alike: the read failed, there is no snapshot, or it is not a JSON
  // object.
  if (!snapshot || !*snapshot || !(*snapshot)->is_object()) return false;
  Value updated = std::move(**snapshot);
  // Replaced in place when the key is already there, so the object does not end up with it twice.
  if (Value* field = updated.find("provider_version")) {
    *field = Value(version);
  } else {
    updated.add("provider_version", Value(version));
  }
  auto put = store.put_value("run_snapshot", snapshot_key, stored->team_id, "prepared", now, snapshot_key, updated);
  return put.has_value();
}

// The progress callback's state, owned by one run.
struct ProgressState {
  // The latest usage report, redacted and cut; a later one replaces it. It reaches the store only
  // together with the reply.
  std::optional<std::string> usage;
  std::string last_text;
  // Zero until the first report. The time since then is so long that a first report counts as due
  // even when its text is empty, like `last_text`.
  std::uint64_t last_at = 0;
};

// Called from inside the provider turn and best effort: when the lock, the lease check or the
// write fails, the report is dropped and the turn goes on undisturbed.
void record_progress(const Office& office, const Job& given, const std::vector<std::string>& secrets,
                     const std::string& snapshot_key, ProgressState& state, const std::string& phase,
                     const std::string& reported) {
  // What a provider reports is made storable and redacted before anything of it is kept, and
  // only then cut: a cut first could keep the start of a credential that runs past it.
  const std::string detail = runtime::storable(reported);
  // Handled before the lock is taken, since usage is only kept in memory here.
  if (phase == "usage") {
    state.usage = std::string(common::unicode::cut(runtime::redact_whole(detail, secrets), kMaxUsageChars));
    return;
  }
  const std::uint64_t now = office::now();
  std::string text = runtime::redact(detail, secrets);
  // The first test guards the unsigned subtraction: if the clock steps back from 5000 to 4000, the
  // difference would wrap to a huge number and every report would count as due.
  const bool repeat_due = now >= state.last_at && now - state.last_at >= kProgressRepeatMs;
  // Only the text is compared, not the phase, and it is the full redacted text, before any cut.
  if (text == state.last_text && !repeat_due) return;
  // Noted before the lock and the lease check, so a report dropped below still holds back its
  // repeats.
  state.last_text = text;
  state.last_at = now;

  auto guard = office.locked();
  if (!guard) return;
  store::Store& store = **guard;
  auto stored = store.get<Job>("job", given.id);
  if (!stored) return;
  if (stored->status != "running" || stored->lease_id != given.lease_id || now >= stored->lease_until) return;
  auto authorized = authorized_run(office.context(store), *stored, now);
  if (!authorized || !*authorized) return;

  if (phase != "session") {
    std::optional<std::string_view> meeting;
    if (stored->meeting_id) meeting = *stored->meeting_id;
    // The phase comes from the provider too and gets the same treatment as the text. The character
    // limit covers the text alone; the phase and ": " come on top of it.
    const std::string content = runtime::redact(runtime::storable(phase), secrets) + ": " +
                                std::string(common::unicode::cut(text, kMaxProgressChars));
    (void)store.transaction([&](store::Store& s) {
      return audit(s, stored->team_id, meeting, stored->member_id, stored->id, "progress", content, now);
    });
    return;
  }
  // In the "session" phase the reported text is the provider's session id. The other facts come
  // from the snapshot, so the association describes the team and profile this attempt started
  // with, not what they may have become since.
  auto snapshot = store.maybe<Value>("run_snapshot", snapshot_key);
  if (!snapshot || !*snapshot || !(*snapshot)->is_object()) return;
  const Value& snap = **snapshot;
  auto member_of = [&](std::string_view key) -> Value {
    const Value* found = snap.find(key);
    return found ? *found : Value();
  };
  Value workspace;
  if (const Value* team = snap.find("team"); team && team->is_object()) {
    if (const Value* w = team->find("workspace")) workspace = *w;
  }
  Value association = Value::object();
  association.add("attempt", Value(stored->attempts));
  association.add("configuration_generation", member_of("team_revision"));
  association.add("host_id", office.host_id());
  association.add("member_id", stored->member_id);
  association.add("profile_sha256", member_of("profile_sha256"));
  association.add("provider_account_reference", "configured CLI login; no credentials copied");
  association.add("provider_session_id", std::string(common::unicode::cut(text, kMaxSessionChars)));
  association.add("resume_allowed", false);
  association.add("run_id", stored->id);
  association.add("team_id", stored->team_id);
  association.add("workspace", std::move(workspace));
  (void)store.transaction([&](store::Store& s) {
    // Stored under the attempt's key, so a session reported again in the same attempt goes to the
    // same entry.
    return s.put_value("session_association", snapshot_key, stored->team_id, "observed_fresh", now, snapshot_key,
                       association);
  });
}

// The provider turn's outcome as the race sees it.
struct TurnSlot {
  // Shared by `run_job` and the turn's completion handler. The one timer does two jobs: it expires
  // at the deadline, and the handler cancels it to wake the waiting loop early.
  explicit TurnSlot(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool done = false;
  // Filled before `done` is set, so whoever sees `done` may read it.
  std::optional<std::expected<std::string, std::string>> result;
};

// Adding a huge limit to the clock would overflow, so it is capped at the latest time point. With
// 1000 whole seconds of room, 999 gives start + 999 s, and 1000 or more gives the maximum, in
// effect no deadline.
asio::steady_timer::time_point deadline_after(std::uint64_t seconds) {
  using clock = asio::steady_timer::clock_type;
  const auto start = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - start).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return clock::time_point::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// What ended the wait. `Turn` covers a turn that failed as well as one that replied; `Deadline`
// fails the job, `Cancelled` records nothing.
enum class Ending { Turn, Deadline, Cancelled };

asio::awaitable<RunEnd> run_job(Office office, Job job, ProviderTurn turn) {
  // By default a co_await throws once the coroutine was cancelled. That would skip the orderly
  // stop of the turn below, so cancellation is polled at chosen points instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;

  auto prepared = prepare(office, job);
  if (!prepared) {
    // Preparation failed, so there is no `run.secrets` to use and the list is built afresh.
    co_return fail(office, job, prepared.error(), redaction_list(office.owner_key()));
  }
  Prepared& run = *prepared;

  // Fixture runs skip both the contract check and the second authorization, so their snapshots
  // carry no provider version.
  if (!office.fixture()) {
    std::expected<std::string, std::string> version;
    try {
      auto checking = client::async::blocking([config = run.config] { return providers::verify_version(config); });
      version = co_await std::move(checking);
    } catch (const std::exception& e) {
      version = std::unexpected("Provider contract check failed: " + std::string(e.what()));
    }
    // Tested before the check's result, so an error in a cancelled run is not recorded as a
    // failure of the job.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return stopped();
    if (!version) co_return fail(office, job, version.error(), run.secrets);
    if (!revalidate(office, job, run.snapshot_key, *version)) co_return stopped();
  }

  auto progress_state = std::make_shared<ProgressState>();
  // Captures copies, so the callback does not depend on this frame. The state is shared because
  // the usage collected there is read again after the turn has ended.
  Progress progress = [office, job, secrets = run.secrets, key = run.snapshot_key, progress_state](
                          const std::string& phase, const std::string& detail) {
    record_progress(office, job, secrets, key, *progress_state, phase, detail);
  };

  auto slot = std::make_shared<TurnSlot>(executor);
  // The time limit starts here, after preparation and version check, which do not count against
  // it.
  slot->wake.expires_at(deadline_after(run.turn_seconds));
  const auto deadline = slot->wake.expiry();
  // The turn is bound to this signal, which lives in this frame; therefore each way out below
  // first waits for `slot->done`.
  asio::cancellation_signal stop_turn;
  auto turning = turn(run.config, run.prompt, progress);
  // Spawned on the executor of this coroutine, the strand made in `execute`, so the handler and
  // the loop below never run at once and plain fields are enough for the slot.
  asio::co_spawn(executor, std::move(turning),
                 asio::bind_cancellation_slot(
                     stop_turn.slot(), [slot](std::exception_ptr failure, std::expected<std::string, std::string> value) {
                       // An exception from the turn becomes an ordinary error, so the code below
                       // has a single failure path.
                       if (failure) {
                         try {
                           std::rethrow_exception(failure);
                         } catch (const std::exception& e) {
                           value = std::unexpected(std::string(e.what()));
                         } catch (...) {
                           value = std::unexpected(std::string("Provider turn failed"));
                         }
                       }
                       slot->result = std::move(value);
                       slot->done = true;
                       // Ends only a wait already pending. Nothing is lost if there is none,
                       // because the loop looks at `done` before it waits.
                       slot->wake.cancel();
                     }));

  // Each wake-up polls the turn before the timer, so a turn that is ready wins over a deadline
  // that is due; the deadline is judged only once the turn had its first chance to run.
  Ending ending = Ending::Turn;
  // With a limit of 0 seconds the deadline is due on the first pass already; without this flag the
  // run would fail before the turn had started.
  bool woken = false;
  for (;;) {
    if (slot->done) break;
    // Comes before the deadline test, so a run that is cancelled when its time is also up counts
    // as cancelled, not failed.
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      ending = Ending::Cancelled;
      break;
    }
    if (woken && asio::steady_timer::clock_type::now() >= deadline) {
      ending = Ending::Deadline;
      break;
    }
    boost::system::error_code ignored;
    // The error is ignored because expiry, the handler's cancel and a cancellation of this run all
    // end the wait; the tests at the top of the loop tell them apart.
    co_await slot->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    woken = true;
  }

  if (ending != Ending::Turn) {
    // Drop the turn and wait until it has unwound: its processes and tool servers are gone
    // before anything is recorded.
    stop_turn.emit(asio::cancellation_type::terminal);
    while (!slot->done) {
      // The old expiry may lie in the past, which would make each wait return at once and the loop
      // spin.
      slot->wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await slot->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      // Woken although the turn has not ended, for instance by a further cancellation of this run:
      // the request to stop is passed on again.
      if (!slot->done) stop_turn.emit(asio::cancellation_type::terminal);
    }
    // Whatever the turn returned while it was being stopped is dropped, even a complete reply.
    if (ending == Ending::Cancelled) co_return stopped();
    co_return fail(office, job, kDeadlineReached, run.secrets);
  }
  // The turn may have finished just as the run was cancelled; its reply is then not saved.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return stopped();

  auto& outcome = *slot->result;
  // The provider's texts come from outside: they are made storable (valid UTF-8, no NUL) before
  // they are redacted, applied or stored.
  if (!outcome) {
    co_return fail(office, job, runtime::redact(runtime::storable(outcome.error()), run.secrets), run.secrets);
  }
  // The reply goes as the provider gave it: `save_response` judges the reply limit on these bytes
  // and keeps it made storable and redacted.
  std::optional<std::string> saved_error;
  {
    // The guard lives only in this block, and the error is carried out of it, because `fail` takes
    // the store lock itself.
    auto guard = office.locked();
    if (!guard) co_return stopped();
    auto saved = save_response(office.context(**guard), job, *outcome, progress_state->usage,
                               extra_secrets(run.secrets), office::now());
    if (!saved) saved_error = saved.error();
  }
  if (saved_error) co_return fail(office, job, "Response could not be committed: " + *saved_error, run.secrets);
  co_return RunEnd{RunEnd::Kind::Saved, {}};
}

}  // namespace

// The owner key must stay the first entry, even when empty, because `extra_secrets` drops the
// first one by position.
std::vector<std::string> redaction_list(std::string_view owner_key) {
  std::vector<std::string> list;
  list.emplace_back(owner_key);
  for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}) {
    if (const char* value = std::getenv(name)) list.emplace_back(value);
  }
  for (std::string& value : client::backend::connections::secret_values({})) {
    // Connection secrets may repeat a value taken from the environment, so only those not yet
    // listed are added.
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
  }
  return list;
}

// Relative to the data folder: id "job-7" on attempt 2 gives "office-runs/job-7/2". An id that
// starts with "/" would replace the prefix, so `prepare` checks the id first.
std::string run_folder_name(const Job& job) {
  return (fs::path("office-runs") / job.id / std::to_string(job.attempts)).string();
}

// On Linux this link names the running executable, so the result does not depend on the working
// directory or PATH: "/opt/app/server" gives "/opt/app/client". An empty result makes
// `provider_turn` leave the relay program as it is.
std::string relay_program_beside_server() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return invocation_path(self.parent_path() / "client");
}

// The backend lives in this coroutine's frame, so it is released when the turn ends, also when a
// cancellation unwinds it. Errors from starting and from running come back in the same form.
asio::awaitable<std::expected<std::string, std::string>> provider_turn(client::Config config, std::string prompt,
                                                                       Progress progress) {
  // The server answers none of the tool relay flags: an office run's agent starts its relays as
  // the client program installed beside it.
  if (std::string beside = relay_program_beside_server(); !beside.empty()) common::relay_program::use(std::move(beside));
  auto starting = client::backend::Backend::start(std::move(config), client::backend::require_launch_authority);
  auto backend = co_await std::move(starting);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  auto running = backend->run_turn(std::move(prompt), std::nullopt, std::move(progress));
  auto reply = co_await std::move(running);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->text);
}

// Runs the job on a strand of its own, so its coroutine, the turn and the completion handler do
// not overlap even when several threads serve the executor. A cancellation of the caller reaches
// `run_job` through the awaited co_spawn.
asio::awaitable<RunEnd> execute(Office office, Job job, ProviderTurn turn) {
  auto outer = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(outer);
  auto body = asio::co_spawn(strand, run_job(std::move(office), std::move(job), std::move(turn)), asio::use_awaitable);
  co_return co_await std::move(body);
}

}  // namespace server::office::runs
