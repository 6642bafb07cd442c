/*
 * Tests the storage functions on real files, comparing the errno and message of each failure and
 * then checking that the disk and the number of open descriptors are unchanged. Refusals are kept
 * in tables of paths with the expected error, built with `os` for failed system calls and
 * `sentence` for the module's own refusals. The fixture supplies a private temporary directory and
 * a file owned by somebody else. Some checks take a different route for root than for an ordinary
 * user, so the last test reruns the fixture's tests under an unprivileged account when started as
 * root.
 */
#include "common/storage_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/shell_run.h"

namespace fs = std::filesystem;
namespace ss = common::storage_security;
namespace pv = common::storage_security::private_;

namespace {

// The unprivileged account the tests also run under, so that "owned by this user" is checked
// by someone other than root.
constexpr uid_t other_uid = 65534;
// When this variable is set, the process is already the rerun, and the last test skips itself
// instead of starting another one.
constexpr const char* as_other_user_env = "QM_STORAGE_TESTS_AS_OTHER_USER";

// The listing's own descriptor is included in each count, so only differences between counts are
// meaningful.
std::size_t open_fd_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Reads the mode of the name itself without following a link, and drops the file type bits so that
// the result compares directly with values such as 0600. A name that cannot be examined gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed at the end of its own block, and the mode is then set explicitly because
// the umask would otherwise influence it.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  { std::ofstream(path, std::ios::binary) << text; }
  ::chmod(path.c_str(), mode);
}

struct Expected {
  int os_error;
  std::string message;
};

// The error of a failed operation, or a note that it succeeded.
template <class T>
Expected error_of(const std::expected<T, ss::IoError>& result) {
  // -1 is neither an errno nor the 0 of a refusal, so an unexpected success cannot match an
  // expected error.
  if (result) return {-1, "(succeeded)"};
  return {result.error().os_error, result.error().message};
}

// Message and code are checked separately and without stopping, so one run shows both differences
// and the table goes on to its next case.
void expect_error(const Expected& got, const Expected& want, const std::string& what) {
  EXPECT_EQ(got.message, want.message) << what;
  EXPECT_EQ(got.os_error, want.os_error) << what;
}

// Takes the text from `strerror`, as the tested code does, so the comparison does not depend on
// the system's wording.
Expected os(int code) { return {code, std::strerror(code)}; }
Expected sentence(const std::string& text) { return {0, text}; }

class StorageSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The walks refuse links anywhere in a path, so links in the temporary folder's own path are
    // resolved first. `mkdtemp` creates the directory with mode 0700, which lets it pass as a
    // private parent in the tests below.
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }

  // A readable file that belongs to another user: as root one of ours handed to the other
  // account, otherwise a system file.
  fs::path foreign_file() {
    // Without root a file cannot be given away, so a readable file that belongs to root stands in.
    // Tests must only read it or expect a refusal.
    if (::geteuid() != 0) return "/etc/passwd";
    const fs::path file = dir_ / "foreign";
    write_file(file, "foreign", 0644);
    EXPECT_EQ(::chown(file.c_str(), other_uid, other_uid), 0);
    return file;
  }

  fs::path dir_;
};

TEST_F(StorageSecurity, OwnerOnlyTightensTheUsersOwnFileOrDirectory) {
  const fs::path file = dir_ / "key";
  write_file(file, "secret", 0644);
  const fs::path folder = dir_ / "office";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);

  EXPECT_TRUE(ss::owner_only(file));
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_TRUE(ss::owner_only(folder));
  EXPECT_EQ(mode_of(folder), 0700);
  // Tightening changes the mode only; the content has to be the same afterwards.
  EXPECT_EQ(read_file(file), "secret");
}

