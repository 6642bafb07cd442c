/*
 * Finds an executable in stages: HOME and PATH become an ordered folder list, the first folder
 * holding a usable file of the given name wins, and that file may then give way to a native one in
 * or beside its package. Whether a file is native is judged by its leading bytes, not by its name.
 * Each stage works on the canonical path from the one before, so links are followed before the
 * package folder is worked out. Nothing is cached between calls.
 */
#include "common/executable_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>

#include "common/unique_fd.h"

namespace common::executable_discovery {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxFoldersTried = 128;
// Counts entries read, not versions kept: plain files and failed reads use it up too, so the
// listing ends even if readdir keeps failing.
constexpr std::size_t kMaxNodeEntries = 32;
// Only absolute entries count, and repeated ones count as well, since duplicates are removed
// later.
constexpr std::size_t kMaxPathEntries = 64;

// Mach-O processor types: 0x01000000 marks the 64-bit variant, added to 12 for Arm and 7 for x86.
constexpr std::uint32_t cpu_arm64 = 0x0100000C;
constexpr std::uint32_t cpu_x86_64 = 0x01000007;

// The caller must make sure that four bytes exist from `at`. Bytes 0c 00 00 01 give 0x0c | 0x01 <<
// 24 = 0x0100000C. The cast to unsigned char keeps a byte such as 0xcf from being sign-extended
// over the higher bits.
std::uint32_t little_endian_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool starts_with_bytes(std::string_view bytes, std::initializer_list<unsigned char> magic) {
  if (bytes.size() < magic.size()) return false;
  std::size_t i = 0;
  for (unsigned char b : magic) {
    if (static_cast<unsigned char>(bytes[i++]) != b) return false;
  }
  return true;
}

// The parent folder, or nothing for the root and for an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  // The parent_path of the root is the root itself, so without this test a caller would go on
  // searching in the same folder.
  if (path.empty() || path == path.root_path()) return std::nullopt;
  return path.parent_path();
}

// The same folder spelled the same way for the duplicate test: repeated and trailing separators
// do not make a different folder.
std::string folder_key(const fs::path& folder) {
  // "//opt//bin/" becomes "/opt/bin", while "/" stays as it is. Links and dot-dot are not
  // resolved, so such spellings remain different folders.
  std::string key;
  for (char c : folder.native()) {
    if (c == '/' && !key.empty() && key.back() == '/') continue;
    key.push_back(c);
  }
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Any failure here just means "not native", which lets the caller go on to its next candidate. The
// file opened is the canonical one that passed the checks, and that path is also the result.
std::optional<fs::path> passes_native_test(const fs::path& candidate) {
  auto path = checked(candidate);
  if (!path) return std::nullopt;
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[kHeaderBytes];
  ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got < 0) return std::nullopt;
  // The view covers only the bytes actually read; the rest of the buffer is uninitialised. An
  // empty file gives an empty view, which is not native.
  if (!is_native_executable(std::string_view(buffer, static_cast<std::size_t>(got)))) return std::nullopt;
  return *path;
}

}  // namespace

std::expected<fs::path, std::string> checked(const fs::path& path) {
  std::error_code ec;
  // Fails for a missing file or a dangling link, and otherwise follows links and dot-dot, so the
  // tests below describe the final target.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(std::string("Executable selection is unavailable."));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(std::string("Executable metadata is unavailable."));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Choose an executable file."));
  // One execute bit of the owner, the group or others is enough: 0100 passes, 0644 does not.
  if ((st.st_mode & 0111) == 0) return std::unexpected(std::string("Selected file is not executable."));
  return canonical;
}

std::expected<fs::path, std::string> resolve(std::string_view name, const std::vector<fs::path>& folders) {
  // System calls end a path at the first NUL, so a name containing one would be looked up in
  // shortened form.
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Invalid provider executable selection."));
  }
  // Has to come before the separator test, which would refuse every absolute path.
  if (name.front() == '/') return checked(fs::path(name));
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(std::string("Choose an absolute executable path or a supported command name."));
  }
  const std::size_t tried = std::min(folders.size(), kMaxFoldersTried);
  for (std::size_t i = 0; i < tried; ++i) {
    // A failed check of any kind only moves the search on; its message is dropped in favour of the
    // one below.
    if (auto found = checked(folders[i] / name)) return found;
  }
  return std::unexpected(fmt::format(
      "'{}' was not found in the documented provider locations. Choose its executable explicitly; "
      "no provider was installed.",
      name));
}

