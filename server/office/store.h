#pragma once

// The office store: the office's one SQLite database of entities (each record as its canonical
// JSON payload beside a few indexed columns), the append-only record journal with attribution,
// free-form metadata, and the outbox that announces every stored change to the event feed.
//
// Uses: the office engine opens it once per office start and per backup restore, keeps it behind
// one lock and runs each owner command inside one `transaction`; the shared office actions, the
// work rules and the read-outs take it locked from their caller. The store is not synchronised.
//
// Every value goes to SQLite as a bound text parameter of a fixed statement (kinds, ids, statuses,
// keys, limits and search texts included), and every column comes back as text.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "common/sqlite.h"

namespace server::office::store {

using common::json::Value;
using common::office::Record;

/// The limit callers pass for "every entity": the largest one SQLite accepts.
inline constexpr std::uint64_t kAll = 9223372036854775807ULL;

/// The office schema this build writes; files stamped above it are refused.
inline constexpr std::uint32_t kSchemaVersion = 3;

/// A stored unsigned decimal: one optional "+", then at least one digit and nothing else, at most
/// 18446744073709551615. None for any other text.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

class Store {
 public:
  /// Opens (creating owner-only when missing) the database at `path` and brings it to schema 3 in
  /// one transaction: tables, the parent column and its back-fill, indexes and version stamps,
  /// and for a schema-2 file the revocation of automatic team schedules. Refuses a stamp that is
  /// not an unsigned 32-bit number ("Invalid Office schema version") or is above 3 ("This Office
  /// database needs a newer host; no downgrade was performed") without writing. Any other failure
  /// returns the failing step's text and leaves the file as it was.
  static std::expected<Store, std::string> open(const std::filesystem::path& path);

  /// The connection, for read-outs that run their own statements.
  common::sqlite::Db& db() { return db_; }

  // ---- writes (each nests inside a caller's transaction) ---------------------------------------

  /// Stores `record` (any office record with a JSON writer, or a JSON value) as the entity
  /// (kind, id) with the given columns; the parent comes from its payload. A record whose payload
  /// would not read back (a text that is not valid UTF-8) is refused with "<kind> <id>: " and the
  /// reader's text, as the queries name an unreadable row, and nothing is read or written: callers
  /// make texts from outside valid first (common::unicode::to_valid_utf8). An unchanged payload
  /// writes nothing, even when the columns differ; otherwise the row is inserted or updated in
  /// place (its rowid kept) together with one outbox row, except for the kinds
  /// "record_attribution", "profile_revision" and "receipt". An occurrence already held by
  /// another id of the kind is SQLite's constraint error, with nothing stored.
  template <class R>
  std::expected<void, std::string> put(std::string_view kind, std::string_view id, std::string_view team_id,
                                       std::string_view status, std::uint64_t at, std::string_view occurrence,
                                       const R& record);
  /// `put` of an already built JSON value.
  std::expected<void, std::string> put_value(std::string_view kind, std::string_view id,
                                             std::string_view team_id, std::string_view status,
                                             std::uint64_t at, std::string_view occurrence,
                                             const Value& value);

  /// One entity for `put_all`: the columns of `put_value` and the value stored as its payload,
  /// which must outlive the call.
  struct NewEntity {
    std::string_view kind;
    std::string id;
    std::string team_id;
    std::string_view status;
    std::uint64_t at = 0;
    std::string occurrence;
    const Value* payload = nullptr;
  };
  /// `put_value` of each entity in turn (a payload that would not read back refuses the whole call
  /// before anything is written), with the same rows and outbox rows as a result, written
  /// with a few statements of many rows each instead of three statements and a savepoint per
  /// entity: for bulk writes (the one-time import of the chat workspace), where a savepoint per
  /// row would write every page it touches again into SQLite's statement journal. One unit,
  /// nested in the caller's transaction like `transaction`: on failure none of it stays.
  std::expected<void, std::string> put_all(std::span<const NewEntity> entities);

  /// Appends `record` to the journal (its `seq` is ignored; the journal assigns one) with its
  /// attribution entity (the record's own, or one built from the team, the job and the kind) and
  /// its "record" outbox row. An id already in the journal changes nothing. A record whose texts
  /// are not valid UTF-8 is refused with "record <id>: " and the reader's text, nothing written.
  std::expected<void, std::string> append(const Record& record);

  /// The content of the journal record `id`, none when the journal holds no such record.
  std::expected<std::optional<std::string>, std::string> record_content(std::string_view id);
  /// Replaces the content of the journal record `id` with a scrubbed form of it (what an earlier
  /// build kept that today's redaction removes), as retention rewrites old content: its position,
  /// attribution and outbox rows stay as they are. A content that is not valid UTF-8 is refused
  /// with the record named ("record <id>: ..."), nothing written; a record that does not exist
  /// stays absent.
  std::expected<void, std::string> rewrite_content(std::string_view id, std::string_view content);

