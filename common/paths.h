#pragma once

#include <filesystem>

namespace common::paths {

/// The per-user data directory that both programs keep their files under. It is never created
/// here: each caller creates what it needs below it.
///
/// A variable counts only when it is set to a non-empty value, so an empty one never turns the
/// current directory into the data directory. "TARNWELL_DATA_DIR" is used unchanged. Otherwise
/// the base is the first of "LOCALAPPDATA"; "XDG_DATA_HOME" when it is an absolute path (the XDG
/// rule: a relative one is ignored); the home folder's XDG default ".local/share" (on macOS
/// "Library/Application Support"); or the temporary directory joined with "tarnwell". The data
/// directory is the base's folder "Tarnwell".
///
/// Earlier Linux builds used "Library/Application Support" in the home folder too. When that
/// folder's "Tarnwell" is a directory and nothing exists at the XDG default yet, the older folder
/// stays the data directory, so that nobody's data is left behind.
std::filesystem::path data_dir();

}  // namespace common::paths
