#include "common/paths.h"

#include <cstdlib>
#include <optional>

namespace common::paths {

namespace {

// A variable counts as present when it is set at all, even to an empty value.
std::optional<std::filesystem::path> variable(const char* name) {
  if (const char* value = std::getenv(name)) return std::filesystem::path(value);
  return std::nullopt;
}

// The usual temporary-directory lookup: "TMPDIR" when set, else "/tmp".
std::filesystem::path temp_dir() { return variable("TMPDIR").value_or("/tmp"); }

}  // namespace

std::filesystem::path data_dir() {
  if (auto override_dir = variable("TARNWELL_DATA_DIR")) return *override_dir;
  std::filesystem::path base;
  if (auto local = variable("LOCALAPPDATA")) {
    base = *local;
  } else if (auto xdg = variable("XDG_DATA_HOME")) {
    base = *xdg;
  } else if (auto home = variable("HOME")) {
    base = *home / "Library/Application Support";
  } else {
    base = temp_dir() / "tarnwell";
  }
  return base / "Tarnwell";
}

}  // namespace common::paths
