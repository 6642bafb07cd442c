/*
 * Copies an office into a self-describing backup folder and rebuilds an office from such a folder.
 * A backup goes database first, then artifacts, then the manifest, whose database hash is taken
 * from the copy on disk. A restore checks that manifest before it writes anything, assembles the
 * office in a staging folder, turns off what could run inside one transaction, and renames the
 * result into place. The small file helpers at the top carry both directions; they report failures
 * as text that names the path.
 */
#include "server/office/backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/digest.h"
#include "common/storage_security.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/detail_views.h"
#include "server/office/office.h"
#include "server/office/readouts.h"

namespace server::office {

namespace fs = std::filesystem;
using common::json::Value;
using common::office::Approval;
using common::office::Artifact;

namespace {

std::string os_error(int error) { return std::strerror(error); }

// A whole file, opened without following a link at its last component.
std::expected<std::string, std::string> read_all(const fs::path& path) {
  // O_NOFOLLOW covers the last component only; links in earlier parts of the path are still
  // followed. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path.string() + ": " + os_error(errno));
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // `close` may change errno, so the cause of the failure is kept first. The other helpers
      // here do the same.
      const int e = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + os_error(e));
    }
    // Zero bytes means end of file; an empty file therefore gives an empty string and not an
    // error.
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates `path` (it must not exist, not even as a link) owner-only, writes `bytes` and syncs it.
std::expected<void, std::string> write_new(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes creation fail on an existing name, so no earlier file is truncated. Mode 0600
  // applies from the first moment, with no later change of permissions needed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + os_error(errno));
  std::size_t done = 0;
  // `write` may take only part of the data. If 65,536 of 100,000 bytes go through, `done` becomes
  // 65,536 and the next call offers the remaining 34,464. Empty input skips the loop but still
  // leaves a synced, empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + os_error(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The contents must be on disk before a caller gives the file its final name. A failure here or
  // above leaves the partial file where it is.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(path.string() + ": " + os_error(e));
  }
  if (::close(fd) != 0) return std::unexpected(path.string() + ": " + os_error(errno));
  return {};
}

// Syncing a file does not cover its directory entry. This makes names created or renamed in `path`
// durable, so it belongs after the writes or the rename it is meant to secure.
std::expected<void, std::string> sync_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path.string() + ": " + os_error(errno));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(path.string() + ": " + os_error(e));
  return {};
}

// Makes a new owner-only folder; an existing one (or a link) is an error unless `existing_ok`.
std::expected<void, std::string> make_folder(const fs::path& path, bool existing_ok) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int e = errno;
  if (e == EEXIST && existing_ok) {
    // `lstat` looks at the entry itself, so a link that points to a folder is refused even with
    // `existing_ok`. The error text still reports the `mkdir` failure, kept in `e`.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return std::unexpected(path.string() + ": " + os_error(e));
}

// Answers true when in doubt. A dangling link counts as present because the link itself is
// examined, and so does a path whose status cannot be read for a reason other than absence.
bool exists_at_all(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found ||
         (ec && ec != std::errc::no_such_file_or_directory);
}

}  // namespace

std::expected<Value, std::string> export_team(Store& store, std::string_view team_id) {
  return operations::export_team(store, team_id);
}

// Supplies the current time as the moment the retention policy is measured against.
std::expected<Value, std::string> retain(Store& store, std::string_view team_id) {
  return operations::retain(store, team_id, now());
}

std::string manifest_text(const Value& manifest) {
  // Members are put in key order by the builder below; the pretty writer keeps that order.
  return common::json::write_pretty(manifest);
}

