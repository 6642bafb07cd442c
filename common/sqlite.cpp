#include "common/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/unicode.h"

namespace common::sqlite {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
constexpr int kBusyTimeoutMs = 5000;

// Texts that cross into SQLite must be NUL-terminated, so an embedded NUL byte would silently
// cut them short; such a text is refused before SQLite sees anything.
std::expected<void, std::string> refuse_nul(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos) {
    return std::unexpected(fmt::format("nul byte found in provided data at position: {}", at));
  }
  return {};
}

std::string lossy_utf8(std::string_view bytes) { return common::unicode::to_valid_utf8(bytes); }

std::string message_of(sqlite3* handle) { return lossy_utf8(sqlite3_errmsg(handle)); }

// Owns a prepared statement and finalizes it on every path.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

std::expected<Rows, std::string> run(sqlite3* handle, std::string_view sql,
                                     const std::vector<std::string>& params) {
  if (auto ok = refuse_nul(sql); !ok) return std::unexpected(ok.error());
  for (const auto& param : params) {
    if (auto ok = refuse_nul(param); !ok) return std::unexpected(ok.error());
  }
  const std::string sql_text(sql);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, sql_text.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(message_of(handle));
  }
  if (raw == nullptr) return std::unexpected("Empty SQL statement");
  Statement stmt(raw);
  // SQLITE_STATIC: the parameter texts outlive the statement, which is finalized before
  // `params` can go away.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (sqlite3_bind_text(stmt.get(), static_cast<int>(i + 1), params[i].c_str(), -1,
                          SQLITE_STATIC) != SQLITE_OK) {
      return std::unexpected(message_of(handle));
    }
  }
  Rows rows;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(stmt.get());
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
      row.push_back(text == nullptr ? std::string() : lossy_utf8(text));
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return std::unexpected(message_of(handle));
  return rows;
}

}  // namespace

std::expected<Db, std::string> Db::open(const std::filesystem::path& path) {
  // The path goes to SQLite byte for byte: on this platform a file name is bytes, and replacing
  // invalid UTF-8 would open a different file than the one named.
  const std::string& native = path.native();
  if (auto ok = refuse_nul(native); !ok) return std::unexpected(ok.error());
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &handle, kOpenFlags, nullptr);
  if (handle == nullptr) return std::unexpected("SQLite could not allocate a connection");
  if (rc != SQLITE_OK) {
    std::string message = message_of(handle);
    sqlite3_close(handle);
    return std::unexpected(std::move(message));
  }
  Db db(handle);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  for (const char* pragma :
       {"PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if (auto done = db.query(pragma); !done) return std::unexpected(std::move(done.error()));
  }
  return db;
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_close(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (handle_ != nullptr) sqlite3_close(handle_);
}

std::expected<Rows, std::string> Db::query(std::string_view sql,
                                           const std::vector<std::string>& params) {
  return run(handle_, sql, params);
}

std::expected<std::int64_t, std::string> Db::exec(std::string_view sql,
                                                  const std::vector<std::string>& params) {
  if (auto rows = run(handle_, sql, params); !rows) return std::unexpected(std::move(rows.error()));
  return sqlite3_changes(handle_);
}

std::string Db::error() const { return message_of(handle_); }

std::string Db::version() { return sqlite3_libversion(); }

std::expected<void, std::string> Db::backup_to(const std::filesystem::path& destination) {
  const std::string& native = destination.native();
  if (auto ok = refuse_nul(native); !ok) return std::unexpected(ok.error());
  // Anything at the destination, a dangling symbolic link included, is refused: SQLite would
  // otherwise follow the link and create the copy wherever it points. The exclusive, no-follow
  // creation closes the gap between this check and SQLite's own open.
  struct stat st;
  if (lstat(native.c_str(), &st) == 0) return std::unexpected("Backup destination already exists");
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected("Backup destination already exists");
    return std::unexpected(std::string(std::strerror(errno)));
  }
  ::close(fd);

  auto target = Db::open(destination);
  if (!target) return std::unexpected(std::move(target.error()));
  sqlite3_backup* backup = sqlite3_backup_init(target->handle_, "main", handle_, "main");
  if (backup == nullptr) return std::unexpected(target->error());
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finish != SQLITE_OK) {
    return std::unexpected(
        fmt::format("SQLite backup failed ({}/{}): {}", step, finish, target->error()));
  }
  auto check = target->query("PRAGMA integrity_check");
  if (!check) return std::unexpected(std::move(check.error()));
  if (check->empty() || check->front().empty() || check->front().front() != "ok") {
    return std::unexpected("Backup integrity check failed");
  }
  return {};
}

std::expected<bool, std::string> Db::begin_transaction() {
  const bool outer = sqlite3_get_autocommit(handle_) != 0;
  auto begun = exec(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT office_command");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return outer;
}

std::expected<void, std::string> Db::end_transaction(bool outer) {
  auto ended = exec(outer ? "COMMIT" : "RELEASE office_command");
  if (!ended) return std::unexpected(std::move(ended.error()));
  return {};
}

void Db::undo_transaction(bool outer) {
  // Undo failures are not reported: the caller gets the error that made the undo necessary.
  if (outer) {
    (void)exec("ROLLBACK");
  } else {
    (void)exec("ROLLBACK TO office_command");
    (void)exec("RELEASE office_command");
  }
}

}  // namespace common::sqlite
