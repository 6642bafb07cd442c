// Opening the office store: the schema-3 tables and indexes, the parent column and its back-fill,
// the version stamps, and the schema-2 upgrade, all in one transaction.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json.h"
#include "server/office/clock.h"
#include "server/office/schema_upgrade.h"
#include "server/office/store.h"

namespace server::office::store {

namespace {

using common::sqlite::Db;

constexpr const char* kCreateEntities =
    "CREATE TABLE IF NOT EXISTS entities(kind TEXT NOT NULL,id TEXT NOT NULL,team_id TEXT NOT NULL,"
    "status TEXT NOT NULL,at INTEGER NOT NULL,occurrence TEXT NOT NULL,payload TEXT NOT NULL,"
    "PRIMARY KEY(kind,id),UNIQUE(kind,occurrence))";

// After the parent column exists, in this order.
constexpr const char* kRestOfSchema[] = {
    "CREATE INDEX IF NOT EXISTS entity_parent ON entities(kind,parent_id,at)",
    "CREATE INDEX IF NOT EXISTS entity_team ON entities(kind,team_id,at)",
    "CREATE INDEX IF NOT EXISTS entity_jobs ON entities(kind,status,at)",
    "CREATE TABLE IF NOT EXISTS records(seq INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL UNIQUE,"
    "team_id TEXT NOT NULL,meeting_id TEXT,member_id TEXT,job_id TEXT,kind TEXT NOT NULL,at INTEGER,"
    "content TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS record_team ON records(team_id,seq)",
    "CREATE INDEX IF NOT EXISTS record_meeting ON records(meeting_id,seq)",
    "CREATE INDEX IF NOT EXISTS record_job ON records(job_id,seq)",
    "CREATE TABLE IF NOT EXISTS metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS outbox(seq INTEGER PRIMARY KEY AUTOINCREMENT,team_id TEXT NOT NULL,"
    "kind TEXT NOT NULL,entity_id TEXT NOT NULL,at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS outbox_team ON outbox(team_id,seq)",
    "CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY,applied_at INTEGER NOT NULL)",
};

// SQLite creates a missing database with the process's umask and gives its journal the same
// mode, so a new file is made owner-only here first. A link at the path that leads nowhere is
// refused: opening it would create the file wherever it points.
std::expected<void, std::string> create_owner_only(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return {};  // Db::open refuses it with its own text
  struct stat st;
  if (::lstat(native.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && ::stat(native.c_str(), &st) != 0) {
      return std::unexpected("Office database path is a symbolic link to nothing");
    }
    return {};
  }
  if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};  // made meanwhile by someone else; SQLite opens that file
    return std::unexpected(std::string(std::strerror(errno)));
  }
  ::close(fd);
  return {};
}

std::optional<std::uint32_t> parse_version(std::string_view text) {
  auto value = parse_unsigned(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::expected<void, std::string> run(Db& db, std::string_view sql, const std::vector<std::string>& params = {}) {
  auto done = db.exec(sql, params);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Gives every job, task, review and artifact without a parent the meeting, else the workday, its
// payload names. Runs at every open: rows that still have none are looked at again.
std::expected<void, std::string> backfill_parents(Db& db) {
  auto rows = db.query(
      "SELECT kind,id,payload FROM entities WHERE kind IN ('job','task','review','artifact') AND parent_id=''");
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    auto payload = decode_row<Value>(row.at(0), row.at(1), row.at(2));
    if (!payload) return std::unexpected(std::move(payload.error()));
    const Value* parent = payload->find("meeting_id");
    if (parent == nullptr || !parent->is_string()) parent = payload->find("workday_id");
    if (parent == nullptr || !parent->is_string()) continue;
    if (auto set = run(db, "UPDATE entities SET parent_id=? WHERE kind=? AND id=?",
                       {parent->as_string(), row.at(0), row.at(1)});
        !set) {
      return set;
    }
  }
  return {};
}

std::expected<void, std::string> add_parent_column(Db& db) {
  auto columns = db.query("PRAGMA table_info(entities)");
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (const auto& column : *columns) {
    if (column.size() > 1 && column[1] == "parent_id") return {};
  }
  return run(db, "ALTER TABLE entities ADD COLUMN parent_id TEXT NOT NULL DEFAULT ''");
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<Store, std::string> Store::open(const std::filesystem::path& path) {
  if (auto made = create_owner_only(path); !made) return std::unexpected(std::move(made.error()));
  auto db = Db::open(path);
  if (!db) return std::unexpected(std::move(db.error()));
  // Content the office replaces (a saved reply scrubbed of a credential an earlier build kept) is
  // overwritten in the file, not left in a page's free space, whatever the SQLite build's default.
  if (auto secure = db->query("PRAGMA secure_delete=ON"); !secure) return std::unexpected(std::move(secure.error()));

  auto stamp = db->query("PRAGMA user_version");
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  const std::string stamp_text = !stamp->empty() && !stamp->front().empty() ? stamp->front().front() : "";
  const auto version = parse_version(stamp_text);
  if (!version) return std::unexpected("Invalid Office schema version");
  if (*version > kSchemaVersion) {
    return std::unexpected("This Office database needs a newer host; no downgrade was performed");
  }

  // From here on a failure returns early and drops the connection without a COMMIT, so SQLite
  // discards everything this open wrote.
  if (auto begun = run(*db, "BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
  if (auto made = run(*db, kCreateEntities); !made) return std::unexpected(std::move(made.error()));
  if (auto added = add_parent_column(*db); !added) return std::unexpected(std::move(added.error()));
  if (auto filled = backfill_parents(*db); !filled) return std::unexpected(std::move(filled.error()));
  for (const char* statement : kRestOfSchema) {
    if (auto made = run(*db, statement); !made) return std::unexpected(std::move(made.error()));
  }
  if (auto stamped = run(*db, "INSERT OR IGNORE INTO schema_migrations(version,applied_at) VALUES(3,?)",
                         {std::to_string(now())});
      !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  // Stamped only when it changes: restamping rewrites the header page, and an office that is
  // already current must open without writing (on a full disk too).
  if (*version != kSchemaVersion) {
    if (auto stamped = run(*db, "PRAGMA user_version=3"); !stamped) return std::unexpected(std::move(stamped.error()));
  }

  Store store(std::move(*db));
  if (*version == 2) {
    if (auto upgraded = upgrade_automatic_teams(store); !upgraded) {
      return std::unexpected(std::move(upgraded.error()));
    }
  }
  if (auto committed = run(store.db_, "COMMIT"); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return store;
}

}  // namespace server::office::store
