#pragma once

// What one office command handler works with: the locked store, the office's folders, the owner's
// principal and key, the host id, the clock and the fixture flag. `Office::dispatch` builds one per
// command from the office handle and the store guard it holds, and passes it to every handler; a
// handler never takes the store lock itself (its caller holds it for the whole command) and runs
// its writes inside `store.transaction`, which nests in the gateway's receipt transaction.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/office/store.h"

namespace server::office {

struct Context {
  store::Store& store;
  /// The office folder ("office" in the data directory): database, owner key, artifacts, backups.
  const std::filesystem::path& office_dir;
  /// The data directory's "agent-profiles" folder that team members' profile paths name.
  const std::filesystem::path& profiles_dir;
  /// "local-owner:" and the SHA-256 of the owner key: who the owner's decisions are recorded as.
  const std::string& principal;
  /// The owner key itself, for the handlers that must keep it out of stored texts.
  const std::string& owner_key;
  /// This process's office host id ("host-" and a UUID), new at every start.
  const std::string& host_id;
  /// True only for a data directory marked for synthetic test providers.
  bool fixture = false;

  /// The office clock (`server::office::now`), in milliseconds since the epoch.
  std::uint64_t now() const;

  /// The canonical path of a profile file inside the profiles folder; see `resolve_profile`.
  std::expected<std::filesystem::path, std::string> profile_path(std::string_view relative) const;
};

/// Resolves `relative` inside `profiles_dir`: it must be a non-empty sequence of plain names
/// ("", "/x", "..", "./x" and "a/../b" are refused; ".hidden.toml" is a plain name), the folder
/// must exist, the file must exist (symbolic links resolved), and the result must stay inside
/// the folder component by component.
std::expected<std::filesystem::path, std::string> resolve_profile(const std::filesystem::path& profiles_dir,
                                                                  std::string_view relative);

}  // namespace server::office
