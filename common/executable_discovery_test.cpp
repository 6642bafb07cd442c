/*
 * Tests header classification on byte strings put together in memory, and the folder search on
 * real files in a temporary folder that each test gets afresh. The fixture's root is canonical,
 * which lets results be compared with expected paths exactly. Tests that go through HOME and PATH
 * use a derived fixture that saves and restores both, since the environment belongs to the whole
 * process.
 */
#include "common/executable_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
namespace discovery = common::executable_discovery;
using discovery::HeaderKind;

// Lowest byte first: 0x0100000C becomes 0c 00 00 01. Thin headers use this order, and universal
// headers use the reverse one below.
std::string u32_le(std::uint32_t v) {
  return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}
std::string u32_be(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}

// Spelled out again here, so a wrong constant in the implementation makes these tests fail.
// powerpc plays the processor that format does not recognise.
constexpr std::uint32_t arm = 0x0100000C, intel = 0x01000007, powerpc = 0x00000012;

// 4 + 4 + 24 bytes make 32, the size of a 64-bit Mach-O header.
std::string thin(std::uint32_t cpu) { return "\xcf\xfa\xed\xfe" + u32_le(cpu) + std::string(24, '\0'); }

// A universal header: magic, slice count and one table entry per processor type.
std::string fat(const char* magic, std::size_t slice_size, const std::vector<std::uint32_t>& cpus,
                std::optional<std::uint32_t> count = std::nullopt) {
  // `count` changes only the number the header claims, not the entries that follow. With {arm} and
  // a count of 2, the table would need 48 bytes but there are 28.
  std::string bytes = std::string(magic, 4) + u32_be(count.value_or(static_cast<std::uint32_t>(cpus.size())));
  for (auto cpu : cpus) bytes += u32_be(cpu) + std::string(slice_size - 4, '\0');
  return bytes;
}

// A 64-bit ELF header for `machine`, in little-endian order.
std::string elf(unsigned machine, unsigned type = 2, char elf_class = 2) {
  // The literal is split because \x7fE would be read as one hex escape. Magic, class, byte order,
  // version and nine zeros make 16 bytes, which puts the type at offset 16 and the machine at 18.
  std::string bytes = std::string("\x7f" "ELF", 4) + elf_class + '\x01' + '\x01' + std::string(9, '\0');
  bytes += char(type & 0xff);
  bytes += char(type >> 8);
  bytes += char(machine & 0xff);
  bytes += char(machine >> 8);
  // 20 + 44 bytes make 64, the size of a 64-bit ELF header.
  return bytes + std::string(44, '\0');
}

#if defined(__x86_64__)
// The ELF test depends on the processor the code is built for, so the two machine numbers swap
// roles with it.
constexpr unsigned host_machine = 62, foreign_machine = 183;
#else
constexpr unsigned host_machine = 183, foreign_machine = 62;
#endif

