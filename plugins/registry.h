#pragma once

// The local plugin registry: one JSON file, "registry-v1.json" in the folder "plugins" of the data
// directory, that says which plugin manifests are installed in which owner and workspace scope,
// with their credential connections, agent grants and an audit trail of action runs.
//
// The desktop application that launches clients writes the file; this system only reads it. Every
// lookup locks, reads and checks the file anew (nothing is cached), so the next lookup sees what
// the application wrote. The lock is an exclusive, non-blocking flock(2) on "registry-v1.lock"
// beside the file; a lookup that finds it taken, by a writer or another lookup (in this process
// too), is `Busy` at once. plugins/README.md gives the writer protocol a lookup is safe with.
//
// One bad record makes the whole registry unusable: nothing is repaired or skipped, and every
// lookup fails with the same category until the file is fixed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "plugins/contracts.h"
#include "plugins/metadata.h"

namespace quillmarsh_plugins::registry {

/// The whole registry file.
struct Registry {
  std::uint32_t contract_version = 1;
  std::uint64_t revision = 1;
  std::vector<PluginManifest> definitions;
  std::vector<PluginInstallation> installations;
  std::vector<PluginConnection> connections;
  std::vector<PluginGrant> grants;
  std::vector<PluginAuditEvent> audit;

  /// The first definition whose "id" and "version" equal these, byte for byte; else `NotFound`.
  std::expected<const PluginManifest*, Error> definition(std::string_view plugin_id,
                                                          std::string_view plugin_version) const;

  /// The registry's consistency rules, list by list in file order; the first failure is the
  /// result. Each definition is validated and hashed once per call.
  std::expected<void, Error> validate() const;

  friend bool operator==(const Registry&, const Registry&) = default;
};

/// Reads a registry from the whole text of the file (one value, then only whitespace; at most 127
/// levels of nesting). Any read error is `Storage`; the registry is not validated here.
std::expected<Registry, Error> read_text(std::string_view text);

/// An owner and a workspace.
struct Scope {
  std::string owner_id;
  std::string workspace_id;

  /// The one scope the plugin tools use: owner "local-owner", workspace "local".
  static Scope local();
  friend bool operator==(const Scope&, const Scope&) = default;
};

/// Whether `text` may be an identifier of the registry: 1 to 256 bytes of UTF-8 holding no code
/// point below U+0020 and none from U+007F to U+009F.
bool identity(std::string_view text);

/// The largest registry file read.
inline constexpr std::uint64_t kMaxFileBytes = 16u * 1024 * 1024;

class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  /// <data dir>/plugins/registry-v1.json. Creates nothing.
  static Store local();

  const std::filesystem::path& path() const { return path_; }
  /// The registry path with the extension "lock".
  std::filesystem::path lock_path() const;

  /// lock(), then load(); the lock is released before it returns, whatever load() gave. Blocks on
  /// file input and output: callers on the asynchronous runtime run it on the blocking pool.
  std::expected<Registry, Error> read() const;

  /// Creates the folder when missing and makes it owner-only (0700, tightening a wider mode),
  /// opens or creates the lock file without following a link (never truncating it), checks it on
  /// that descriptor (this user's regular file with one link, then mode 0600) and takes the lock
  /// without waiting. Failures before the lock are `Storage`; a lock not taken is `Busy`.
  /// Closing the descriptor releases the lock.
  std::expected<common::UniqueFd, Error> lock() const;

  /// Reads and validates the file without a lock of its own. A missing file (ENOENT) is the empty
  /// registry; any other failure to reach it is `Storage`, as is anything but a regular file. A
  /// file above kMaxFileBytes is `Oversized` (also one that grows past it while read); a file
  /// that does not read as a registry is `Storage`; then validate()'s category.
  std::expected<Registry, Error> load() const;

 private:
  std::filesystem::path path_;
};

}  // namespace quillmarsh_plugins::registry

namespace quillmarsh_plugins::registry::detail {

// A list read element by element: from text one element at a time (ListOf's stream), and from a
// tree with each element's tree freed once its record is read, so a large registry never holds
// its whole tree and all its records at once.
template <class T>
struct ConsumingList : common::json::ListOf<T> {
  static common::json::Status read(common::json::Value& v, const common::json::ReadContext& ctx,
                                   std::vector<T>& out) {
    auto inner = common::json::detail::begin_list(v, ctx);
    if (!inner) return std::unexpected(std::move(inner.error()));
    out.clear();
    out.reserve(v.size());
    for (common::json::Value& e : v.as_array()) {
      if (auto st = common::json::Codec<T>::read(e, *inner, out.emplace_back()); !st) return st;
      e = common::json::Value();
    }
    return {};
  }
};

}  // namespace quillmarsh_plugins::registry::detail

namespace common::json {

template <>
struct RecordFields<quillmarsh_plugins::registry::Registry> {
  using R = quillmarsh_plugins::registry::Registry;
  template <class T>
  using L = quillmarsh_plugins::registry::detail::ConsumingList<T>;
  static constexpr std::string_view expecting = "struct Registry";
  static constexpr FieldSpec fields[] = {
      field<&R::contract_version>("contractVersion"),
      field<&R::revision>("revision"),
      field<&R::definitions, L<quillmarsh_plugins::PluginManifest>>("definitions"),
      field<&R::installations, L<quillmarsh_plugins::PluginInstallation>>("installations"),
      field<&R::connections, L<quillmarsh_plugins::PluginConnection>>("connections"),
      field<&R::grants, L<quillmarsh_plugins::PluginGrant>>("grants"),
      field<&R::audit, L<quillmarsh_plugins::PluginAuditEvent>>("audit"),
  };
};

}  // namespace common::json
