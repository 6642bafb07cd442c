#include "server/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/fake_file_system.h"
#include "tests/support/temp_folder.h"

namespace server {
namespace {

namespace fs = std::filesystem;

class WorkspaceFile : public qm_testing::TempFolderTest {
 protected:

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(WorkspaceFile, NamesBesideTheWorkspace) {
  EXPECT_EQ(workspace_temp_path("/d/workspace.json"), fs::path("/d/workspace.tmp"));
  EXPECT_EQ(workspace_backup_path("/d/workspace.json"), fs::path("/d/workspace.json.bak"));
}

TEST_F(WorkspaceFile, RewriteKeepsThePreviousVersionAsBackup) {
  auto path = dir_ / "nested" / "workspace.json";
  ASSERT_TRUE(write_workspace(path, "one"));
  EXPECT_EQ(read(path), "one");
  EXPECT_FALSE(fs::exists(workspace_backup_path(path)));
  EXPECT_FALSE(fs::exists(workspace_temp_path(path)));
  ASSERT_TRUE(write_workspace(path, "two"));
  ASSERT_TRUE(write_workspace(path, "three"));
  EXPECT_EQ(read(path), "three");
  EXPECT_EQ(read(workspace_backup_path(path)), "two");
  // Direct messages live in these files: owner-only.
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(workspace_backup_path(path)), 0600u);
  EXPECT_EQ(mode(dir_ / "nested"), 0700u);
}

TEST_F(WorkspaceFile, FailuresNameTheStepAndLeaveTheFile) {
  auto path = dir_ / "workspace.json";
  ASSERT_TRUE(write_workspace(path, "kept"));
  // A folder where the temporary file belongs makes the save step fail.
  fs::create_directories(workspace_temp_path(path));
  auto failed = write_workspace(path, "lost");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not save task/history data: ")) << failed.error();
  EXPECT_EQ(read(path), "kept");
  fs::remove(workspace_temp_path(path));
  // A folder where the backup belongs makes the backup step fail; the workspace stays.
  fs::create_directories(workspace_backup_path(path) / "x");
  failed = write_workspace(path, "lost");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not back up task/history data: ")) << failed.error();
  EXPECT_EQ(read(path), "kept");
}

TEST_F(WorkspaceFile, FolderThatIsAFileFailsWithTheSystemText) {
  std::ofstream(dir_ / "plain") << "x";
  auto failed = write_workspace(dir_ / "plain" / "workspace.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory");
}

TEST_F(WorkspaceFile, MissingFileLoadsEmpty) {
  auto store = load_workspace(dir_ / "workspace.json");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->tasks.empty());
  EXPECT_TRUE(store->history.empty());
}

TEST_F(WorkspaceFile, UndecodableFileNamesItsPath) {
  auto path = dir_ / "workspace.json";
  ASSERT_TRUE(write_workspace(path, R"({"tasks":{},"tasks":{}})"));
  auto store = load_workspace(path);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().starts_with("Could not read " + path.string() + ": ")) << store.error();
  EXPECT_NE(store.error().find("tasks"), std::string::npos) << store.error();
  EXPECT_TRUE(store.error().ends_with(". Restore its backup before starting.")) << store.error();
}

// A disk that fills up in the middle of the rewrite, a sync or a rename that fails: each leaves
// the previous workspace readable and whole, with no temporary file left to be mistaken for it.
TEST_F(WorkspaceFile, FailureHalfWayLeavesThePreviousWorkspace) {
  using Call = qm_testing::FakeFileSystem::Call;
  struct Case {
    const char* name;
    void (*arrange)(qm_testing::FakeFileSystem&);
    const char* error;
  };
  const Case cases[] = {
      {"disk full half-way", [](auto& f) { f.stop_writing_after(10, "workspace.tmp"); },
       "Could not save task/history data: No space left on device"},
      {"sync fails", [](auto& f) { f.fail(Call::fsync, EIO, "workspace.tmp"); },
       "Could not save task/history data: Input/output error"},
      {"backup copy fails", [](auto& f) {
         f.fail(Call::link, EPERM, "workspace.json.bak");
         f.fail(Call::open, ENOSPC, "workspace.json.bak");
       },
       "Could not back up task/history data: No space left on device"},
      {"rename fails", [](auto& f) { f.fail(Call::rename, EROFS, "workspace.tmp"); },
       "Could not commit task/history data: Read-only file system"},
  };
  const auto path = dir_ / "workspace.json";
  const std::string previous =
      R"({"tasks":{},"history":{"g":[{"type":"UserJoined","channel_id":"g","user_id":"u2","name":"Bob","is_human":false}]}})";
  for (const auto& c : cases) {
    ASSERT_TRUE(write_workspace(path, previous));
    qm_testing::FakeFileSystem files;
    c.arrange(files);
    auto failed = write_workspace(path, std::string(4096, 'x'), files);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), c.error) << c.name;
    EXPECT_EQ(read(path), previous) << c.name;
    EXPECT_FALSE(fs::exists(workspace_temp_path(path))) << c.name;
    auto loaded = load_workspace(path);
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->history.at("g").size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace server