TEST(Format, ClassifiesHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    HeaderKind kind;
  };
  // Headers with NUL bytes in a literal are given an explicit length, as the text would otherwise
  // end early. The 17-slice table is complete at 348 bytes, so only its count can refuse it. In
  // the row with 20-byte slices under the 64-bit magic, 8 + 40 + 24 = 72 bytes satisfy two 32-byte
  // entries; the second is read at offset 40, inside the zero padding, so only the Intel slice is
  // seen. Without the padding the table is too short.
  const Case cases[] = {
      {"empty", "", HeaderKind::other},
      {"one byte", "#", HeaderKind::other},
      {"bare shebang", "#!", HeaderKind::script},
      {"script", "#!/bin/sh\nexec node cli.js\n", HeaderKind::script},
      {"seven bytes", std::string("\xcf\xfa\xed\xfe\x0c\x00\x00", 7), HeaderKind::other},
      {"thin arm64", thin(arm), HeaderKind::arm64},
      {"thin x86-64", thin(intel), HeaderKind::x86_64},
      {"thin other processor", thin(powerpc), HeaderKind::other},
      {"thin 32-bit", "\xce\xfa\xed\xfe" + u32_le(arm) + std::string(20, '\0'), HeaderKind::other},
      {"thin 64-bit, other byte order", "\xfe\xed\xfa\xcf" + u32_be(arm) + std::string(20, '\0'), HeaderKind::other},
      {"universal x86-64 then arm64", fat("\xca\xfe\xba\xbe", 20, {intel, arm}), HeaderKind::universal},
      {"universal arm64 only", fat("\xca\xfe\xba\xbe", 20, {arm}), HeaderKind::arm64},
      {"universal x86-64 only", fat("\xca\xfe\xba\xbe", 20, {intel, powerpc}), HeaderKind::x86_64},
      {"universal, nothing known", fat("\xca\xfe\xba\xbe", 20, {powerpc}), HeaderKind::other},
      {"universal 64-bit table", fat("\xca\xfe\xba\xbf", 32, {arm, intel}), HeaderKind::universal},
      {"universal 64-bit table read as 20-byte slices", fat("\xca\xfe\xba\xbf", 20, {intel, arm}) + std::string(24, '\0'), HeaderKind::x86_64},
      {"universal 64-bit table cut short", fat("\xca\xfe\xba\xbf", 20, {intel, arm}), HeaderKind::other},
      {"universal, no slices", fat("\xca\xfe\xba\xbe", 20, {}), HeaderKind::other},
      {"universal, 17 slices", fat("\xca\xfe\xba\xbe", 20, std::vector<std::uint32_t>(17, arm)), HeaderKind::other},
      {"universal, 16 slices", fat("\xca\xfe\xba\xbe", 20, std::vector<std::uint32_t>(16, arm)), HeaderKind::arm64},
      {"universal, table cut short", fat("\xca\xfe\xba\xbe", 20, {arm}, 2), HeaderKind::other},
      {"universal, other byte order", "\xbe\xba\xfe\xca" + u32_le(1) + u32_le(arm) + std::string(16, '\0'),
       HeaderKind::other},
      {"ELF", elf(host_machine), HeaderKind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::format(c.bytes), c.kind) << c.name;
}

TEST(Format, NativeExecutablesOfThisMachine) {
  EXPECT_TRUE(discovery::is_native_executable(thin(arm)));
  EXPECT_TRUE(discovery::is_native_executable(fat("\xca\xfe\xba\xbe", 20, {intel, arm})));
  // Holds on an Intel host as well: the header is recognised as x86-64 Mach-O, which is not
  // accepted, and it has no ELF magic.
  EXPECT_FALSE(discovery::is_native_executable(thin(intel)));
  EXPECT_FALSE(discovery::is_native_executable("#!/bin/sh\n"));

  EXPECT_TRUE(discovery::is_host_elf(elf(host_machine)));
  EXPECT_TRUE(discovery::is_host_elf(elf(host_machine, 3)));  // position-independent executables
  EXPECT_FALSE(discovery::is_host_elf(elf(foreign_machine)));
  EXPECT_FALSE(discovery::is_host_elf(elf(host_machine, 1)));  // relocatable object
  EXPECT_FALSE(discovery::is_host_elf(elf(host_machine, 2, 1)));  // 32-bit
  // The cut removes the second byte of the machine field at offset 19, so the size test must
  // answer before that field is read.
  EXPECT_FALSE(discovery::is_host_elf(elf(host_machine).substr(0, 19)));
#if !defined(__APPLE__)
  // Left out on Apple platforms, where ELF headers are not consulted.
  EXPECT_TRUE(discovery::is_native_executable(elf(host_machine)));
#endif
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable string;
    // afterwards it holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "qm-discovery-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The functions under test return canonical paths. If the temporary folder is itself reached
    // through a link, comparisons with an unresolved root would fail.
    root_ = fs::canonical(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file(const fs::path& relative, const std::string& content, fs::perms mode = fs::perms(0755)) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before anyone reads the file. An existing file is overwritten.
    std::ofstream(path, std::ios::binary) << content;
    // Set explicitly, because the mode of a newly created file depends on the process's umask.
    fs::permissions(path, mode);
    return path;
  }

  fs::path root_;
};