std::expected<Value, std::string> backup(Store& store, const fs::path& office_dir) {
  const fs::path backups = office_dir / "backups";
  if (auto ok = make_folder(backups, true); !ok) return std::unexpected(ok.error());
  // Only the shared `backups` folder may exist already. A clash on the generated name is an error,
  // so one backup is never written into another.
  const fs::path folder = backups / id("backup");
  if (auto ok = make_folder(folder, false); !ok) return std::unexpected(ok.error());
  if (auto ok = make_folder(folder / "artifacts", false); !ok) return std::unexpected(ok.error());
  // The database is copied before the artifact records are read from the live store. Both must
  // describe the same state, which is why the caller holds the store locked throughout.
  if (auto ok = store.db().backup_to(folder / "office.sqlite3"); !ok) return std::unexpected(ok.error());

  auto artifacts = store.list<Artifact>("artifact", std::nullopt, store::kAll);
  if (!artifacts) return std::unexpected(artifacts.error());
  // Keyed by hash, which removes duplicates, and ordered, which later gives the manifest its
  // sorted artifact keys.
  std::map<std::string, std::uint64_t> copied;
  for (const Artifact& a : *artifacts) {
    // The name is checked before any path is built from it.
    if (!hex_digest(a.sha256)) return std::unexpected("Invalid artifact hash in backup");
    auto bytes = read_all(office_dir / "artifacts" / a.sha256);
    if (!bytes) return std::unexpected(bytes.error());
    // The file name is the hash of the contents, so hashing again shows whether the stored file
    // still matches its record. A mismatch ends the backup before a manifest exists.
    if (common::digest::sha256_hex(*bytes) != a.sha256) {
      return std::unexpected("Artifact integrity failure during backup");
    }
    // Records sharing one file name the same bytes: the copy is made once.
    if (copied.emplace(a.sha256, a.bytes).second) {
      if (auto ok = write_new(folder / "artifacts" / a.sha256, *bytes); !ok) return std::unexpected(ok.error());
    } else {
      copied[a.sha256] = a.bytes;
    }
  }
  if (auto ok = sync_folder(folder / "artifacts"); !ok) return std::unexpected(ok.error());
  // Reads the finished copy back, so the manifest's hash describes the bytes in the folder and not
  // the live database.
  auto database = read_all(folder / "office.sqlite3");
  if (!database) return std::unexpected(database.error());

  Value listed = Value::object();
  for (const auto& [name, size] : copied) listed.add(name, size);
  // The writer keeps insertion order, so a new key has to be added at its alphabetical place.
  // `restore_folder` accepts only `schema` 3 with `credentials_included` false; change those
  // values on both sides together.
  Value manifest = Value::object();  // keys in sorted order
  manifest.add("artifacts", std::move(listed));
  manifest.add("created_at", now());
  manifest.add("credentials_included", false);
  manifest.add("database_sha256", common::digest::sha256_hex(*database));
  manifest.add("restore_policy", "paused; provider login and profile files must be configured separately");
  manifest.add("schema", 3);

  // `write_new` syncs the contents under the temporary name, and the rename then shows the whole
  // manifest at once. Writing straight to the final name could leave a cut-off manifest that makes
  // the folder look complete.
  const fs::path pending = folder / "manifest.json.partial";
  if (auto ok = write_new(pending, manifest_text(manifest)); !ok) return std::unexpected(ok.error());
  if (::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, (folder / "manifest.json").c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected((folder / "manifest.json").string() + ": " + os_error(errno));
  }
  // Makes the renamed manifest's entry durable before success is reported.
  if (auto ok = sync_folder(folder); !ok) return std::unexpected(ok.error());
  Value out = Value::object();
  out.add("manifest", std::move(manifest));
  out.add("path", invocation_path(folder));
  return out;
}

