// The office handle as the chat server sees it: opened at start-up, attached to the server state
// for a loopback listener and used by the office routes. Copies share the store, its lock and the
// owner key; the folders, the host id and the fixture flag are copied with the handle, so the
// flag is set before the handle is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/office/request.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/calendar.h"
#include "server/office/context.h"
#include "server/office/store.h"

namespace server::office {

/// True when this build contains the office engine.
bool available();

/// The sentence reported when an office operation is asked for in a build without the office.
inline constexpr const char* kUnavailableSentence = "The office is not available in this build.";
/// The answer of an action whose handler is not part of this build.
inline constexpr const char* kUnsupportedOperation = "Unsupported Office operation";
/// The answer of every lock request once a command failed by an exception while holding it.
inline constexpr const char* kLockFailed = "Office database lock failed";

struct Shared;  // the store, its lock and the owner key, shared by every copy

/// Exclusive use of the office store while it lives. An exception that leaves the scope of a
/// guard poisons the lock: the store may hold a half-done command, so every later `locked`
/// refuses. Ordinary refusals are values, never exceptions, and do not poison.
class StoreGuard {
 public:
  store::Store& operator*() const;
  store::Store* operator->() const;
  ~StoreGuard();
  StoreGuard(StoreGuard&& other) noexcept;
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;
  StoreGuard& operator=(StoreGuard&&) = delete;

 private:
  friend class Office;
  StoreGuard(std::shared_ptr<Shared> shared, std::unique_lock<std::mutex> hold);
  std::shared_ptr<Shared> shared_;
  std::unique_lock<std::mutex> hold_;
  int exceptions_ = 0;
};

class Office {
 public:
  /// Creates or opens the office under "office" in the data directory: the owner-only folder with
  /// its "artifacts", the owner key (created once, exclusively), the database, the owner principal,
  /// then the one-time import of the chat workspace.
  static std::expected<Office, std::string> open(const std::filesystem::path& data_dir);

  /// Restores a verified office backup into a fresh data directory (see `restore_office`); the
  /// answer is the result record as JSON text indented by two spaces, keys sorted.
  static std::expected<std::string, std::string> restore_backup(const std::filesystem::path& backup,
                                                                const std::filesystem::path& data_dir);

  /// Switches this handle (and the copies made from it afterwards) to the synthetic test
  /// providers; requires the data directory's "OFFICE-TEST-FIXTURE" marker.
  std::expected<void, std::string> enable_fixture_mode();

  /// Starts office automation in the background and returns at once.
  void start();

  /// Exclusive use of the store, or kLockFailed once the lock is poisoned.
  std::expected<StoreGuard, std::string> locked() const;

  const std::string& principal() const { return principal_; }
  const std::string& host_id() const { return host_id_; }
  const std::string& owner_key() const;
  const std::filesystem::path& office_dir() const { return office_dir_; }
  const std::filesystem::path& profiles_dir() const { return profiles_dir_; }
  bool fixture() const { return fixture_; }

  /// The canonical path of a profile inside "agent-profiles" (see `resolve_profile`).
  std::expected<std::filesystem::path, std::string> profile_path(std::string_view relative) const;

  /// The handler context over a store this caller holds locked.
  Context context(store::Store& store) const;

  // ---- the command gateway ------------------------------------------------------------------

  /// One owner command with its optional request identity: the credential guard, then (for an
  /// action that keeps receipts and a present identity) the identity checks, the receipt replay,
  /// the preflight and the dispatch in one transaction with the new receipt.
  std::expected<common::json::Value, std::string> command_with_receipt(const common::office::OfficeRequest& request,
                                                                       std::optional<std::string_view> identity) const;
  /// One owner command without receipts.
  std::expected<common::json::Value, std::string> command(const common::office::OfficeRequest& request) const;
  /// The checks that must pass before a command takes the lock to run: readiness for activation.
  std::expected<void, std::string> preflight(const common::office::OfficeRequest& request) const;
  /// Refuses a request whose strings hold a known credential value (the owner key, or a secret-named
  /// environment value of at least 8 bytes).
  std::expected<void, std::string> reject_credential_input(const common::office::OfficeRequest& request) const;

  /// Routes one request over the locked store: read views and the actions served here, the rest
  /// to `operation` or to the owner command handlers.
  std::expected<common::json::Value, std::string> dispatch(store::Store& store,
                                                           const common::office::OfficeRequest& request) const;
  /// The 17 schedule, host, task, approval, source, export, backup and retention actions.
  std::expected<common::json::Value, std::string> operation(store::Store& store,
                                                            const common::office::OfficeRequest& request) const;

  /// Provider readiness of the enabled members. Starts provider probes; the caller must not hold
  /// the store lock.
  std::expected<common::json::Value, std::string> readiness(std::span<const common::office::Member> members) const;

  // ---- office automation (reached only through the office gate) --------------------------------

  /// One coordinator tick at `now` under the store lock; `active` holds the ids of the jobs whose
  /// worker still runs in this process. The jobs leased to this host, in start order.
  std::expected<std::vector<common::office::Job>, std::string> tick(std::uint64_t now,
                                                                    const std::set<std::string>& active) const;
  /// Keeps one active team's calendar in step with `now` (see server/office/workday.h).
  static std::expected<void, std::string> schedule(store::Store& store, const common::office::Team& team,
                                                   std::uint64_t now);
  /// Plans one local date of the team: a live pass may open the day and queue its work; a
  /// missed-day pass only records a day whose hours have ended as missed.
  static std::expected<void, std::string> workday(store::Store& store, const common::office::Team& team,
                                                  calendar::Date day, std::uint64_t now, bool live);
  /// Ends the team's live meetings that can no longer succeed.
  static std::expected<void, std::string> advance_meetings(store::Store& store, const common::office::Team& team,
                                                           std::uint64_t now);

  /// The identity answer over a 64-hex-digit nonce.
  std::expected<common::json::Value, std::string> identity(std::string_view nonce) const;
  /// One event feed page after `after`, under the lock.
  std::expected<common::json::Value, std::string> events(std::uint64_t after, std::uint64_t limit) const;

 private:
  Office() = default;
  std::expected<void, std::string> import_legacy(const std::filesystem::path& data_dir) const;

  std::filesystem::path office_dir_;
  std::filesystem::path profiles_dir_;
  std::string host_id_;
  std::shared_ptr<Shared> shared_;
  std::string principal_;
  bool fixture_ = false;
};

/// The answer of `redact_visible`: `text` with every non-empty secret-named environment value
/// replaced by "[redacted]".
std::string redact_visible(std::string_view text);

}  // namespace server::office
