#include "common/paths.h"

#include <cstdlib>
#include <optional>
#include <system_error>

namespace common::paths {

namespace {

constexpr const char* kFolderName = "Tarnwell";

// A variable counts only when it is set to something: an empty value would name the current
// directory.
std::optional<std::filesystem::path> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// The usual temporary-directory lookup: "TMPDIR" when set, else "/tmp".
std::filesystem::path temp_dir() { return variable("TMPDIR").value_or("/tmp"); }

#if !defined(__APPLE__)
// True only when `path` names nothing at all (not even a dangling link). A name that cannot be
// looked at for another reason counts as present, so the older folder is chosen only on proof.
bool names_nothing(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return status.type() == std::filesystem::file_type::not_found;
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}
#endif

std::filesystem::path in_home(const std::filesystem::path& home) {
#if defined(__APPLE__)
  return home / "Library/Application Support" / kFolderName;
#else
  auto current = home / ".local/share" / kFolderName;
  auto earlier = home / "Library/Application Support" / kFolderName;
  if (names_nothing(current) && is_folder(earlier)) return earlier;
  return current;
#endif
}

}  // namespace

std::filesystem::path data_dir() {
  if (auto override_dir = variable("TARNWELL_DATA_DIR")) return *override_dir;
  if (auto local = variable("LOCALAPPDATA")) return *local / kFolderName;
  if (auto xdg = variable("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg / kFolderName;
  if (auto home = variable("HOME")) return in_home(*home);
  return temp_dir() / "tarnwell" / kFolderName;
}

}  // namespace common::paths
