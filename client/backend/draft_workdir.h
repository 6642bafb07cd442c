#pragma once

#include <expected>
#include <filesystem>
#include <string>

// The private run folder of one started agent: its working directory for every turn.
namespace client::backend {

/// The folder "draft-<pid>-<nanoseconds>-<counter>" under "quillmarsh-role-runs" in the
/// system's temporary folder. The base is this user's own (made and checked like every private
/// folder: mode 0700, owned by the effective user, reached without following a link), so another
/// user can neither own it nor swap the run folder; the run folder is made 0700 through the
/// base's descriptor. Dropping it removes the folder only when it is empty: files an agent left
/// stay, and a failed removal is ignored.
class DraftWorkdir {
 public:
  /// A new run folder; the error is the system's (or the clock's) error text alone, or the
  /// private-folder refusal of a base that is not this user's alone.
  static std::expected<DraftWorkdir, std::string> create();

  DraftWorkdir(DraftWorkdir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  DraftWorkdir& operator=(DraftWorkdir&& other) noexcept;
  DraftWorkdir(const DraftWorkdir&) = delete;
  DraftWorkdir& operator=(const DraftWorkdir&) = delete;
  ~DraftWorkdir() { remove_if_empty(); }

  const std::filesystem::path& path() const { return path_; }

  /// The base folder that run folders go in.
  static std::filesystem::path base();

 private:
  explicit DraftWorkdir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove_if_empty();
  std::filesystem::path path_;
};

}  // namespace client::backend