TEST_F(StorageSecurity, OwnerOnlyRefusalsChangeNothing) {
  const std::string refusal = "Private storage must be owned by this user and cannot be a link.";
  const fs::path linked = dir_ / "linked";
  write_file(linked, "x", 0644);
  // The second name raises the link count to 2, which is enough for a refusal although owner and
  // kind are fine.
  fs::create_hard_link(linked, dir_ / "second-name");
  const fs::path target = dir_ / "target";
  write_file(target, "x", 0644);
  const fs::path symlink = dir_ / "symlink";
  fs::create_symlink(target, symlink);
  const fs::path dir_symlink = dir_ / "dir-symlink";
  fs::create_directory(dir_ / "real-dir");
  ::chmod((dir_ / "real-dir").c_str(), 0755);
  fs::create_directory_symlink(dir_ / "real-dir", dir_symlink);
  const fs::path fifo = dir_ / "fifo";
  // Nobody opens this FIFO for writing, so the test would hang here if `owner_only` opened it in
  // blocking mode.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path foreign = foreign_file();

  // Both links end in `ELOOP`, even the one to a directory: `lstat` sees a link and not a
  // directory, so `O_DIRECTORY` is not added to the open. In "/tmp/a" followed by a NUL the byte
  // is at index 6, counted over the whole path, because `owner_only` does not split it.
  struct Case {
    fs::path path;
    Expected error;
    fs::path unchanged;  // whose mode must stay as it was
  } cases[] = {
      {linked, sentence(refusal), linked},
      {symlink, os(ELOOP), target},
      {dir_symlink, os(ELOOP), dir_ / "real-dir"},
      {fifo, sentence(refusal), fifo},
      {foreign, sentence(refusal), foreign},
      {dir_ / "missing", os(ENOENT), dir_},
      {fs::path(std::string("/tmp/a\0b", 8)), sentence("nul byte found in provided data at position: 6"), dir_},
  };
  for (const auto& c : cases) {
    // For a link the watched path is its target, since that is what a followed link would have
    // changed.
    const mode_t before_mode = mode_of(c.unchanged);
    const auto before_fds = open_fd_count();
    expect_error(error_of(ss::owner_only(c.path)), c.error, c.path);
    EXPECT_EQ(mode_of(c.unchanged), before_mode) << c.path;
    EXPECT_EQ(open_fd_count(), before_fds) << c.path;
  }
}

TEST_F(StorageSecurity, CreateDirMakesMissingFoldersPrivate) {
  // The upper folder gets mode 0755 on purpose: the walk has to pass through it without refusing
  // or tightening it.
  fs::create_directory(dir_ / "a");
  ::chmod((dir_ / "a").c_str(), 0755);
  const auto before_fds = open_fd_count();
  ASSERT_TRUE(pv::create_dir(dir_ / "a" / "b" / "c"));
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700);
  EXPECT_EQ(mode_of(dir_ / "a" / "b" / "c"), 0700);
  // Existing and private: nothing to do, still succeeds.
  ASSERT_TRUE(pv::create_dir(dir_ / "a" / "b" / "c"));
  // Repeated and trailing slashes are not components.
  ASSERT_TRUE(pv::create_dir(dir_.string() + "//a/b//d/"));
  // The path with doubled slashes has to reach the same "b" made earlier and add "d" inside it.
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "d"));
  EXPECT_EQ(open_fd_count(), before_fds);
  // The folders above the last one only have to be real directories.
  EXPECT_EQ(mode_of(dir_ / "a"), 0755);
}

