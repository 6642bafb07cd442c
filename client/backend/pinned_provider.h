#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace client::backend {

/// A provider executable held by its canonical path and an open descriptor, so that the very
/// file that was opened stays in hand while the path is used. The private provider image takes
/// one and gives one for its copy.
struct PinnedProvider {
  /// The canonical absolute path of the executable.
  std::string path;
  /// The executable, opened read-only.
  common::UniqueFd file;

  /// Canonicalises `path` (every link resolved; a failure gives the system's error text alone)
  /// and opens the result read-only ("Could not pin the provider executable: {}").
  static std::expected<PinnedProvider, std::string> open(const std::string& path);
};

/// The native executable of "claude" or "codex" from the documented provider locations, or
/// the sentence of the lookup.
std::expected<std::string, std::string> office_executable(std::string_view provider);

}  // namespace client::backend
