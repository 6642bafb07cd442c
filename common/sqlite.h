#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;

namespace common::sqlite {

/// One result row: every column as text, in column order (SQL NULL is the empty text).
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

/// The system's only door to SQLite: one owned connection to one database file.
///
/// Every statement parameter is bound as text and every result column is read back as text, so
/// callers keep all typing in their own code. Each operation finalizes every statement it
/// prepared before it returns. Errors are sentences: SQLite's own message for the connection,
/// or one of this module's texts ("Empty SQL statement", "Backup destination already exists"...).
///
/// The connection runs in SQLite's serialized mode, but a transaction spans several calls, so a
/// caller that shares a `Db` between threads keeps it behind one lock of its own.
class Db {
 public:
  /// Opens (creating when missing) the database file read-write, with a 5000 ms busy timeout,
  /// journal mode DELETE, synchronous FULL and foreign keys enforced.
  static std::expected<Db, std::string> open(const std::filesystem::path& path);

  /// Runs the first statement of `sql` with `params` bound as texts to positions 1, 2, ...;
  /// any text after the first statement is ignored. Returns every row.
  std::expected<Rows, std::string> query(std::string_view sql,
                                         const std::vector<std::string>& params = {});

  /// Like `query`, dropping the rows; returns the connection's change count afterwards (rows
  /// changed by the most recent completed insert, update or delete on this connection).
  std::expected<std::int64_t, std::string> exec(std::string_view sql,
                                                const std::vector<std::string>& params = {});

  /// The connection's current error message.
  std::string error() const;

  /// The SQLite library's version text.
  static std::string version();

  /// Copies the whole database to `destination`, a path where nothing exists yet (not even a
  /// symbolic link), and proves the copy with "PRAGMA integrity_check". A failed backup leaves
  /// what it wrote in place.
  std::expected<void, std::string> backup_to(const std::filesystem::path& destination);

  /// Runs `body(*this)` inside a transaction and returns its result. Outside a transaction this
  /// is BEGIN IMMEDIATE ... COMMIT (ROLLBACK when the body or the commit fails); inside one it
  /// nests through the savepoint "office_command", so a failing inner body undoes only its own
  /// work. `body` returns `std::expected<T, std::string>`.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&, Db&>;

  Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

 private:
  explicit Db(sqlite3* handle) : handle_(handle) {}

  // The steps of `transaction` that do not depend on the body's type. `begin` reports whether
  // it opened a real transaction (true) or a savepoint (false).
  std::expected<bool, std::string> begin_transaction();
  std::expected<void, std::string> end_transaction(bool outer);
  void undo_transaction(bool outer);

  sqlite3* handle_;
};

template <class Body>
auto Db::transaction(Body&& body) -> std::invoke_result_t<Body&, Db&> {
  using Result = std::invoke_result_t<Body&, Db&>;
  auto outer = begin_transaction();
  if (!outer) return Result(std::unexpect, std::move(outer.error()));
  Result result = body(*this);
  if (!result) {
    undo_transaction(*outer);
    return result;
  }
  if (auto ended = end_transaction(*outer); !ended) {
    undo_transaction(*outer);
    return Result(std::unexpect, std::move(ended.error()));
  }
  return result;
}

}  // namespace common::sqlite