TEST_F(Discovery, CheckedAcceptsOnlyRegularExecutableFiles) {
  const fs::path tool = file("tool", "#!/bin/sh\n");
  fs::create_directory(root_ / "folder");
  file("plain", "x", fs::perms(0644));
  // Nobody has read permission here, which does not matter: checked looks at metadata and never
  // opens the file.
  file("owner-only", "x", fs::perms(0100));
  fs::create_symlink(tool, root_ / "link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  struct Case {
    const char* name;
    fs::path path;
    std::string result;
  };
  // `result` is the expected path for accepted files and the expected message for refused ones.
  // Links and dot-dot must come back as the target's own path.
  const Case cases[] = {
      {"executable", tool, tool.string()},
      {"link to it", root_ / "link", tool.string()},
      {"execute bit for the owner only", root_ / "owner-only", (root_ / "owner-only").string()},
      {"through a dot-dot", root_ / "folder" / ".." / "tool", tool.string()},
      {"folder", root_ / "folder", "Choose an executable file."},
      {"mode 0644", root_ / "plain", "Selected file is not executable."},
      {"missing", root_ / "missing", "Executable selection is unavailable."},
      {"dangling link", root_ / "dangling", "Executable selection is unavailable."},
  };
  for (const auto& c : cases) {
    auto got = discovery::checked(c.path);
    // Path and message are both strings, so one comparison covers success and failure.
    EXPECT_EQ(got ? got->string() : got.error(), c.result) << c.name;
  }
}