TEST_F(StorageSecurity, CreateDirRefusalsChangeNothing) {
  const std::string unsafe = "Private directory ownership or permissions are unsafe.";
  const std::string traversal = "Private path contains traversal.";
  fs::create_directory(dir_ / "wide");
  ::chmod((dir_ / "wide").c_str(), 0755);
  fs::create_directory(dir_ / "real");
  ::chmod((dir_ / "real").c_str(), 0700);
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  write_file(dir_ / "file", "x", 0600);

  // The paths with "." or ".." come after a "new" that does not exist, so creating folders while
  // still checking would leave it behind. The NUL position is 1 because it is counted inside the
  // last component, "x", NUL, "y", and not from the start of the path.
  struct Case {
    std::string path;
    Expected error;
  } cases[] = {
      {(dir_ / "wide").string(), sentence(unsafe)},
      // Linux answers a no-follow directory open of a link with "Not a directory".
      {(dir_ / "link" / "new").string(), os(ENOTDIR)},
      {(dir_ / "link").string(), os(ENOTDIR)},
      {(dir_ / "file" / "new").string(), os(ENOTDIR)},
      {(dir_ / "new" / ".." / "other").string(), sentence(traversal)},
      {(dir_ / "new" / "." / "other").string(), sentence(traversal)},
      {(dir_ / "new" / "..").string(), sentence(traversal)},
      {"relative/new", sentence("Private path must be absolute.")},
      {"", sentence("Private path must be absolute.")},
      {dir_.string() + "/new/x" + std::string("\0y", 2), sentence("nul byte found in provided data at position: 1")},
  };
  for (const auto& c : cases) {
    const auto before_fds = open_fd_count();
    expect_error(error_of(pv::create_dir(c.path)), c.error, c.path);
    EXPECT_EQ(open_fd_count(), before_fds) << c.path;
  }
  EXPECT_EQ(mode_of(dir_ / "wide"), 0755) << "an unsafe folder is refused, not tightened";
  EXPECT_FALSE(fs::exists(dir_ / "new")) << "a refused path created a folder";
  EXPECT_FALSE(fs::exists(dir_ / "real" / "new")) << "the walk followed a link";
  // A relative path would be resolved against the current directory, so that is where a wrongly
  // created folder would appear.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(StorageSecurity, CreateDirRefusesAFolderOfAnotherUser) {
  // An ordinary user is stopped by the kernel at the open, before the module's own owner check is
  // reached.
  if (::geteuid() != 0) {
    // Another user's private folder cannot even be opened.
    expect_error(error_of(pv::create_dir("/root")), os(EACCES), "/root");
    return;
  }
  // Root can open this folder, and its mode 0700 is acceptable, so the owner is the only thing
  // left to refuse.
  const fs::path theirs = dir_ / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  ASSERT_EQ(::chown(theirs.c_str(), other_uid, other_uid), 0);
  expect_error(error_of(pv::create_dir(theirs)),
               sentence("Private directory ownership or permissions are unsafe."), theirs);
  // The refusal comes from the walk to the parent, so it carries the directory sentence and the
  // record is not created.
  expect_error(error_of(pv::create_new(theirs / "record")),
               sentence("Private directory ownership or permissions are unsafe."), theirs);
  EXPECT_FALSE(fs::exists(theirs / "record"));
}

