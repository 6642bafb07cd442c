// The write side of the office store: entities with their outbox rows, team saves, the journal
// with its attribution, and metadata.

#include "server/office/store.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include "common/unicode.h"
#include "server/office/clock.h"

namespace server::office::store {

namespace {

using common::office::Job;
using common::office::Team;
using common::sqlite::Db;

// Drops the count of changed rows that exec gives. append calls exec directly because it needs
// that count to notice a duplicate id.
std::expected<void, std::string> run(Db& db, std::string_view sql, const std::vector<std::string>& params) {
  auto done = db.exec(sql, params);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The first column of the first row `sql` gives for `key`, none when it gives no row.
std::expected<std::optional<std::string>, std::string> first_text(Db& db, std::string_view sql, std::string_view key) {
  auto rows = db.query(sql, {std::string(key)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty() || rows->front().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front().front()));
}

// Kinds whose changes the event feed never shows.
bool announced(std::string_view kind) {
  return kind != "record_attribution" && kind != "profile_revision" && kind != "receipt";
}

// A member that is missing, null or of another type gives a null pointer. The pointer looks into
// `value`, so it must not outlive it.
const std::string* string_member(const Value& value, std::string_view key) {
  const Value* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// A review of a task hangs under the task; everything else under its meeting, else its workday.
std::string parent_of(std::string_view kind, const Value& payload) {
  // A review without a text task_id falls through to the rules below. A payload naming both a
  // meeting and a workday gets the meeting, and one naming neither gets an empty parent.
  if (kind == "task_ai_review") {
    if (const std::string* task = string_member(payload, "task_id")) return *task;
  }
  if (const std::string* meeting = string_member(payload, "meeting_id")) return *meeting;
  if (const std::string* workday = string_member(payload, "workday_id")) return *workday;
  return {};
}

// These two lists decide whom append names as author when a record brings no attribution: "input"
// counts as the owner's, "blocker" as a worker's if the record has a job, and a kind in neither
// list, such as "migration", as the office runtime's.
constexpr std::array<std::string_view, 8> kOwnerSideKinds = {
    "owner", "input", "approval", "direction", "activation", "verification", "meeting_message", "leader_direction"};
constexpr std::array<std::string_view, 5> kWorkerSideKinds = {"dissent", "blocker", "response", "progress",
                                                              "proposal"};

bool one_of(std::string_view kind, std::span<const std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// Treats an empty text as absent, so an id given as "" is not looked up as a job or shown as a
// member.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

std::string text_or_empty(const std::optional<std::string>& text) { return text ? *text : std::string(); }

// Whether the written text of a value reads back as JSON: a tree built in code can hold a text
// that is not valid UTF-8, which the writer copies as it is and no reader takes.
std::expected<void, std::string> readable(std::string_view kind, std::string_view id, std::string_view payload) {
  if (auto checked = common::json::validate(payload); !checked) {
    return std::unexpected(std::string(kind) + " " + std::string(id) + ": " + checked.error().to_string());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> Store::put_value(std::string_view kind, std::string_view id,
                                                  std::string_view team_id, std::string_view status,
                                                  std::uint64_t at, std::string_view occurrence,
                                                  const Value& value) {
  // The canonical form gives equal values equal text, which is what lets put_payload detect an
  // unchanged entity by comparing strings.
  std::string payload = common::json::write_canonical(value);
  if (auto read = readable(kind, id, payload); !read) return read;
  return put_payload(kind, id, team_id, status, at, occurrence, value, std::move(payload));
}

// `payload` must be the written form of `value`: the text is what gets stored and compared, while
// the tree is used just to find the parent.
std::expected<void, std::string> Store::put_payload(std::string_view kind, std::string_view id,
                                                    std::string_view team_id, std::string_view status,
                                                    std::uint64_t at, std::string_view occurrence,
                                                    const Value& value, std::string payload) {
  auto stored = db_.query("SELECT payload FROM entities WHERE kind=? AND id=?", {std::string(kind), std::string(id)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  // An equal payload ends the call with success. The row keeps its status, time and occurrence
  // even if the arguments differ, and no outbox row is added, so a change meant to be stored has
  // to show in the payload.
  if (!stored->empty() && stored->front().at(0) == payload) return {};

  std::string parent = parent_of(kind, value);
  // The entity and its outbox row share one transaction, so the feed does not announce a change
  // that was not stored, nor miss one that was.
  return db_.transaction([&](Db& db) -> std::expected<void, std::string> {
    // The upsert covers a clash on (kind,id) and no other: a clash on another unique constraint
    // still fails the write.
    if (auto written = run(db,
                           "INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload,parent_id) "
                           "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(kind,id) DO UPDATE SET team_id=excluded.team_id,"
                           "status=excluded.status,at=excluded.at,occurrence=excluded.occurrence,"
                           "payload=excluded.payload,parent_id=excluded.parent_id",
                           {std::string(kind), std::string(id), std::string(team_id), std::string(status),
                            std::to_string(at), std::string(occurrence), std::move(payload), std::move(parent)});
        !written) {
      return written;
    }
    if (!announced(kind)) return {};
    // The outbox carries the time of this write, not the entity's own `at`, which may lie
    // elsewhere.
    return run(db, "INSERT INTO outbox(team_id,kind,entity_id,at) VALUES(?,?,?,?)",
               {std::string(team_id), std::string(kind), std::string(id), std::to_string(now())});
  });
}

// Batch form of put_value in three stages: write and check all payloads, find out which entities
// really change, then store those in slices inside one transaction. A payload that does not read
// back refuses the batch before the database is touched, and an empty batch succeeds without a
// row.
std::expected<void, std::string> Store::put_all(std::span<const NewEntity> entities) {
  // Rows per statement: 8 parameters each stay far below SQLite's limit of 32766, and a few
  // statements keep what each one journals small.
  constexpr std::size_t kRowsPerStatement = 1000;
  std::vector<std::string> payloads;
  payloads.reserve(entities.size());
  for (const auto& entity : entities) {
    payloads.push_back(common::json::write_canonical(*entity.payload));
    if (auto read = readable(entity.kind, entity.id, payloads.back()); !read) return read;
  }

  // Kind -> id -> the payload stored under it now, for the ids this call writes: an entity whose
  // payload is already there (stored before, or written earlier in this call) writes nothing,
  // as with `put_value`. Ids of a kind that has no entity yet are not looked up.
  std::map<std::string_view, std::unordered_map<std::string_view, std::string_view>> stored;
  std::vector<std::string> found_payloads;  // what the look-ups read, kept for the views above
  std::map<std::string_view, std::vector<std::string_view>> ids_by_kind;
  // Grouping by kind lets one query look up many ids, since each look-up fixes a single kind.
  for (const auto& entity : entities) ids_by_kind[entity.kind].push_back(entity.id);
  for (auto& [kind, ids] : ids_by_kind) {
    auto& known = stored[kind];
    auto any = db_.query("SELECT 1 FROM entities WHERE kind=? LIMIT 1", {std::string(kind)});
    if (!any) return std::unexpected(std::move(any.error()));
    // The kind's empty map stays in `stored`, so its entities count as new below.
    if (any->empty()) continue;
    // Looks ids up in slices: 2500 ids make queries of 1000, 1000 and 500. `count` is at least 1
    // inside the loop, which is why the first "?" can stand in the text and the inner loop starts
    // at 1.
    for (std::size_t from = 0; from < ids.size(); from += kRowsPerStatement) {
      const std::size_t count = std::min(kRowsPerStatement, ids.size() - from);
      std::string sql = "SELECT id,payload FROM entities WHERE kind=? AND id IN (?";
      for (std::size_t i = 1; i < count; ++i) sql += ",?";
      sql += ")";
      std::vector<std::string> params;
      params.reserve(count + 1);
      // The kind is bound first and the ids after it, in the order of the placeholders.
      params.emplace_back(kind);
      for (std::size_t i = from; i < from + count; ++i) params.emplace_back(ids[i]);
      auto found = db_.query(sql, params);
      if (!found) return std::unexpected(std::move(found.error()));
      for (auto& hit : *found) {
        found_payloads.push_back(std::move(hit.at(1)));
        // The id is one of this call's own texts, which outlive the map.
        const auto id = std::find(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                  ids.begin() + static_cast<std::ptrdiff_t>(from + count), hit.at(0));
        if (id != ids.begin() + static_cast<std::ptrdiff_t>(from + count)) known[*id] = found_payloads.back();
      }
    }
  }
  // Holds positions rather than copies; each one indexes both `entities` and `payloads`, which run
  // in parallel.
  std::vector<std::size_t> written;
  written.reserve(entities.size());
  for (std::size_t i = 0; i < entities.size(); ++i) {
    // Compares each entity with the latest payload known for its id and then remembers the new
    // one. For one new id given as p1, p1, p2, the first is written, the second skipped as equal
    // and the third written, so p2 is what remains, as with three single puts.
    auto [at, fresh] = stored[entities[i].kind].try_emplace(entities[i].id, payloads[i]);
    if (!fresh) {
      if (at->second == payloads[i]) continue;
      at->second = payloads[i];
    }
    written.push_back(i);
  }

  // One transaction spans all slices, so an error in a later slice is returned from the same unit
  // that wrote the earlier ones.
  return db_.transaction([&](Db& db) -> std::expected<void, std::string> {
    std::vector<std::string> params;
    std::vector<std::string> outbox_params;
    for (std::size_t from = 0; from < written.size(); from += kRowsPerStatement) {
      const std::size_t count = std::min(kRowsPerStatement, written.size() - from);
      std::string sql = "INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload,parent_id) VALUES";
      std::string outbox_sql = "INSERT INTO outbox(team_id,kind,entity_id,at) VALUES";
      // The vectors are reused from slice to slice; without clearing, the next statement would
      // bind the previous slice's values to its placeholders.
      params.clear();
      outbox_params.clear();
      for (std::size_t i = from; i < from + count; ++i) {
        const NewEntity& entity = entities[written[i]];
        sql += i == from ? "(?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?)";
        params.emplace_back(entity.kind);
        params.push_back(entity.id);
        params.push_back(entity.team_id);
        params.emplace_back(entity.status);
        params.push_back(std::to_string(entity.at));
        params.push_back(entity.occurrence);
        params.push_back(payloads[written[i]]);
        params.push_back(parent_of(entity.kind, *entity.payload));
        // Skipped after the entity's own parameters are in place, so an unannounced kind is stored
        // but gets no outbox row.
        if (!announced(entity.kind)) continue;
        // The comma depends on what the outbox already holds, not on `i`: the first entities of a
        // slice may be unannounced, and a leading comma would break the statement.
        outbox_sql += outbox_params.empty() ? "(?,?,?,?)" : ",(?,?,?,?)";
        outbox_params.push_back(entity.team_id);
        outbox_params.emplace_back(entity.kind);
        outbox_params.push_back(entity.id);
        outbox_params.push_back(std::to_string(now()));
      }
      sql +=
          " ON CONFLICT(kind,id) DO UPDATE SET team_id=excluded.team_id,status=excluded.status,at=excluded.at,"
          "occurrence=excluded.occurrence,payload=excluded.payload,parent_id=excluded.parent_id";
      if (auto done = run(db, sql, params); !done) return done;
      // With no announced entity the outbox statement ends at VALUES, which SQLite would reject.
      if (outbox_params.empty()) continue;
      if (auto done = run(db, outbox_sql, outbox_params); !done) return done;
    }
    return {};
  });
}

// Saves the team under its id and a copy under "id:revision", such as "team-1:4", in one
// transaction. Callers raise the revision before a change they want kept in history; saving
// changed content under the same revision overwrites that revision's copy.
std::expected<void, std::string> put_team(Store& store, const Team& team) {
  return store.transaction([&](Store& s) -> std::expected<void, std::string> {
    if (auto saved = s.put("team", team.id, team.id, team.state, team.created_at, team.id, team); !saved) {
      return saved;
    }
    const std::string revision = team.id + ":" + std::to_string(team.revision);
    return s.put("team_revision", revision, team.id, "saved", team.updated_at, revision, team);
  });
}

// Adds a journal row once, together with a snapshot of who wrote it and an outbox row, all in one
// transaction. The attribution is fixed at this point, so a later change of a member's name or of
// the team does not alter it.
std::expected<void, std::string> Store::append(const Record& record) {
  // The journal keeps texts as columns, but every reader hands them on as JSON: a record whose
  // texts would not read back is refused as an entity is.
  if (auto checked = common::json::checked_value(record); !checked) {
    return std::unexpected("record " + record.id + ": " + checked.error().to_string());
  }
  return transaction([&](Store& s) -> std::expected<void, std::string> {
    // A record without a timestamp keeps an empty text in its own row, while its attribution and
    // outbox rows get 0.
    const std::uint64_t at = record.timestamp.value_or(0);
    // A duplicate id is ignored rather than reported and gives a count of 0. Returning on that
    // count keeps a repeated append from replacing the first attribution or announcing the record
    // twice.
    auto inserted = s.db_.exec(
        "INSERT OR IGNORE INTO records(id,team_id,meeting_id,member_id,job_id,kind,at,content) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {record.id, record.team_id, text_or_empty(record.meeting_id), text_or_empty(record.member_id),
         text_or_empty(record.job_id), record.kind, record.timestamp ? std::to_string(*record.timestamp) : "",
         record.content});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (*inserted == 0) return {};  // the journal already holds this id: it stays as it was

    // The team is read even when the record brings its own attribution: a team that cannot be
    // read fails the append either way.
    auto team = s.maybe<Team>("team", record.team_id);
    if (!team) return std::unexpected(std::move(team.error()));
    Value attribution;
    if (record.attribution) {
      attribution = *record.attribution;
    } else {
      const std::optional<std::string> job_id = present(record.job_id);
      std::optional<std::string> member_id = present(record.member_id);
      // The job is asked just when the record names no member, so an id given by the record wins
      // over the job's.
      if (!member_id && job_id) {
        // Attribution is best effort here: an unreadable job leaves the member unknown.
        if (auto job = s.maybe<Job>("job", *job_id); job && *job) member_id = (*job)->member_id;
      }
      attribution = Value::object();
      // Stays null unless the record is the owner's and metadata holds an "owner_principal"; a
      // failed or empty look-up there does not stop the append.
      Value principal;
      std::string type, name;
      if (one_of(record.kind, kOwnerSideKinds)) {
        type = "human";
        name = "Human CEO · " + (*team ? (*team)->owner_name : std::string("Owner"));
        if (auto owner = s.meta("owner_principal"); owner && *owner) principal = Value(**owner);
      } else if (one_of(record.kind, kWorkerSideKinds) && job_id) {
        type = "ai";
        // The name falls back in steps: the member's name in the team, else the bare member id,
        // for instance when the member is no longer listed, else "Worker".
        std::string who = "Worker";
        if (member_id) {
          who = *member_id;
          if (*team) {
            for (const auto& m : (*team)->members) {
              if (m.id == *member_id) {
                who = m.name;
                break;
              }
            }
          }
        }
        name = "AI · " + who;
      } else {
        type = "runtime";
        name = "Office runtime";
      }
      attribution.add("type", Value(type));
      attribution.add("name", Value(name));
      attribution.add("principal", std::move(principal));
      attribution.add("member_id", member_id ? Value(*member_id) : Value());
      // A team that is not stored is no error: the revision is then null, and an owner's record is
      // named with "Owner".
      attribution.add("team_revision", *team ? Value((*team)->revision) : Value());
    }
    if (auto stored = s.put_value("record_attribution", record.id, record.team_id, "snapshot", at, record.id,
                                  attribution);
        !stored) {
      return stored;
    }
    // The attribution kind is not announced, so this is the one outbox row an append makes. It
    // uses the record's time, unlike entity writes, which use the current time.
    return run(s.db_, "INSERT INTO outbox(team_id,kind,entity_id,at) VALUES(?,?,?,?)",
               {record.team_id, "record", record.id, std::to_string(at)});
  });
}

// An unknown id gives none, while a record with empty content gives an empty text, so callers can
// tell the two apart.
std::expected<std::optional<std::string>, std::string> Store::record_content(std::string_view id) {
  return first_text(db_, "SELECT content FROM records WHERE id=?", id);
}

// Content is stored as a bare column, so the UTF-8 check stands in for the JSON check that append
// makes. An unknown id updates nothing and still succeeds, and no outbox row is written.
std::expected<void, std::string> Store::rewrite_content(std::string_view id, std::string_view content) {
  if (!common::unicode::valid_utf8(content)) {
    return std::unexpected("record " + std::string(id) + ": content is not valid UTF-8");
  }
  return run(db_, "UPDATE records SET content=? WHERE id=?", {std::string(content), std::string(id)});
}

std::expected<std::optional<std::string>, std::string> Store::meta(std::string_view key) {
  return first_text(db_, "SELECT value FROM metadata WHERE key=?", key);
}

// Inserts the key or replaces its value, without an outbox row. An empty value is kept as a value,
// so meta then returns an empty text rather than none.
std::expected<void, std::string> Store::set_meta(std::string_view key, std::string_view value) {
  return run(db_, "INSERT INTO metadata(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             {std::string(key), std::string(value)});
}

}  // namespace server::office::store