  /// The metadata value of `key`, none when it was never written.
  std::expected<std::optional<std::string>, std::string> meta(std::string_view key);
  /// Writes `value` under `key`, replacing any earlier value. No outbox row.
  std::expected<void, std::string> set_meta(std::string_view key, std::string_view value);

  /// Runs `body(*this)`, which returns std::expected<T, std::string>, as one unit: BEGIN
  /// IMMEDIATE ... COMMIT at the outermost level, the savepoint "office_command" inside an open
  /// transaction. A failing body undoes exactly its own writes and its error is returned.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&, Store&>;

  // ---- queries (read only; R is an office record type or Value) --------------------------------

  // A payload that does not decode fails every query below with "<kind> <id>: " and the reader's
  // text, so that the owner can find the row.

  /// The entity (kind, id); "<kind> not found" when there is none.
  template <class R>
  std::expected<R, std::string> get(std::string_view kind, std::string_view id);
  /// The entity (kind, id), or none. A payload that does not decode is an error, not none.
  template <class R>
  std::expected<std::optional<R>, std::string> maybe(std::string_view kind, std::string_view id);
  /// Up to `limit` entities of the kind (of one team when given), newest `at` first, equal `at`
  /// by id descending. Pass `kAll` for every one.
  template <class R>
  std::expected<std::vector<R>, std::string> list(std::string_view kind, std::optional<std::string_view> team_id,
                                                  std::uint64_t limit);
  /// The entities of the kind under one parent (meeting, workday or task), oldest first, equal
  /// `at` by id ascending.
  template <class R>
  std::expected<std::vector<R>, std::string> related(std::string_view kind, std::string_view parent_id);
  /// The entities of the kind in one status, every team, oldest first, equal `at` in the order
  /// they were first stored.
  template <class R>
  std::expected<std::vector<R>, std::string> statuses(std::string_view kind, std::string_view status);
  /// Whether an entity of the kind holds exactly this occurrence key.
  std::expected<bool, std::string> occurrence(std::string_view kind, std::string_view key);
  /// The entities of the kind whose occurrence key lies in [prefix, prefix + "~") bytewise,
  /// oldest first, equal `at` by id ascending.
  template <class R>
  std::expected<std::vector<R>, std::string> occurrence_prefix(std::string_view kind, std::string_view prefix);
  /// Up to `limit` tasks of the team: first the open, in-progress and blocked ones oldest first,
  /// then the rest newest first (equal `at` by id descending in both phases).
  std::expected<std::vector<common::office::OfficeTask>, std::string> task_context(std::string_view team_id,
                                                                                   std::uint64_t limit);
  /// Journal records of the team, newest first: of one meeting and one kind when given (an empty
  /// text is none), whose content holds `search` (ASCII letters case-blind; % _ \ literal), below
  /// `before`; the limit is clamped to 1..200. Each carries its attribution.
  std::expected<std::vector<Record>, std::string> records_filtered(std::string_view team_id,
                                                                   std::optional<std::string_view> meeting_id,
                                                                   std::optional<std::string_view> kind,
                                                                   std::string_view search,
                                                                   std::optional<std::uint64_t> before,
                                                                   std::uint64_t limit);
  /// For a statement that read into the payloads of the entities of `kind` matching `filter` (an
  /// SQL condition on the entity columns, with `params` for its placeholders; "1" for every one) and
  /// failed with `error` (SQLite refuses a payload that is not JSON): the first of those entities,
  /// in rowid order, that does not decode, named as the queries name it; `error` itself when there
  /// is none. Entities of the kind that the statement did not read are never named.
  std::string unreadable_or(std::string_view kind, std::string_view filter, const std::vector<std::string>& params,
                            std::string error);
  /// The newest 200 "response" records of a meeting, oldest of them first.
  std::expected<std::vector<Record>, std::string> meeting_responses(std::string_view team_id,
                                                                    std::string_view meeting_id);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

 private:
  explicit Store(common::sqlite::Db db) : db_(std::move(db)) {}

  // `put_value` of `value` whose checked text is `payload`.
  std::expected<void, std::string> put_payload(std::string_view kind, std::string_view id, std::string_view team_id,
                                               std::string_view status, std::uint64_t at,
                                               std::string_view occurrence, const Value& value, std::string payload);

  // The rows of a statement that selects (id, payload) of entities of `kind`, each payload decoded
  // by `decode_row`; the first failure ends the list.
  template <class R>
  std::expected<std::vector<R>, std::string> decoded(std::string_view kind, std::string_view sql,
                                                     const std::vector<std::string>& params);