std::expected<fs::path, std::string> restore_folder(const fs::path& backup_dir, const fs::path& data_dir) {
  // Checks 1 to 5 write nothing.
  std::error_code ec;
  // Resolves links in the caller's path and fails if the folder is absent. Reads below it then
  // refuse a link in the final position.
  const fs::path source = fs::canonical(backup_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto manifest_bytes = read_all(source / "manifest.json");
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto manifest = store::decode<Value>(*manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());
  // `find` is used only on an object, so a manifest that is a list or a plain value ends in the
  // refusal below.
  const Value* schema = manifest->is_object() ? manifest->find("schema") : nullptr;
  const Value* credentials = manifest->is_object() ? manifest->find("credentials_included") : nullptr;
  // The kind is tested before the value: 3.0 and "3" are both refused, as is a missing credentials
  // flag.
  if (!schema || !schema->is_integer() || schema->as_int() != 3 || !credentials || !credentials->is_bool() ||
      credentials->as_bool()) {
    return std::unexpected("Unsupported or credential-bearing Office backup manifest");
  }
  // These bytes stay in memory and are the ones written to staging later, so the data that passed
  // the hash check is exactly the data restored.
  auto database = read_all(source / "office.sqlite3");
  if (!database) return std::unexpected(database.error());
  const Value* digest = manifest->find("database_sha256");
  if (!digest || !digest->is_string() || digest->as_string() != common::digest::sha256_hex(*database)) {
    return std::unexpected("Backup database hash mismatch; restore refused");
  }
  const fs::path office = data_dir / "office";
  if (exists_at_all(office)) {
    return std::unexpected(
        "Restore requires a fresh target data directory without office storage; the running or original database is "
        "never overwritten");
  }

  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Staging sits inside `data_dir` so that the final rename stays on one filesystem, which
  // `renameat2` requires. An error from here on returns with the staging folder left in place and
  // nothing published by this call.
  const fs::path staging = data_dir / id("office-restore");
  if (auto ok = make_folder(staging, false); !ok) return std::unexpected(ok.error());
  if (auto ok = common::storage_security::owner_only(staging); !ok) return std::unexpected(ok.error().message);
  if (auto ok = make_folder(staging / "artifacts", false); !ok) return std::unexpected(ok.error());
  if (auto ok = write_new(staging / "office.sqlite3", *database); !ok) return std::unexpected(ok.error());

  const Value* artifacts = manifest->find("artifacts");
  if (!artifacts || !artifacts->is_object()) return std::unexpected("Artifact manifest missing");
  // The pointers refer into `manifest`, which must stay unchanged while they are used. Sorting
  // makes the copy order, and so the first error reported, independent of the manifest's order.
  std::vector<const common::json::Member*> entries;
  for (const auto& m : artifacts->as_object()) entries.push_back(&m);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    // The name is checked before any path is built from it.
    if (!hex_digest(entry->first)) return std::unexpected("Invalid artifact manifest path");
    auto bytes = read_all(source / "artifacts" / entry->first);
    if (!bytes) return std::unexpected(bytes.error());
    const Value& size = entry->second;
    // The sign is checked before the unsigned comparison, so -1 cannot pass as a huge number;
    // values already of kind UInt skip that check. For a five-byte file, 5 passes and 6 fails.
    const bool size_ok = size.is_integer() && (size.kind() == common::json::Kind::UInt || size.as_int() >= 0) &&
                         size.as_uint() == bytes->size();
    if (!size_ok || common::digest::sha256_hex(*bytes) != entry->first) {
      return std::unexpected("Backup artifact hash/size mismatch");
    }
    if (auto ok = write_new(staging / "artifacts" / entry->first, *bytes); !ok) return std::unexpected(ok.error());
  }

  {
    // The enclosing braces end the store's lifetime before the folder is renamed, so the database
    // is not open under its staging path at publication.
    auto opened = Store::open(staging / "office.sqlite3");
    if (!opened) return std::unexpected(opened.error());
    Store& store = *opened;
    auto check = store.db().query("PRAGMA integrity_check", {});
    if (!check) return std::unexpected(check.error());
    // SQLite answers a sound database with a single "ok"; other text describes a problem.
    if (check->empty() || check->front().empty() || check->front().front() != "ok") {
      return std::unexpected("Backup integrity check failed");
    }
    // Taken once, so teams, cancelled work and audit entries of this restore share one timestamp.
    const std::uint64_t at = now();
    auto paused = store.transaction([&](Store& s) -> std::expected<void, std::string> {
      if (auto ok = s.set_meta("host_paused", "true"); !ok) return ok;
      if (auto ok = s.set_meta("heartbeat", "null"); !ok) return ok;
      auto teams = s.list<Team>("team", std::nullopt, store::kAll);
      if (!teams) return std::unexpected(teams.error());
      // The schedule goes off and the revision rises for each team, whatever its state, but only
      // "active" becomes "paused"; an archived team stays archived.
      for (Team& team : *teams) {
        team.schedule.enabled = false;
        if (team.state == "active") team.state = "paused";
        team.revision += 1;
        team.updated_at = at;
        if (auto ok = put_team(s, team); !ok) return ok;
        // Saved replies are set aside before the team's work is cancelled, which would otherwise
        // cancel them without their reason.
        auto saved = s.statuses<Job>("job", "response_saved");
        if (!saved) return std::unexpected(saved.error());
        for (Job& job : *saved) {
          // `statuses` is asked by status alone, so other teams' jobs are passed over here and
          // handled in their own team's turn.
          if (job.team_id != team.id) continue;
          job.status = "cancelled";
          job.error = "Recovered saved response retained; effects were not applied during restore";
          // The status is given twice, as an argument and inside the job, and the two must agree
          // because `statuses` looks records up by it.
          if (auto ok = s.put("job", job.id, job.team_id, "cancelled", job.due_at, job.occurrence_key, job); !ok) {
            return ok;
          }
        }
        if (auto ok = cancel_team(
                s, team.id, "Offline restore revoked prior run authority; reconcile saved effects before resuming", at);
            !ok) {
          return ok;
        }
        // Approvals still pending get their own status, which tells a restore's revocation apart
        // from other outcomes.
        auto pending = s.statuses<Approval>("approval", "pending");
        if (!pending) return std::unexpected(pending.error());
        for (Approval& a : *pending) {
          if (a.team_id != team.id) continue;
          a.status = "revoked_restore";
          if (auto ok = s.put("approval", a.id, team.id, "revoked_restore", a.created_at, a.id, a); !ok) return ok;
        }
        if (auto ok = audit(s, team.id, std::nullopt, std::nullopt, std::nullopt, "restore",
                            "Consistent backup restored with host paused, schedules disabled and approval authority "
                            "revoked. Credentials/profile files must be reconfigured separately.",
                            at);
            !ok) {
          return ok;
        }
      }
      return {};
    });
    if (!paused) return std::unexpected(paused.error());
  }

  // Checked again because the copying above takes time. RENAME_NOREPLACE then covers the moment
  // between this check and the rename, and both routes give the same message.
  if (exists_at_all(office)) return std::unexpected("Restore target appeared concurrently; publication refused");
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, office.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return std::unexpected("Restore target appeared concurrently; publication refused");
    return std::unexpected(office.string() + ": " + os_error(errno));
  }
  return office;
}