std::vector<fs::path> mac_directories(const fs::path& home, const std::optional<std::string>& path_value) {
  std::vector<fs::path> folders = {home / ".local/bin", home / ".cargo/bin", home / ".volta/bin",
                                   "/opt/homebrew/bin", "/usr/local/bin",   "/usr/bin"};

  // Installed Node versions: the greatest name first (byte order, not version order).
  const fs::path node_root = home / ".nvm/versions/node";
  if (DIR* dir = ::opendir(node_root.c_str())) {
    std::vector<fs::path> versions;
    std::size_t seen = 0;
    while (seen < kMaxNodeEntries) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end,
      // so errno must be cleared before each call to tell them apart.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno == 0) break;
        ++seen;  // an entry that fails to read still counts
        continue;
      }
      std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      ++seen;
      fs::path version = node_root / entry_name;
      struct stat st {};
      // stat follows links, so a link to a version folder is kept while a plain file is not.
      if (::stat(version.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) versions.push_back(std::move(version));
    }
    ::closedir(dir);
    std::sort(versions.begin(), versions.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    // For example v9.0.0 comes before v22.11.0, because '9' is greater than '2'.
    std::reverse(versions.begin(), versions.end());
    for (const auto& version : versions) folders.push_back(version / "bin");
  }

  if (path_value) {
    std::string_view rest = *path_value;
    std::size_t taken = 0;
    while (taken < kMaxPathEntries) {
      auto colon = rest.find(':');
      // With no colon left, `colon` is npos and this takes the whole rest; the loop then stops
      // after this last entry.
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') {
        folders.emplace_back(entry);
        ++taken;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }

  // The first occurrence stays, so a PATH entry that repeats a fixed folder cannot change the
  // search order. The keys serve only for comparing; the result keeps each folder's own spelling.
  std::vector<fs::path> unique;
  std::vector<std::string> keys;
  for (auto& folder : folders) {
    std::string key = folder_key(folder);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    unique.push_back(std::move(folder));
  }
  return unique;
}

std::expected<fs::path, std::string> mac_provider(std::string_view name) {
  const char* home = std::getenv("HOME");
  // HOME is required even when `name` is an absolute path, whereas a missing PATH only means fewer
  // folders.
  if (home == nullptr) return std::unexpected(std::string("Provider home is unavailable."));
  std::optional<std::string> path_value;
  if (const char* path = std::getenv("PATH")) path_value = path;
  auto resolved = resolve(name, mac_directories(home, path_value));
  if (!resolved) return resolved;
  // A link in a bin folder has been followed by now, so the package is looked for around the real
  // launcher, not around the link.
  if (auto native = mac_native_provider(name, *resolved)) return *native;
  return resolved;
}

std::optional<fs::path> mac_native_provider(std::string_view name, const fs::path& resolved) {
  if (auto itself = passes_native_test(resolved)) return itself;
  auto package = parent_of(resolved);
  if (!package) return std::nullopt;
  // Both /x/pkg/bin/codex and /x/pkg/cli.js lead to the package folder /x/pkg.
  if (package->filename() == "bin") {
    package = parent_of(*package);
    if (!package) return std::nullopt;
  }
  const std::string platform(kPlatformWord);
  const std::string triple(kTargetTriple);
  // Sibling packages are looked for here. It is empty when the package is the root folder, and
  // those candidates are then left out.
  const auto outer = parent_of(*package);

  std::vector<fs::path> candidates;
  // The comparison is exact, so an absolute path given as `name` produces no candidates. The order
  // below is the preference: nested npm package, own vendor folder, sibling package.
  if (name == "codex") {
    const std::string npm_package = "node_modules/@openai/codex-" + platform;
    const std::string vendored = "vendor/" + triple;
    candidates.push_back(*package / (npm_package + "/" + vendored + "/bin/codex"));
    candidates.push_back(*package / (npm_package + "/" + vendored + "/codex/codex"));
    candidates.push_back(*package / (vendored + "/bin/codex"));
    candidates.push_back(*package / (vendored + "/codex/codex"));
    if (outer) {
      candidates.push_back(*outer / ("codex-" + platform + "/vendor/" + triple + "/bin/codex"));
      candidates.push_back(*outer / ("codex-" + platform + "/vendor/" + triple + "/codex/codex"));
    }
  } else if (name == "claude") {
    if (outer) candidates.push_back(*outer / ("claude-code-" + platform + "/claude"));
  }
  for (const auto& candidate : candidates) {
    if (auto native = passes_native_test(candidate)) return native;
  }
  return std::nullopt;
}

HeaderKind format(std::string_view bytes) {
  if (bytes.size() < 2) return HeaderKind::other;
  if (bytes.starts_with("#!")) return HeaderKind::script;
  if (bytes.size() < 8) return HeaderKind::other;

  // This is the 64-bit magic 0xfeedfacf in little-endian order, so the processor field after it is
  // little-endian too.
  if (starts_with_bytes(bytes, {0xcf, 0xfa, 0xed, 0xfe})) {
    const std::uint32_t cpu = little_endian_u32(bytes, 4);
    if (cpu == cpu_arm64) return HeaderKind::arm64;
    if (cpu == cpu_x86_64) return HeaderKind::x86_64;
    return HeaderKind::other;
  }

  std::size_t slice_size = 0;
  // Universal headers are big-endian. Both table forms start each entry with the processor type
  // and differ only in entry size, the larger one having 64-bit offsets.
  if (starts_with_bytes(bytes, {0xca, 0xfe, 0xba, 0xbe})) slice_size = 20;
  if (starts_with_bytes(bytes, {0xca, 0xfe, 0xba, 0xbf})) slice_size = 32;
  if (slice_size == 0) return HeaderKind::other;
  const std::uint32_t count = big_endian_u32(bytes, 4);
  // Keeps every read below inside the given bytes. The largest accepted table needs 8 + 16 * 32 =
  // 520 bytes, exactly kHeaderBytes, so one full header read can hold it.
  if (count < 1 || count > 16 || bytes.size() < 8 + count * slice_size) return HeaderKind::other;
  bool arm = false, intel = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t cpu = big_endian_u32(bytes, 8 + i * slice_size);
    arm = arm || cpu == cpu_arm64;
    intel = intel || cpu == cpu_x86_64;
  }
  if (arm && intel) return HeaderKind::universal;
  if (arm) return HeaderKind::arm64;
  if (intel) return HeaderKind::x86_64;
  return HeaderKind::other;
}