  common::sqlite::Db db_;
};

/// Saves a team as its "team" entity and its "team_revision" snapshot ("<id>:<revision>") in one
/// store transaction.
std::expected<void, std::string> put_team(Store& store, const common::office::Team& team);

// ---- payload forms ----------------------------------------------------------------------------

/// The JSON value a record is stored as (the value itself for a Value).
template <class R>
Value to_json(const R& record) {
  if constexpr (std::same_as<R, Value>) {
    return record;
  } else {
    return common::office::to_value(record);
  }
}

/// The JSON value a record is stored as, or the reader's message when the record's form does not
/// read back as JSON (a Value is taken as it is: `put_value` checks its written text).
template <class R>
std::expected<Value, std::string> checked_json(const R& record) {
  if constexpr (std::same_as<R, Value>) {
    return record;
  } else {
    auto value = common::json::checked_value(record);
    if (!value) return std::unexpected(value.error().to_string());
    return std::move(*value);
  }
}

/// Reads a stored payload as R with R's own JSON reader (any JSON document for a Value, read as a
/// free value: one member per key); the reader's message on failure, unchanged.
template <class R>
std::expected<R, std::string> decode(std::string_view payload) {
  if constexpr (std::same_as<R, Value>) {
    auto parsed = common::json::parse(payload, {.keep_source = false, .one_member_per_key = true});
    if (!parsed) return std::unexpected(parsed.error().to_string());
    return std::move(*parsed);
  } else {
    auto read = common::office::read_text<R>(payload);
    if (!read) return std::unexpected(read.error().to_string());
    return std::move(*read);
  }
}

/// decode() of the payload stored for the entity (kind, id). A failure names the row before the
/// reader's message: "<kind> <id>: <message>".
template <class R>
std::expected<R, std::string> decode_row(std::string_view kind, std::string_view id, std::string_view payload) {
  auto read = decode<R>(payload);
  if (!read) return std::unexpected(std::string(kind) + " " + std::string(id) + ": " + read.error());
  return read;
}

// ---------------------------------------------------------------------------------------------

template <class R>
std::expected<void, std::string> Store::put(std::string_view kind, std::string_view id, std::string_view team_id,
                                            std::string_view status, std::uint64_t at,
                                            std::string_view occurrence, const R& record) {
  auto value = checked_json(record);
  if (!value) return std::unexpected(std::string(kind) + " " + std::string(id) + ": " + value.error());
  if constexpr (!std::same_as<R, Value>) {
    // The stored text must read back as the record, not only as JSON: a query reads it with R's
    // own reader.
    std::string payload = common::json::write_canonical(*value);
    if (auto read = decode<R>(payload); !read) {
      return std::unexpected(std::string(kind) + " " + std::string(id) + ": " + read.error());
    }
    return put_payload(kind, id, team_id, status, at, occurrence, *value, std::move(payload));
  } else {
    return put_value(kind, id, team_id, status, at, occurrence, *value);
  }
}

template <class Body>
auto Store::transaction(Body&& body) -> std::invoke_result_t<Body&, Store&> {
  return db_.transaction([&](common::sqlite::Db&) { return body(*this); });
}

template <class R>
std::expected<std::vector<R>, std::string> Store::decoded(std::string_view kind, std::string_view sql,
                                                          const std::vector<std::string>& params) {
  auto rows = db_.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<R> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto record = decode_row<R>(kind, row.at(0), row.at(1));
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

template <class R>
std::expected<R, std::string> Store::get(std::string_view kind, std::string_view id) {
  auto found = maybe<R>(kind, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(std::string(kind) + " not found");
  return std::move(**found);
}

template <class R>
std::expected<std::optional<R>, std::string> Store::maybe(std::string_view kind, std::string_view id) {
  auto rows = db_.query("SELECT payload FROM entities WHERE kind=? AND id=?", {std::string(kind), std::string(id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<R>();
  auto record = decode_row<R>(kind, id, rows->front().at(0));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<R>(std::move(*record));
}

template <class R>
std::expected<std::vector<R>, std::string> Store::list(std::string_view kind,
                                                       std::optional<std::string_view> team_id,
                                                       std::uint64_t limit) {
  if (!team_id) {
    return decoded<R>(kind, "SELECT id,payload FROM entities WHERE kind=? ORDER BY at DESC,id DESC LIMIT ?",
                      {std::string(kind), std::to_string(limit)});
  }
  return decoded<R>(kind, "SELECT id,payload FROM entities WHERE kind=? AND team_id=? ORDER BY at DESC,id DESC LIMIT ?",
                    {std::string(kind), std::string(*team_id), std::to_string(limit)});
}

template <class R>
std::expected<std::vector<R>, std::string> Store::related(std::string_view kind, std::string_view parent_id) {
  return decoded<R>(kind, "SELECT id,payload FROM entities WHERE kind=? AND parent_id=? ORDER BY at,id",
                    {std::string(kind), std::string(parent_id)});
}

template <class R>
std::expected<std::vector<R>, std::string> Store::statuses(std::string_view kind, std::string_view status) {
  return decoded<R>(kind, "SELECT id,payload FROM entities WHERE kind=? AND status=? ORDER BY at,rowid",
                    {std::string(kind), std::string(status)});
}

template <class R>
std::expected<std::vector<R>, std::string> Store::occurrence_prefix(std::string_view kind,
                                                                    std::string_view prefix) {
  return decoded<R>(
      kind, "SELECT id,payload FROM entities WHERE kind=? AND occurrence>=? AND occurrence<? ORDER BY at,id",
      {std::string(kind), std::string(prefix), std::string(prefix) + "~"});
}

}  // namespace server::office::store
