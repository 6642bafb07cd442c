// The write side of the office store: entities with their outbox rows, team saves, the journal
// with its attribution, and metadata.

#include "server/office/store.h"

#include <array>

#include "server/office/clock.h"

namespace server::office::store {

namespace {

using common::office::Job;
using common::office::Team;
using common::sqlite::Db;

std::expected<void, std::string> run(Db& db, std::string_view sql, const std::vector<std::string>& params) {
  auto done = db.exec(sql, params);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Kinds whose changes the event feed never shows.
bool announced(std::string_view kind) {
  return kind != "record_attribution" && kind != "profile_revision" && kind != "receipt";
}

const std::string* string_member(const Value& value, std::string_view key) {
  const Value* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// A review of a task hangs under the task; everything else under its meeting, else its workday.
std::string parent_of(std::string_view kind, const Value& payload) {
  if (kind == "task_ai_review") {
    if (const std::string* task = string_member(payload, "task_id")) return *task;
  }
  if (const std::string* meeting = string_member(payload, "meeting_id")) return *meeting;
  if (const std::string* workday = string_member(payload, "workday_id")) return *workday;
  return {};
}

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

std::optional<std::string> present(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

std::string text_or_empty(const std::optional<std::string>& text) { return text ? *text : std::string(); }

}  // namespace

std::expected<void, std::string> Store::put_value(std::string_view kind, std::string_view id,
                                                  std::string_view team_id, std::string_view status,
                                                  std::uint64_t at, std::string_view occurrence,
                                                  const Value& value) {
  std::string payload = common::json::write_canonical(value);
  auto stored = db_.query("SELECT payload FROM entities WHERE kind=? AND id=?", {std::string(kind), std::string(id)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->empty() && stored->front().at(0) == payload) return {};

  std::string parent = parent_of(kind, value);
  return db_.transaction([&](Db& db) -> std::expected<void, std::string> {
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
    return run(db, "INSERT INTO outbox(team_id,kind,entity_id,at) VALUES(?,?,?,?)",
               {std::string(team_id), std::string(kind), std::string(id), std::to_string(now())});
  });
}

std::expected<void, std::string> put_team(Store& store, const Team& team) {
  return store.transaction([&](Store& s) -> std::expected<void, std::string> {
    if (auto saved = s.put("team", team.id, team.id, team.state, team.created_at, team.id, team); !saved) {
      return saved;
    }
    const std::string revision = team.id + ":" + std::to_string(team.revision);
    return s.put("team_revision", revision, team.id, "saved", team.updated_at, revision, team);
  });
}

std::expected<void, std::string> Store::append(const Record& record) {
  return transaction([&](Store& s) -> std::expected<void, std::string> {
    const std::uint64_t at = record.timestamp.value_or(0);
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
      if (!member_id && job_id) {
        // Attribution is best effort here: an unreadable job leaves the member unknown.
        if (auto job = s.maybe<Job>("job", *job_id); job && *job) member_id = (*job)->member_id;
      }
      attribution = Value::object();
      Value principal;
      std::string type, name;
      if (one_of(record.kind, kOwnerSideKinds)) {
        type = "human";
        name = "Human CEO · " + (*team ? (*team)->owner_name : std::string("Owner"));
        if (auto owner = s.meta("owner_principal"); owner && *owner) principal = Value(**owner);
      } else if (one_of(record.kind, kWorkerSideKinds) && job_id) {
        type = "ai";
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
      attribution.add("team_revision", *team ? Value((*team)->revision) : Value());
    }
    if (auto stored = s.put_value("record_attribution", record.id, record.team_id, "snapshot", at, record.id,
                                  attribution);
        !stored) {
      return stored;
    }
    return run(s.db_, "INSERT INTO outbox(team_id,kind,entity_id,at) VALUES(?,?,?,?)",
               {record.team_id, "record", record.id, std::to_string(at)});
  });
}

std::expected<std::optional<std::string>, std::string> Store::meta(std::string_view key) {
  auto rows = db_.query("SELECT value FROM metadata WHERE key=?", {std::string(key)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty() || rows->front().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front().front()));
}

std::expected<void, std::string> Store::set_meta(std::string_view key, std::string_view value) {
  return run(db_, "INSERT INTO metadata(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             {std::string(key), std::string(value)});
}

}  // namespace server::office::store