TEST_F(StorageSecurity, CreateNewMakesAPrivateFileItAlone) {
  const auto before_fds = open_fd_count();
  {
    auto file = pv::create_new(dir_ / "copy");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(mode_of(dir_ / "copy"), 0600);
    ASSERT_EQ(::write(file->get(), "abc", 3), 3);
    char back[3];
    // `pread` reads from offset 0 whatever the current position, so the bytes just written come
    // back without a seek.
    ASSERT_EQ(::pread(file->get(), back, 3, 0), 3) << "the file is open for reading too";
    EXPECT_EQ(std::string(back, 3), "abc");
    // Close-on-exec keeps the descriptor from being inherited by a program this process starts.
    EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // The file is closed at the end of the inner block, so an equal count also shows that the parent
  // directory's descriptor was released.
  EXPECT_EQ(open_fd_count(), before_fds);
  EXPECT_EQ(read_file(dir_ / "copy"), "abc");
}

TEST_F(StorageSecurity, CreateNewRefusalsChangeNothing) {
  const fs::path existing = dir_ / "existing";
  write_file(existing, "keep", 0600);
  const fs::path dangling = dir_ / "dangling";
  // A link without a target looks absent to a check that follows links, yet its name is taken and
  // must give `EEXIST`.
  fs::create_symlink(dir_ / "dangling-target", dangling);
  fs::create_directory(dir_ / "wide");
  ::chmod((dir_ / "wide").c_str(), 0755);

  // The two paths ending in ".." differ in their parent. The test folder exists, so the name is
  // reached and refused, while "sub" is missing and the walk fails with `ENOENT` first. "record"
  // does have a component, so it is refused for not being absolute, whereas "/" and the empty path
  // have none and lack a parent.
  struct Case {
    std::string path;
    Expected error;
  } cases[] = {
      {existing.string(), os(EEXIST)},
      {dangling.string(), os(EEXIST)},
      {(dir_ / "wide" / "record").string(), sentence("Private directory ownership or permissions are unsafe.")},
      {(dir_ / "missing" / "record").string(), os(ENOENT)},
      {(dir_ / "..").string(), sentence("Missing record name.")},
      {(dir_ / "sub" / "..").string(), os(ENOENT)},
      {(dir_ / ".").string(), sentence("Missing record name.")},
      {"/", sentence("Missing private parent.")},
      {"", sentence("Missing private parent.")},
      {"record", sentence("Private path must be absolute.")},
      {(dir_ / std::string("re\0cord", 7)).string(), sentence("nul byte found in provided data at position: 2")},
  };
  for (const auto& c : cases) {
    const auto before_fds = open_fd_count();
    expect_error(error_of(pv::create_new(c.path)), c.error, c.path);
    EXPECT_EQ(open_fd_count(), before_fds) << c.path;
  }
  EXPECT_EQ(read_file(existing), "keep");
  EXPECT_EQ(mode_of(existing), 0600);
  EXPECT_FALSE(fs::exists(dir_ / "dangling-target")) << "creation followed a link";
  EXPECT_FALSE(fs::exists(dir_ / "wide" / "record"));
}

TEST_F(StorageSecurity, OpenRegularOpensAnExistingFileReadOnly) {
  const fs::path file = dir_ / "copy";
  // Mode 0644 would fail a privacy check, so success shows that only the kind of file matters
  // here.
  write_file(file, "data", 0644);
  const auto before_fds = open_fd_count();
  {
    auto opened = pv::open_regular(file);
    ASSERT_TRUE(opened) << opened.error().message;
    char back[4];
    ASSERT_EQ(::read(opened->get(), back, 4), 4);
    EXPECT_EQ(std::string(back, 4), "data");
    // The write has to fail because of the open mode, which holds for root too.
    EXPECT_EQ(::write(opened->get(), "x", 1), -1) << "opened read-only";
  }
  EXPECT_EQ(open_fd_count(), before_fds);
  // It checks the kind, not the owner or the folder's mode.
  const fs::path foreign = foreign_file();
  auto theirs = pv::open_regular(foreign);
  EXPECT_TRUE(theirs) << theirs.error().message;
}

TEST_F(StorageSecurity, OpenRegularRefusals) {
  const fs::path file = dir_ / "file";
  write_file(file, "x", 0600);
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(file, dir_ / "file-link");
  fs::create_directory_symlink(dir_ / "folder", dir_ / "folder-link");
  write_file(dir_ / "folder" / "inner", "x", 0600);
  // As no writer exists, a blocking open would wait here forever instead of reaching the refusal.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  // The final name is opened without `O_DIRECTORY`, so a link there gives `ELOOP`. A link in the
  // middle is opened as a directory and gives `ENOTDIR`. In "folder/../file" the ".." belongs to
  // the parent and is refused as traversal, while a ".." at the very end counts as a missing
  // filename.
  struct Case {
    std::string path;
    Expected error;
  } cases[] = {
      {(dir_ / "folder").string(), sentence("Regular file required.")},
      {(dir_ / "fifo").string(), sentence("Regular file required.")},
      {(dir_ / "file-link").string(), os(ELOOP)},
      {(dir_ / "folder-link" / "inner").string(), os(ENOTDIR)},
      {(dir_ / "missing").string(), os(ENOENT)},
      {(dir_ / "folder" / ".." / "file").string(), sentence("Directory traversal refused.")},
      {(dir_ / "." / "file").string(), sentence("Directory traversal refused.")},
      {(dir_ / "..").string(), sentence("Missing filename.")},
      {"/", sentence("Missing parent.")},
      {"file", sentence("Absolute directory required.")},
      {(dir_ / std::string("fi\0le", 5)).string(), sentence("nul byte found in provided data at position: 2")},
  };
  for (const auto& c : cases) {
    const auto before_fds = open_fd_count();
    expect_error(error_of(pv::open_regular(c.path)), c.error, c.path);
    EXPECT_EQ(open_fd_count(), before_fds) << c.path;
  }
}

TEST_F(StorageSecurity, PinDirectoriesHoldsEveryFolderBackToTheRoot) {
  fs::create_directories(dir_ / "a" / "b");
  const fs::path path = dir_ / "a" / "b";
  auto pinned = pv::pin_directories(path);
  ASSERT_TRUE(pinned) << pinned.error().message;
  // Iterating an absolute path yields "/" as its first element, so "/tmp/x/a/b" counts 5, the same
  // as the root descriptor plus four components.
  const auto depth = static_cast<std::size_t>(std::distance(path.begin(), path.end()));
  ASSERT_EQ(pinned->size(), depth);  // "/" and every component
  struct stat want, got;
  ASSERT_EQ(::stat(path.c_str(), &want), 0);
  ASSERT_EQ(::fstat(pinned->front().get(), &got), 0);
  // Equal inode numbers identify the first descriptor as the deepest folder; the check of the last
  // one against "/" below fixes the order of the list.
  EXPECT_EQ(got.st_ino, want.st_ino);
  ASSERT_EQ(::stat("/", &want), 0);
  ASSERT_EQ(::fstat(pinned->back().get(), &got), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
  for (const auto& fd : *pinned) EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  const auto before_fds = open_fd_count();
  // The walk fails halfway, when the folders down to "a" are already open, so the count that
  // follows shows that those are closed on failure.
  expect_error(error_of(pv::pin_directories(dir_ / "a" / "missing" / "c")), os(ENOENT), "missing");
  EXPECT_EQ(open_fd_count(), before_fds);
}

TEST_F(StorageSecurity, DirectoryDescriptorIsPinnedAgainstRenames) {
  fs::create_directory(dir_ / "box");
  ::chmod((dir_ / "box").c_str(), 0700);
  // The record need not exist, since only its parent is opened. The folder was set to 0700 because
  // `parent` refuses one that is not private.
  auto where = pv::parent(dir_ / "box" / "record");
  ASSERT_TRUE(where) << where.error().message;
  EXPECT_EQ(where->name, "record");
  // Swapping the folder's name for a link after the walk does not redirect the descriptor.
  fs::rename(dir_ / "box", dir_ / "moved");
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "box");
  // Creating relative to the held descriptor goes to the folder that was checked, now called
  // "moved", and not to whatever the name "box" leads to by this time.
  const int fd = ::openat(where->directory.get(), "record", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(dir_ / "moved" / "record"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "record"));
}

// Runs this file's tests again as an unprivileged user, so that the owner checks meet a user
// that the kernel does not let past them.
TEST(StorageSecurityAsOtherUser, PassesAsAnUnprivilegedUser) {
  // This check comes first, so the rerun is skipped for the right reason and cannot start a
  // further rerun.
  if (std::getenv(as_other_user_env) != nullptr) GTEST_SKIP() << "already the other user";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to another user";
  // The dot in the filter limits it to the suite `StorageSecurity`; this test's own suite has a
  // longer name and does not match.
  qm_testing::expect_all_passed(qm_testing::rerun_as_nobody("StorageSecurity.*", as_other_user_env));
}

}  // namespace
