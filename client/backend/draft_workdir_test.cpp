/*
 * Runs the folder owner against a real file system, with TMPDIR pointed at a fresh folder so that
 * the base starts out absent in each test. The cases cover naming and modes, removal at scope end,
 * and refusal of a base that is too open, a link, or owned by another user. TMPDIR belongs to the
 * whole process, so the fixture puts it back after each test.
 */
#include "client/backend/draft_workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using client::backend::DraftWorkdir;

// Points the system's temporary folder at a fresh private folder for the test.
class RunFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before setenv, because the pointer from getenv may not survive a change to the
    // variable.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  fs::path base() const { return tmp_.path() / "quillmarsh-role-runs"; }
  qm_testing::TempFolder tmp_{"qm-runs"};
  std::optional<std::string> saved_;
};

TEST_F(RunFolder, PrivateFoldersWithDistinctNamesUnderAPrivateBase) {
  auto first = DraftWorkdir::create();
  auto second = DraftWorkdir::create();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().parent_path(), base());
  const std::string prefix = "draft-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(first->path().filename().string().starts_with(prefix)) << first->path();
  // The counter, not the clock, keeps two starts within one nanosecond apart.
  auto counter = [](const fs::path& p) {
    const auto name = p.filename().string();
    // For "draft-410-99-7" the last dash stands before "7", so the result is 7.
    return std::stoull(name.substr(name.rfind('-') + 1));
  };
  EXPECT_EQ(counter(second->path()), counter(first->path()) + 1);
  for (const auto& path : {base(), first->path()}) {
    // lstat describes a link itself, so a link standing in for either folder would fail the
    // directory check.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST_F(RunFolder, AnEmptyFolderIsRemovedAndOneWithFilesStays) {
  fs::path empty, kept;
  {
    auto a = DraftWorkdir::create();
    auto b = DraftWorkdir::create();
    ASSERT_TRUE(a && b);
    empty = a->path();
    kept = b->path();
    std::ofstream(kept / "report.md") << "left by the agent";
    // Destruction runs in reverse order: this object removes the empty folder, b meets report.md
    // and leaves its folder, and a holds no path.
    DraftWorkdir moved = std::move(*a);  // a moved-from folder removes nothing twice
  }
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(kept / "report.md"));
}

TEST_F(RunFolder, ABaseOpenToOthersOrALinkIsRefusedAndNothingIsMade) {
  fs::create_directory(base());
  ::chmod(base().c_str(), 0777);
  auto open = DraftWorkdir::create();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "Private directory ownership or permissions are unsafe.");
  EXPECT_TRUE(fs::is_empty(base()));

  fs::remove(base());
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  // The target is this user's own 0700 folder, which leaves the link as the only ground for
  // refusal.
  fs::create_directory_symlink(elsewhere, base());
  auto linked = DraftWorkdir::create();
  ASSERT_FALSE(linked);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RunFolder, ABaseOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the base away";
  fs::create_directory(base());
  ::chmod(base().c_str(), 0700);
  // The mode is already 0700, so ownership alone decides here.
  ASSERT_EQ(::chown(base().c_str(), 65534, 65534), 0);
  auto foreign = DraftWorkdir::create();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Private directory ownership or permissions are unsafe.");
}

}  // namespace