Value restore_answer(const fs::path& office_dir, Value teams) {
  Value out = Value::object();
  out.add("restored_to", invocation_path(office_dir));
  out.add("teams", std::move(teams));
  out.add("host_paused", true);
  out.add("credentials_restored", false);
  out.add("owner_key", "new local credential; not exported");
  out.add("note",
          "Reconfigure profile files and provider login, inspect history, resume host/team explicitly, then preview "
          "and activate schedules.");
  return out;
}

// Opens the office only after publication, so a refused restore never reaches `Office::open`. A
// dashboard without "teams" yields an empty value in the answer, not an error.
std::expected<Value, std::string> restore_office(const fs::path& backup_dir, const fs::path& data_dir) {
  auto office_dir = restore_folder(backup_dir, data_dir);
  if (!office_dir) return std::unexpected(office_dir.error());
  auto opened = Office::open(data_dir);
  if (!opened) return std::unexpected(opened.error());
  auto dashboard = opened->command(common::office::OfficeRequest(common::office::requests::Dashboard{}));
  if (!dashboard) return std::unexpected(dashboard.error());
  const Value* teams = dashboard->is_object() ? dashboard->find("teams") : nullptr;
  return restore_answer(*office_dir, teams ? *teams : Value());
}

}  // namespace server::office
