#pragma once

// The capture store: desktop screenshots that an agent's tool calls take are written to a
// "captures" folder (the agent's workspace, else the data directory), the folder is pruned to
// about the newest fifty, and each saved file is queued under the task the agent is working on so
// that the session can attach it to that task's result.
//
// One store is made with the client configuration and shared by every copy of it: copying a
// `Captures` handle shares its ledger. Paths are held as text (the configuration's workspace is
// one), which keeps <filesystem> out of the configuration's header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client::captures {

/// Largest PNG that is saved (inclusive).
inline constexpr std::size_t size_limit = 3'145'728;
/// Records kept per key; older ones drop out of the queue (their files stay).
inline constexpr std::size_t queue_limit = 4;
/// A folder holding more screenshots than this is pruned after a save.
inline constexpr std::size_t prune_threshold = 50;

/// One saved screenshot.
struct Capture {
  std::string path;
  std::string name;
  std::string mime = "image/png";
  std::string sha256;  ///< lowercase hexadecimal SHA-256 of the bytes written
  std::uint64_t bytes = 0;
  friend bool operator==(const Capture&, const Capture&) = default;
};

/// What the store remembers between saves.
struct Ledger {
  std::optional<std::string> current;  ///< the key saves are queued under, when set
  std::map<std::string, std::deque<Capture>> queues;  ///< oldest first, at most `queue_limit` each
};

class Captures {
 public:
  /// A handle to a new, empty ledger.
  Captures();

  /// Replaces the key that saves are queued under (nothing: saves are not queued).
  void working_on(std::optional<std::string> key) const;

  /// Writes `png` as "screenshot-<local time>.png" (or "-2" … "-99" within one second) into
  /// workspace/"captures" when a workspace is given, else (or when that fails) into the data
  /// directory's "captures" folder; prunes that folder; queues the record under the current key.
  /// Folders are made owner-only (0700) and files owner-only (0600); a file is created only where
  /// no entry of its name exists, and the captures folder itself must not be a symbolic link.
  /// Blocking file work: call it from a blocking thread. A failed save writes and queues nothing.
  std::expected<Capture, std::string> save(const std::optional<std::string>& workspace,
                                           std::string_view png) const;
  /// The same at a given time (the file name's stamp).
  std::expected<Capture, std::string> save_at(const std::optional<std::string>& workspace,
                                              std::string_view png,
                                              std::chrono::system_clock::time_point now) const;

  /// Removes and returns the records queued under `key`, oldest first (none for an unknown key).
  std::vector<Capture> take(const std::string& key) const;

  /// True when both handles share one ledger.
  friend bool operator==(const Captures& a, const Captures& b) { return a.shared_ == b.shared_; }

 private:
  struct Shared {
    std::mutex mutex;  // guards `ledger`; held only for map operations, never for file work
    Ledger ledger;
  };
  std::shared_ptr<Shared> shared_;
};

/// Deletes the oldest screenshots of `folder` beyond `prune_threshold`: regular files (links are
/// not followed nor counted) named "screenshot-*.png", by modification time, skipping `written`
/// and every path in `protected_paths`. Skipped files are not replaced by newer ones. Every
/// failure is ignored.
void prune(const std::string& folder, const std::string& written, const std::vector<std::string>& protected_paths);

}  // namespace client::captures
