#pragma once

#include <filesystem>

namespace common::paths {

/// The per-user data directory that both programs keep their files under. It is only named here,
/// never created or checked: each caller creates what it needs below it.
///
/// "TARNWELL_DATA_DIR", when set (even to an empty value), is used unchanged. Otherwise the first
/// set of "LOCALAPPDATA", "XDG_DATA_HOME", "HOME" joined with "Library/Application Support", or
/// the temporary directory joined with "tarnwell" is the base, and the data directory is the
/// base's folder "Tarnwell".
std::filesystem::path data_dir();

}  // namespace common::paths