TEST_F(Discovery, ResolveRefusesBadSelections) {
  // Starts with the closing quote, so that each row can put the quoted name in front.
  const std::string not_found =
      "' was not found in the documented provider locations. Choose its executable explicitly; no provider was "
      "installed.";
  struct Case {
    const char* name;
    std::string selection;
    std::string error;
  };
  // The two long names sit on either side of the length limit: 4097 bytes are refused as invalid,
  // while 4096 get as far as the search and fail there, as the different message shows. The
  // explicit length 6 keeps the bytes after the NUL.
  const Case cases[] = {
      {"empty", "", "Invalid provider executable selection."},
      {"4097 bytes", std::string(4097, 'a'), "Invalid provider executable selection."},
      {"NUL byte", std::string("co\0dex", 6), "Invalid provider executable selection."},
      {"relative with a slash", "bin/codex", "Choose an absolute executable path or a supported command name."},
      {"backslash", "bin\\codex", "Choose an absolute executable path or a supported command name."},
      {"dot-slash", "./codex", "Choose an absolute executable path or a supported command name."},
      {"bare name found nowhere", "codex", "'codex" + not_found},
      {"4096 bytes found nowhere", std::string(4096, 'a'), "'" + std::string(4096, 'a') + not_found},
      {"absolute, missing", "/nonexistent/codex", "Executable selection is unavailable."},
  };
  for (const auto& c : cases) {
    // root_ exists but is empty, so a bare name that is accepted can only fail by not being found.
    auto got = discovery::resolve(c.selection, {root_});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST_F(Discovery, ResolveTakesTheFirstFolderWithAnExecutableMatch) {
  // A matching name without an execute bit must not end the search. The third folder would also
  // do, so the result shows that order decides.
  file("first/codex", "not executable", fs::perms(0644));
  const fs::path wanted = file("second/codex", "#!/bin/sh\n");
  file("third/codex", "#!/bin/sh\n");
  auto got = discovery::resolve("codex", {root_ / "missing", root_ / "first", root_ / "second", root_ / "third"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, wanted);

  // An absolute path is checked as it is, whatever the folders.
  auto direct = discovery::resolve((root_ / "third/codex").string(), {});
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, root_ / "third/codex");
}

TEST_F(Discovery, ResolveTriesAtMost128Folders) {
  // The 128 copies put "late" at index 128, just past the limit. Repeated and missing folders use
  // up tries like others, since resolve removes no duplicates.
  std::vector<fs::path> folders(128, root_ / "empty");
  folders.push_back(root_ / "late");
  file("late/codex", "#!/bin/sh\n");
  EXPECT_FALSE(discovery::resolve("codex", folders));
  // Moves "late" to index 127, the last one tried.
  folders.erase(folders.begin());
  EXPECT_TRUE(discovery::resolve("codex", folders));
}

TEST_F(Discovery, MacDirectoriesOrderNodeVersionsByNameAndAddPathOnce) {
  const fs::path home = root_ / "home";
  const fs::path node = home / ".nvm/versions/node";
  for (const char* version : {"v9.0.0", "v22.11.0", "v22.9.0"}) fs::create_directories(node / version);
  // By name this would sort ahead of every version, so its absence from the result shows that
  // plain files are dropped.
  file("home/.nvm/versions/node/v99-not-a-folder", "x");
  fs::create_directories(root_ / "elsewhere/v1.0.0");
  // A version folder reached through a link counts, and is listed under the link's name.
  fs::create_directory_symlink(root_ / "elsewhere/v1.0.0", node / "v1.0.0");

  // Node versions come in descending byte order: '9' beats '2', then "22.9" beats "22.11", and '1'
  // comes last.
  const std::vector<fs::path> expected = {
      home / ".local/bin",
      home / ".cargo/bin",
      home / ".volta/bin",
      "/opt/homebrew/bin",
      "/usr/local/bin",
      "/usr/bin",
      node / "v9.0.0/bin",
      node / "v22.9.0/bin",
      node / "v22.11.0/bin",
      node / "v1.0.0/bin",
      "/opt/tools/bin",
  };
  // The empty and relative entries are dropped, /usr/bin with and without its trailing slash
  // repeats a fixed folder, and the second /opt/tools/bin repeats the first, which leaves one new
  // folder.
  EXPECT_EQ(discovery::mac_directories(home, "::relative/bin:/opt/tools/bin:/usr/bin:/usr/bin/:/opt/tools/bin"),
            expected);

  // A missing Node folder is not an error, and the fixed folders are listed whether they exist or
  // not.
  const auto without_node = discovery::mac_directories(root_ / "nobody", std::nullopt);
  EXPECT_EQ(without_node, std::vector<fs::path>(
                              {root_ / "nobody/.local/bin", root_ / "nobody/.cargo/bin", root_ / "nobody/.volta/bin",
                               "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
}

TEST_F(Discovery, MacDirectoriesTakeTheFirst64AbsolutePathEntries) {
  // Placed first to show that a relative entry uses up none of the 64.
  std::string path = "relative:";
  for (int i = 0; i < 70; ++i) path += "/p" + std::to_string(i) + ":";
  const auto folders = discovery::mac_directories(root_, path);
  // Six fixed folders come first and root_ has no Node folder, so indexes 6 to 69 hold /p0 to
  // /p63.
  ASSERT_EQ(folders.size(), 6u + 64u);
  EXPECT_EQ(folders[6], "/p0");
  EXPECT_EQ(folders.back(), "/p63");
}

TEST_F(Discovery, MacDirectoriesListAtMost32NodeEntries) {
  const fs::path node = root_ / ".nvm/versions/node";
  for (int i = 0; i < 40; ++i) fs::create_directories(node / fmt::format("v{}", i));
  // Only the number is compared, because which 32 of the 40 are read depends on the directory's
  // own order.
  EXPECT_EQ(discovery::mac_directories(root_, std::nullopt).size(), 6u + 32u);
}

TEST_F(Discovery, NativeProviderInsideTheCodexPackage) {
  // The launcher sits in a bin folder, so the package is the folder above it, lib/codex-pkg.
  const fs::path launcher = file("lib/codex-pkg/bin/codex", "#!/usr/bin/env node\n");
  const fs::path vendored = file("lib/codex-pkg/vendor/aarch64-apple-darwin/codex/codex", thin(arm));
  EXPECT_EQ(discovery::mac_native_provider("codex", launcher), vendored);

  // An earlier candidate wins; one of the wrong processor does not count.
  const fs::path npm = file("lib/codex-pkg/node_modules/@openai/codex-darwin-arm64/vendor/aarch64-apple-darwin/bin/codex",
                            fat("\xca\xfe\xba\xbe", 20, {intel, arm}));
  // The nested npm package heads the candidate list, so it wins although the vendored file is
  // still there.
  EXPECT_EQ(discovery::mac_native_provider("codex", launcher), npm);
  // Its header is still native, but without an execute bit it fails the file checks and the next
  // candidate gets its turn.
  fs::permissions(npm, fs::perms(0644));
  EXPECT_EQ(discovery::mac_native_provider("codex", launcher), vendored);
  // This place is tried before the vendored file but holds a thin Intel image, so it must be
  // passed over.
  file("lib/codex-pkg/vendor/aarch64-apple-darwin/bin/codex", thin(intel));
  EXPECT_EQ(discovery::mac_native_provider("codex", launcher), vendored);

  // Beside the package, in its parent folder.
  const fs::path beside = file("solo/pkg/codex", "#!/bin/sh\n");
  // There is no bin folder this time: the package is solo/pkg, and the sibling is found from its
  // parent, solo.
  const fs::path sibling = file("solo/codex-darwin-arm64/vendor/aarch64-apple-darwin/codex/codex", thin(arm));
  EXPECT_EQ(discovery::mac_native_provider("codex", beside), sibling);

  // Other names never look into the package.
  EXPECT_EQ(discovery::mac_native_provider("other", launcher), std::nullopt);
  // The full path is neither of the known names, so no candidates are built even though the
  // package holds a native file.
  EXPECT_EQ(discovery::mac_native_provider(launcher.string(), launcher), std::nullopt);
}

TEST_F(Discovery, NativeProviderOfClaudeAndOfANativeFile) {
  // This launcher lies directly in its package folder, so the sibling package is looked for under
  // npm.
  const fs::path launcher = file("npm/claude-code/cli.js", "#!/usr/bin/env node\n");
  EXPECT_EQ(discovery::mac_native_provider("claude", launcher), std::nullopt);
  const fs::path native = file("npm/claude-code-darwin-arm64/claude", thin(arm));
  EXPECT_EQ(discovery::mac_native_provider("claude", launcher), native);

  // A file that is itself native is its own answer, whatever its name.
  const fs::path itself = file("tools/other", thin(arm));
  EXPECT_EQ(discovery::mac_native_provider("other", itself), itself);
  // Here an ELF executable of this machine is native too.
  const fs::path host = root_ / "tools/host-program";
  // The copy takes over the source's permissions, so it is executable without a further step, and
  // it is a regular file under root_ that resolves to its own path.
  fs::copy_file("/bin/true", host);
  EXPECT_EQ(discovery::mac_native_provider("codex", host), host);
  // A package at the root of the file system has no parent to look in.
  EXPECT_EQ(discovery::mac_native_provider("claude", "/claude"), std::nullopt);
}

class MacProvider : public Discovery {
 protected:
  void SetUp() override {
    // The base class must run first to create root_; the variables are then saved before the test
    // body changes them.
    Discovery::SetUp();
    save("HOME", home_);
    save("PATH", path_);
  }
  void TearDown() override {
    // Both variables go back even when a test has unset them, so later tests see the original
    // environment.
    restore("HOME", home_);
    restore("PATH", path_);
    Discovery::TearDown();
  }
  static void save(const char* name, std::optional<std::string>& slot) {
    // An unset variable leaves the slot empty, which restore uses to tell "was unset" from "was
    // set to an empty value".
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }

  std::optional<std::string> home_, path_;
};

TEST_F(MacProvider, PrefersThePackagesNativeExecutableOverItsLauncher) {
  const fs::path home = root_ / "home";
  const fs::path launcher = file("home/.local/lib/codex/bin/codex", "#!/usr/bin/env node\n");
  fs::create_directories(home / ".local/bin");
  // The command is found through this link, but the package must be derived from its target. From
  // the link's own folder it would be home/.local, where no vendor folder exists.
  fs::create_symlink(launcher, home / ".local/bin/codex");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PATH", "/nonexistent", 1);

  auto found = discovery::mac_provider("codex");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, launcher);  // no native candidate: the launcher itself

  const fs::path native = file("home/.local/lib/codex/vendor/aarch64-apple-darwin/codex/codex", thin(arm));
  // The second call looks at the files again and picks up the native one added since the first.
  found = discovery::mac_provider("codex");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, native);

  // Given as an absolute path, the launcher is taken as it is.
  found = discovery::mac_provider(launcher.string());
  ASSERT_TRUE(found);
  // The native file exists by now, but a path used as the name matches no known provider, so the
  // launcher comes back.
  EXPECT_EQ(*found, launcher);

  // PATH folders are searched after the fixed ones.
  const fs::path on_path = file("path-folder/claude", "#!/bin/sh\n");
  ::setenv("PATH", (root_ / "path-folder").c_str(), 1);
  found = discovery::mac_provider("claude");
  ASSERT_TRUE(found);
  // The home folder offers only codex, so claude comes from PATH. No native sibling lies beside
  // its folder, so the script itself is the answer.
  EXPECT_EQ(*found, on_path);
}

TEST_F(MacProvider, NeedsHome) {
  ::unsetenv("HOME");
  // HOME is tested before any folder is searched, so what PATH holds makes no difference.
  auto found = discovery::mac_provider("codex");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Provider home is unavailable.");
}

}  // namespace
