/*
 * Exercises the file layer against real files in a temporary folder and checks what is on disk
 * afterwards. Most tests pass a `FileSystem` that does the real work but can fail a chosen call,
 * cut writes short, log the calls or inspect the state just before one. The fixture's helpers read
 * and write through standard streams or plain system calls, so an error in the code under test
 * can't hide in the check. A test usually builds a history of versions with the real system first
 * and introduces the fake for the one replacement it examines, which keeps the log or the failure
 * confined to that call.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

#include "tests/support/fake_file_system.h"
#include "tests/support/temp_folder.h"

namespace common::file_io {
namespace {

namespace fs = std::filesystem;
using Call = qm_testing::FakeFileSystem::Call;
using Step = IoError::Step;

class FileIo : public qm_testing::TempFolderTest {
 protected:
  // Compares raw bytes, with no newline translation. A missing file reads as an empty string, the
  // same as an empty one, so tests that care about existence check it separately.
  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Uses `lstat`, so a symbolic link would report its own mode and not that of the file it points
  // to. The result of the call is ignored: for a missing path the zeroed struct gives mode 0,
  // which matches none of the modes expected here.
  static unsigned mode(const fs::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
  }
  // Truncates and rewrites an existing file in place, so other hard links to it would see the new
  // bytes too. The mode of a new file follows the process's umask and need not be 0600. The stream
  // is a temporary that closes at the end of the statement, so the bytes are in the file on
  // return.
  static void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  // Files of the folder other than the ones a test expects, such as a forgotten temporary file.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) out.push_back(entry.path().filename());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FileIo, ReadsWholeFilesWithinTheLimit) {
  put(dir_ / "five", "12345");
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    std::size_t limit;
    // Absent when the read must fail; `code` is checked only then.
    std::optional<std::string> bytes;
    int code;
  };
  // The two "five" rows pin the boundary: five bytes with a limit of 5 are returned whole, and
  // with a limit of 4 they are refused, not cut to four.
  const Case cases[] = {
      {"five", 5, "12345", 0},
      {"five", 4, std::nullopt, EFBIG},
      {"missing", 100, std::nullopt, ENOENT},
      {"folder", 100, std::nullopt, EISDIR},
  };
  for (const auto& c : cases) {
    auto read = read_file(dir_ / c.name, c.limit);
    if (c.bytes) {
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(*read, *c.bytes);
    } else {
      ASSERT_FALSE(read) << c.name << " " << c.limit;
      EXPECT_EQ(read.error().code, c.code) << c.name;
      EXPECT_EQ(read.error().step, Step::read);
      EXPECT_EQ(read.error().message(), std::strerror(c.code));
    }
  }
}

TEST_F(FileIo, ReplaceSyncsBeforeTheRenameAndKeepsTheOldVersionAsBackup) {
  const auto target = dir_ / "nested" / "deeper" / "data.json";
  const auto deeper = dir_ / "nested" / "deeper";
  const ReplaceOptions options{
      .temporary = deeper / "data.tmp", .backup = deeper / "data.bak", .backup_temporary = deeper / "data.bak.tmp"};
  // Runs on the real system, so creating the two folders stays out of the log checked below. With
  // no target yet there is nothing to keep, hence no backup.
  ASSERT_TRUE(replace_file(target, "one", options));
  EXPECT_FALSE(fs::exists(*options.backup)) << "no previous version yet";

  qm_testing::FakeFileSystem files;
  ASSERT_TRUE(replace_file(target, "two", options, files));
  EXPECT_EQ(content(target), "two");
  EXPECT_EQ(content(*options.backup), "one");
  EXPECT_FALSE(fs::exists(*options.temporary));
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(mode(*options.backup), 0600u);
  EXPECT_EQ(mode(dir_ / "nested"), 0700u);
  EXPECT_EQ(mode(dir_ / "nested" / "deeper"), 0700u);
  EXPECT_FALSE(fs::exists(*options.backup_temporary));
  // The backup's new link is made before the rename and replaces the backup after it, so a
  // backup exists throughout; one folder sync covers both renames.
  const std::vector<std::string> expected = {
      "unlink data.tmp",      "open data.tmp",   "fchmod data.tmp",      "write data.tmp",
      "fsync data.tmp",       "unlink data.bak.tmp", "link data.bak.tmp", "rename data.tmp",
      "rename data.bak.tmp",  "open deeper",     "fsync deeper",
  };
  // The whole list is compared, so an extra or reordered call fails as well. A link is logged
  // under its new name and a rename under its source: "rename data.tmp" is the step that puts
  // "two" in place. It has to follow "fsync data.tmp", or a power loss could leave the target's
  // name on content that never reached the disk.
  EXPECT_EQ(files.log(), expected);
}

TEST_F(FileIo, ReplaceWithoutATemporaryNameUsesOneOfItsOwn) {
  ASSERT_TRUE(replace_file(dir_ / "a.png", "x"));
  ASSERT_TRUE(replace_file(dir_ / "a.png", "y"));
  EXPECT_EQ(content(dir_ / "a.png"), "y");
  // The second call has a file to replace and no backup was asked for, so any other name here
  // would be a temporary file left behind.
  EXPECT_EQ(names(), std::vector<std::string>{"a.png"});
}

// Every stage of a replacement failing: the target keeps its old content, no temporary file is
// left behind, and the error names the stage.
TEST_F(FileIo, FailedReplacementLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; their `auto&`
    // parameter is deduced from this type.
    void (*arrange)(qm_testing::FakeFileSystem&);
    Step step;
    int code;
  };
  // The rows follow the stages of a replacement. In the first, 2 of the 11 bytes of "new content"
  // are accepted before the disk is full. A failing close counts as a failed write, since some
  // file systems report a write error only there. The backup row has to fail both the link and the
  // open, because a refused link alone makes the replacement fall back to a copy.
  const Case cases[] = {
      {"disk full half-way", [](auto& f) { f.stop_writing_after(2, "data.tmp"); }, Step::write, ENOSPC},
      {"temporary cannot be created", [](auto& f) { f.fail(Call::open, EACCES, "data.tmp"); }, Step::write, EACCES},
      {"sync fails", [](auto& f) { f.fail(Call::fsync, EIO, "data.tmp"); }, Step::write, EIO},
      {"close fails", [](auto& f) { f.fail(Call::close, EIO, "data.tmp"); }, Step::write, EIO},
      {"no hard links, copy fails",
       [](auto& f) {
         f.fail(Call::link, EPERM, "data.bak");
         f.fail(Call::open, ENOSPC, "data.bak");
       },
       Step::backup, ENOSPC},
      {"rename fails", [](auto& f) { f.fail(Call::rename, EXDEV); }, Step::commit, EXDEV},
  };
  for (const auto& c : cases) {
    const auto target = dir_ / "data.json";
    // Target and backup are reset for each row, so a row can't pass or fail because of what the
    // one before it left.
    put(target, "old content");
    fs::remove(dir_ / "data.bak");
    qm_testing::FakeFileSystem files;
    c.arrange(files);
    auto replaced =
        replace_file(target, "new content", {.temporary = dir_ / "data.tmp", .backup = dir_ / "data.bak"}, files);
    ASSERT_FALSE(replaced) << c.name;
    EXPECT_EQ(replaced.error().step, c.step) << c.name;
    EXPECT_EQ(replaced.error().code, c.code) << c.name;
    EXPECT_EQ(content(target), "old content") << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "data.tmp")) << c.name;
  }
}

TEST_F(FileIo, FolderThatCannotBeCreatedFailsBeforeAnyWrite) {
  put(dir_ / "file", "x");
  // "file" is a regular file used as if it were a folder, so the error must come from the folder
  // stage, before a temporary file is tried.
  auto through_file = replace_file(dir_ / "file" / "data.json", "bytes");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().step, Step::folder);
  EXPECT_EQ(through_file.error().code, ENOTDIR);

  qm_testing::FakeFileSystem files;
  files.fail(Call::mkdir, EACCES);
  auto refused = create_private_folders(dir_ / "a" / "b", files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);
  // Parents are made from the outside in, and the first refusal ends the work: "b" is never
  // attempted once "a" has failed.
  EXPECT_EQ(files.log(), std::vector<std::string>{"mkdir a"});
}

TEST_F(FileIo, BackupFallsBackToACopyWithoutHardLinks) {
  const auto target = dir_ / "data.json";
  put(target, "old");
  qm_testing::FakeFileSystem files;
  // No name is given, so the failure isn't tied to one file.
  files.fail(Call::link, EPERM);
  ASSERT_TRUE(replace_file(target, "new", {.backup = dir_ / "data.bak"}, files));
  EXPECT_EQ(content(target), "new");
  EXPECT_EQ(content(dir_ / "data.bak"), "old");
  // A hard link would share the target's mode, which `put` left to the umask. A copy is a new file
  // and must be made owner-only by itself.
  EXPECT_EQ(mode(dir_ / "data.bak"), 0600u);
}

TEST_F(FileIo, PrivateFileIsNewOwnerOnlyAndNeverFollowsALink) {
  const auto path = dir_ / "key";
  ASSERT_TRUE(create_private_file(path, "secret"));
  EXPECT_EQ(content(path), "secret");
  EXPECT_EQ(mode(path), 0600u);

  auto again = create_private_file(path, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(content(path), "secret") << "an existing file is neither replaced nor removed";

  put(dir_ / "elsewhere", "untouched");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  // The link's destination exists and is writable, so only refusing the link itself keeps
  // "elsewhere" unchanged.
  EXPECT_FALSE(create_private_file(dir_ / "link", "through the link"));
  EXPECT_EQ(content(dir_ / "elsewhere"), "untouched");

  qm_testing::FakeFileSystem files;
  // Lets 3 of the 16 bytes through, so a file with real content exists by the time the write fails
  // and has to be removed again.
  files.stop_writing_after(3);
  auto partial = create_private_file(dir_ / "half", "written half-way", files);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().code, ENOSPC);
  EXPECT_FALSE(fs::exists(dir_ / "half")) << "a partial file would later pass as complete";
}

TEST_F(FileIo, AppendAddsToOwnerOnlyFilesAndRefusesLinks) {
  const auto path = dir_ / "log";
  ASSERT_TRUE(append_private_file(path, "a\n"));
  // The second call finds the file present: it must neither truncate it nor insist on a new one,
  // unlike `create_private_file`.
  ASSERT_TRUE(append_private_file(path, "b\n"));
  EXPECT_EQ(content(path), "a\nb\n");
  EXPECT_EQ(mode(path), 0600u);

  put(dir_ / "elsewhere", "untouched");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  auto refused = append_private_file(dir_ / "link", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ELOOP);
  EXPECT_EQ(content(dir_ / "elsewhere"), "untouched");
}

TEST_F(FileIo, WriteAllFinishesShortWritesAndStopsOnAFullDisk) {
  qm_testing::FakeFileSystem files;
  files.stop_writing_after(5);
  UniqueFd fd(::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  auto written = write_all(fd.get(), "0123456789", files);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ENOSPC);
  fd.reset();
  // The five accepted bytes stay: `write_all` works on a descriptor it doesn't own and undoes
  // nothing. Removing a partial file is left to callers that know its path, such as
  // `create_private_file`.
  EXPECT_EQ(content(dir_ / "out"), "01234");
}

// A system whose gathered writes take at most `step` bytes, cut anywhere, even inside a piece.
class TrickleFiles final : public FileSystem {
 public:
  explicit TrickleFiles(std::size_t step) : step_(step) {}
  // Counts gathered writes only; plain `write` calls are forwarded uncut and uncounted.
  int calls = 0;
  int open(const char* path, int flags, mode_t mode) override { return system_files().open(path, flags, mode); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return system_files().read(fd, buffer, size); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return system_files().write(fd, data, size); }
  ssize_t writev(int fd, const struct iovec* pieces, int count) override {
    ++calls;
    std::vector<struct iovec> cut;
    std::size_t left = step_;
    // Cuts the request after `step_` bytes. With a step of 4 and the pieces `{`, an empty one and
    // `"alpha"`, it takes 1, 0 and 3 bytes, so the write ends inside the third piece. The caller
    // sees an ordinary short count and must resume at that offset.
    for (int i = 0; i < count && left > 0; ++i) {
      const std::size_t take = std::min(left, pieces[i].iov_len);
      cut.push_back({pieces[i].iov_base, take});
      left -= take;
    }
    return system_files().writev(fd, cut.data(), static_cast<int>(cut.size()));
  }
  int fsync(int fd) override { return system_files().fsync(fd); }
  int fchmod(int fd, mode_t mode) override { return system_files().fchmod(fd, mode); }
  int fstat(int fd, struct stat* info) override { return system_files().fstat(fd, info); }
  int stat(const char* path, struct stat* info) override { return system_files().stat(path, info); }
  int close(int fd) override { return system_files().close(fd); }
  int mkdir(const char* path, mode_t mode) override { return system_files().mkdir(path, mode); }
  int rename(const char* from, const char* to) override { return system_files().rename(from, to); }
  int link(const char* from, const char* to) override { return system_files().link(from, to); }
  int unlink(const char* path) override { return system_files().unlink(path); }

 private:
  std::size_t step_;
};

TEST_F(FileIo, GatheredWritesResumeInsideAPieceAndSkipEmptyOnes) {
  std::vector<std::string> texts = {"{", "", "\"alpha\"", ":", "", "", "[1,2,3]", "}"};
  // More pieces than one gathered write may carry.
  for (int i = 0; i < 1500; ++i) texts.push_back(i % 3 ? "," : std::to_string(i));
  std::string whole;
  for (const auto& text : texts) whole += text;
  // These views point into the strings of `texts`, which must not change or grow from here on.
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());
  // A step of 1 stops after every byte, 4 also stops inside longer pieces, and 1 << 20 is far
  // above the 2,645 bytes of the whole, so there only the number of pieces limits a call.
  for (const std::size_t step : {std::size_t{1}, std::size_t{4}, std::size_t{1} << 20}) {
    TrickleFiles files(step);
    const auto target = dir_ / ("gathered-" + std::to_string(step));
    ASSERT_TRUE(replace_file(target, pieces, {}, files)) << step;
    EXPECT_EQ(content(target), whole) << step;
    if (step > whole.size()) {
      // There are 8 + 1,500 = 1,508 pieces, more than one call may carry and fewer than two can.
      EXPECT_EQ(files.calls, 2) << "1,024 pieces a call";
    }
  }
}

// A reader that opened the target, or any file left at the temporary names (another name of a
// version, as an older release could leave), keeps reading what it opened: a replacement always
// writes a new file. A replacement that fails leaves the target and its backup as they were.
TEST_F(FileIo, ReplacementNeverWritesIntoAFileThatHeldAVersion) {
  const auto target = dir_ / "data.json";
  const ReplaceOptions options{
      .temporary = dir_ / "data.tmp", .backup = dir_ / "data.bak", .backup_temporary = dir_ / "data.bak.tmp"};
  const auto read_open = [](int fd) {
    std::string seen(64, '\0');
    // Reads from offset 0 whatever the descriptor's position, so it shows the opened file's
    // present content from the start. The 64 bytes exceed every version used here, and a failed
    // read gives an empty string.
    const ssize_t got = ::pread(fd, seen.data(), seen.size(), 0);
    seen.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return seen;
  };
  ASSERT_TRUE(replace_file(target, "one", options));
  ASSERT_TRUE(replace_file(target, "two", options));
  UniqueFd first(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first);
  // Both temporary names now lead to the very file `first` has open. Were either opened and
  // truncated instead of unlinked, `first` would no longer read "two".
  fs::create_hard_link(target, *options.temporary);
  fs::create_hard_link(target, *options.backup_temporary);
  ASSERT_TRUE(replace_file(target, "three, longer", options));
  UniqueFd second(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(second);
  ASSERT_TRUE(replace_file(target, "4", options));
  ASSERT_TRUE(replace_file(target, "five", options));
  EXPECT_EQ(read_open(first.get()), "two");
  EXPECT_EQ(read_open(second.get()), "three, longer");
  EXPECT_EQ(content(target), "five");
  // Each replacement moves the backup on by one version: after "4" it holds "three, longer", and
  // after "five" it holds "4".
  EXPECT_EQ(content(*options.backup), "4");
  EXPECT_EQ(mode(target), 0600u);

  // A backup that is another name of the target (left by an older release): the target is
  // still replaced by a new file, and the backup is the version before.
  fs::remove(*options.backup);
  // Target and backup are now one file holding "five". Writing "six" into it in place would change
  // both names, and the backup would lose the version it is meant to keep.
  fs::create_hard_link(target, *options.backup);
  ASSERT_TRUE(replace_file(target, "six", options));
  EXPECT_EQ(content(target), "six");
  EXPECT_EQ(content(*options.backup), "five");

  struct Case {
    const char* name;
    void (*arrange)(qm_testing::FakeFileSystem&);
  };
  // The rows run in turn on the same files, so each also relies on the failure before it having
  // left "six" and "five" untouched. The last row fails after the backup's link was made, so that
  // link has to be removed too.
  const Case failures[] = {
      {"disk full half-way", [](auto& f) { f.stop_writing_after(2, "data.tmp"); }},
      {"copy of the backup fails", [](auto& f) {
         f.no_hard_links();
         f.fail(Call::open, ENOSPC, "data.bak");
       }},
      {"rename fails", [](auto& f) { f.fail(Call::rename, EROFS, "data.tmp"); }},
  };
  for (const auto& c : failures) {
    qm_testing::FakeFileSystem files;
    c.arrange(files);
    ASSERT_FALSE(replace_file(target, "seven, too long for the disk", options, files)) << c.name;
    EXPECT_EQ(content(target), "six") << c.name;
    EXPECT_EQ(content(*options.backup), "five") << c.name;
    // Lists the whole folder, so a leftover under either temporary name fails the row.
    EXPECT_EQ(names(), (std::vector<std::string>{"data.bak", "data.json"})) << c.name;
  }
}

// Says, for every rename over a file, whether it took that file's last name (and so freed its
// blocks) or the file kept another name.
class RenameWitness final : public qm_testing::ForwardingFileSystem {
 public:
  std::vector<std::pair<std::string, bool>> renamed_over;  // the name renamed over, whether it freed the file

  int rename(const char* from, const char* to) override {
    struct stat there{};
    // Must look before forwarding: after the rename, `to` names the new file and the old link
    // count is gone. A link count of 1 means this name was the last one. A rename to a name that
    // doesn't exist yet is not recorded.
    if (::stat(to, &there) == 0 && S_ISREG(there.st_mode)) {
      renamed_over.emplace_back(fs::path(to).filename(), there.st_nlink == 1);
    }
    return fake.rename(from, to);
  }
};

// With an aside name and a reclaimer, no rename of a replacement frees a file: the older backup
// keeps its other name when the backup is replaced, and the reclaimer removes that name once the
// replacement is done; whatever a replacement cut short left at that name goes too and is never
// kept as the backup. Without them (or without hard links) the renames free the older versions.
TEST_F(FileIo, ReplacementLeavesFreeingTheOlderBackupToTheReclaimer) {
  struct Case {
    const char* name;
    bool links;
    bool reclaim;
    std::optional<std::string> left_aside;  // a file a replacement cut short left at the aside name
    std::vector<std::pair<std::string, bool>> renamed_over;
  };
  // Before the examined replacement, "two" and "one" each have a single name. Linking the target
  // for the backup gives "two" a second name, so renaming over data.json frees nothing; "one"
  // survives the next rename only if it was linked aside first. Copies add no name to the
  // original, so in the last row both renames take a last name even though a reclaimer is given.
  const Case cases[] = {
      {"links, reclaimed", true, true, std::nullopt, {{"data.json", false}, {"data.bak", false}}},
      {"links, reclaimed, an older one left aside", true, true, "zero", {{"data.json", false}, {"data.bak", false}}},
      {"links, renames free", true, false, std::nullopt, {{"data.json", false}, {"data.bak", true}}},
      {"copies, renames free", false, true, std::nullopt, {{"data.json", true}, {"data.bak", true}}},
  };
  for (const auto& c : cases) {
    // A folder for each row, created by the first replacement, keeps the rows' files and listings
    // apart.
    const auto folder = dir_ / c.name;
    const ReplaceOptions plain{
        .temporary = folder / "data.tmp", .backup = folder / "data.bak", .backup_temporary = folder / "data.bak.tmp"};
    ASSERT_TRUE(replace_file(folder / "data.json", "one", plain)) << c.name;
    ASSERT_TRUE(replace_file(folder / "data.json", "two", plain)) << c.name;
    if (c.left_aside) put(folder / "data.bak.old", *c.left_aside);
    Reclaimer reclaimer;
    ReplaceOptions options = plain;
    // The aside name and the reclaimer are set together, since the older backup is set aside only
    // when both are present.
    if (c.reclaim) {
      options.backup_aside = folder / "data.bak.old";
      options.reclaim = &reclaimer;
    }
    RenameWitness files;
    if (!c.links) files.fake.no_hard_links();
    ASSERT_TRUE(replace_file(folder / "data.json", "three", options, files)) << c.name;
    EXPECT_EQ(files.renamed_over, c.renamed_over) << c.name;
    // Removal happens on the reclaimer's thread, so listing the folder without waiting could still
    // find data.bak.old.
    reclaimer.settle();
    EXPECT_FALSE(reclaimer.holding()) << c.name;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"data.bak", "data.json"})) << c.name;
    EXPECT_EQ(content(folder / "data.json"), "three") << c.name;
    // The backup must be "two", the version just replaced; "zero", left at the aside name in one
    // row, must never end up here.
    EXPECT_EQ(content(folder / "data.bak"), "two") << c.name;
  }
}

}  // namespace
}  // namespace common::file_io
