#pragma once

// The host side of an office run's file results: small generated text files written into the
// run's own published-output folder of the team workspace, and snapshots of workspace files kept
// in the office folder's "artifacts" by their SHA-256 and registered as `Artifact` entities.
//
// Both run while a saved reply is applied, with the store locked and a transaction open. Files
// written here are not undone by a rolled-back transaction: a repeated publication finds its own
// file, a repeated archive its own snapshot.
//
// Paths are walked by descriptor from the canonical workspace root (and from the root folder for
// an archived file), every component opened without following links, so a folder or file swapped
// for a symbolic link after a check is refused rather than followed. New files are created
// exclusively; snapshots are written under ".pending-<uuid>", flushed and renamed into place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/runtime_output.h"
#include "server/office/store.h"

namespace server::office {

/// Largest file archived, in bytes (64 MiB).
inline constexpr std::uint64_t kMaxArtifactBytes = 67108864;
/// The folder of the workspace that receives generated files (then team id, then job id).
inline constexpr std::string_view kOutputFolder = "quillmarsh-output";

/// Writes `file` as workspace / "quillmarsh-output" / team id / job id / name (never changing an
/// earlier file of different content) and archives it.
std::expected<void, std::string> publish_text_file(const std::filesystem::path& office_folder, store::Store& store,
                                                   const common::office::Team& team, const common::office::Job& job,
                                                   const runtime::GeneratedFile& file, std::uint64_t now);

/// Snapshots the workspace file at `relative_path` into office folder / "artifacts" / its digest,
/// writes its `Artifact` entity with the next version, adds it to the job's task evidence and
/// audits it.
std::expected<void, std::string> archive_artifact(const std::filesystem::path& office_folder, store::Store& store,
                                                  const common::office::Team& team, const common::office::Job& job,
                                                  std::string_view relative_path, std::uint64_t now);

/// Tests only: called with each published-output folder component just before it is opened.
/// Empty in the product.
extern std::function<void(std::string_view component)> publish_walk_hook;

}  // namespace server::office