bool is_host_elf(std::string_view bytes) {
#if defined(__x86_64__)
  constexpr unsigned kHostMachine = 62;  // EM_X86_64
#elif defined(__aarch64__)
  constexpr unsigned kHostMachine = 183;  // EM_AARCH64
#else
  constexpr unsigned kHostMachine = 0;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr unsigned char kHostData = 1;  // ELFDATA2LSB
#else
  constexpr unsigned char kHostData = 2;  // ELFDATA2MSB
#endif
  // The last field read is the machine number at offsets 18 and 19, hence 20 bytes. A processor
  // without a number above is refused here.
  if (kHostMachine == 0 || bytes.size() < 20) return false;
  if (!starts_with_bytes(bytes, {0x7f, 'E', 'L', 'F'})) return false;
  if (static_cast<unsigned char>(bytes[4]) != 2 /* ELFCLASS64 */) return false;
  if (static_cast<unsigned char>(bytes[5]) != kHostData) return false;
  // Reads a 16-bit field in the host's byte order, which the test above has matched to the file's:
  // 3e 00 gives 62 on a little-endian host.
  auto half = [&](std::size_t at) {
    const unsigned lo = static_cast<unsigned char>(bytes[at]), hi = static_cast<unsigned char>(bytes[at + 1]);
    return kHostData == 1 ? (hi << 8 | lo) : (lo << 8 | hi);
  };
  const unsigned type = half(16);
  // Position-independent executables carry the shared-object type, so both must pass.
  if (type != 2 /* ET_EXEC */ && type != 3 /* ET_DYN */) return false;
  return half(18) == kHostMachine;
}

bool is_native_executable(std::string_view bytes) {
  const HeaderKind kind = format(bytes);
  // Mach-O images get the same answer on every platform; only ELF files depend on the host.
  if (kind == HeaderKind::arm64 || kind == HeaderKind::universal) return true;
#if defined(__APPLE__)
  return false;
#else
  return is_host_elf(bytes);
#endif
}

}  // namespace common::executable_discovery
