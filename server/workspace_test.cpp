#include "server/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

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
  static std::vector<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
    return {out.begin(), out.end()};
  }
  // A whole workspace whose one channel holds `n` joins, so each version is told apart by its size.
  static std::string version(int n) {
    std::string history;
    for (int i = 0; i < n; ++i) {
      if (i > 0) history += ',';
      history += R"({"type":"UserJoined","channel_id":"g","user_id":"u)" + std::to_string(i) +
                 R"(","name":"Bob","is_human":false})";
    }
    return R"({"tasks":{},"history":{"g":[)" + history + "]}}";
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
  EXPECT_EQ(workspace_backup_temp_path("/d/workspace.json"), fs::path("/d/workspace.json.bak.tmp"));
  EXPECT_EQ(workspace_backup_aside_path("/d/workspace.json"), fs::path("/d/workspace.json.bak.old"));
}

// The process killed after each step of a rewrite of version 2 with version 3, with hard links
// and with copies: at that instant the workspace is version 2 or 3 and the backup is there and
// whole; after the start-up repair (or, when the rewrite finished, the removal of the older backup
// it set aside) the backup is exactly the version before the workspace and no other file is left:
// the older backup's other name is never taken for a version; the next rewrite then goes on from
// there.
TEST_F(WorkspaceFile, RewriteKilledAfterAnyStepLeavesTheWorkspaceAndItsBackupWhole) {
  const std::string v1 = version(1), v2 = version(2), v3 = version(3), v4 = version(4);
  const auto before = [&](const std::string& v) { return v == v4 ? v3 : v == v3 ? v2 : v1; };
  for (const bool links : {true, false}) {
    const auto arrange = [&](qm_testing::FakeFileSystem& f) {
      if (!links) f.no_hard_links();
    };
    std::size_t steps = 0;
    {
      const auto path = dir_ / (links ? "count-links" : "count-copies") / "workspace.json";
      ASSERT_TRUE(write_workspace(path, v1));
      ASSERT_TRUE(write_workspace(path, v2));
      qm_testing::FakeFileSystem counting;
      arrange(counting);
      ASSERT_TRUE(write_workspace(path, v3, counting));
      steps = counting.log().size();
      ASSERT_GE(steps, 8u);
    }
    std::set<std::string> outcomes;
    for (std::size_t step = 0; step <= steps; ++step) {
      const std::string row = fmt::format("{} killed after step {}", links ? "links" : "copies", step);
      const auto path = dir_ / fmt::format("{}-{}", links ? "links" : "copies", step) / "workspace.json";
      const auto backup = workspace_backup_path(path);
      ASSERT_TRUE(write_workspace(path, v1)) << row;
      ASSERT_TRUE(write_workspace(path, v2)) << row;
      qm_testing::FakeFileSystem dying;
      arrange(dying);
      dying.crash_after(step);
      const bool finished = write_workspace(path, v3, dying).has_value();
      workspace_reclaimer().settle();

      const std::string target = read(path);
      ASSERT_TRUE(target == v2 || target == v3) << row;
      EXPECT_EQ(target == v3, finished) << row << ": the answer must say what the file holds";
      ASSERT_TRUE(fs::exists(backup)) << row;
      const std::string kept = read(backup);
      EXPECT_TRUE(kept == v1 || kept == v2) << row << ": " << kept;
      EXPECT_NE(kept, target) << row;
      ASSERT_TRUE(load_workspace(path)) << row;
      outcomes.insert(target);

      repair_workspace_files(path);
      EXPECT_EQ(read(path), target) << row;
      EXPECT_EQ(read(backup), before(target)) << row;
      EXPECT_EQ(names(path.parent_path()), (std::vector<std::string>{"workspace.json", "workspace.json.bak"})) << row;

      ASSERT_TRUE(write_workspace(path, v4)) << row;
      EXPECT_EQ(read(path), v4) << row;
      EXPECT_EQ(read(backup), target) << row;
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{v2, v3})) << "the table reaches both sides of the rename";
  }
}

// A reader that opened the workspace (a backup tool, cp) keeps reading that version, however
// many rewrites follow: no file that was ever the workspace is written into.
TEST_F(WorkspaceFile, AnOpenedWorkspaceIsNeverWrittenInto) {
  const auto path = dir_ / "workspace.json";
  ASSERT_TRUE(write_workspace(path, version(1)));
  ASSERT_TRUE(write_workspace(path, version(2)));
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  for (int n = 3; n <= 6; ++n) ASSERT_TRUE(write_workspace(path, version(n)));
  std::string seen(version(2).size() + 64, '\0');
  const ssize_t got = ::pread(opened, seen.data(), seen.size(), 0);
  ::close(opened);
  ASSERT_GE(got, 0);
  seen.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(seen, version(2));
  EXPECT_EQ(read(path), version(6));
  EXPECT_EQ(read(workspace_backup_path(path)), version(5));
}

// What start-up finds beside a workspace that loaded, and what it leaves there.
TEST_F(WorkspaceFile, RepairLeavesTheWorkspaceWithItsPreviousVersionAsBackup) {
  struct Case {
    const char* name;
    std::optional<std::string> backup;   // absent: no backup file
    std::optional<std::string> staged;   // the backup's new name, left over
    bool staged_is_link;                 // the staged name is another name of the workspace
    std::string expected_backup;
    std::optional<std::string> aside = std::nullopt;  // an older backup set aside, left over
    bool aside_is_link = false;                       // the aside name is another name of the backup
  };
  const std::string current = version(3), older = version(2), oldest = version(1);
  const Case cases[] = {
      {"nothing to repair", older, std::nullopt, false, older},
      {"backup missing", std::nullopt, std::nullopt, false, current},
      {"killed before the rename, link", older, std::nullopt, true, older},
      {"killed before the rename, copy", older, current, false, older},
      {"killed after the rename", oldest, older, false, older},
      {"killed after the rename, no backup", std::nullopt, older, false, older},
      {"half a copy left", older, older.substr(0, 20), false, older},
      {"half a copy, no backup", std::nullopt, older.substr(0, 20), false, current},
      {"killed before the older backup was removed", older, std::nullopt, false, older, oldest},
      {"killed before the backup was replaced", older, std::nullopt, true, older, std::nullopt, true},
      {"killed between the renames, older set aside", oldest, older, false, older, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto folder = dir_ / c.name;
    fs::create_directories(folder);
    const auto path = folder / "workspace.json";
    std::ofstream(path) << current;
    if (c.backup) std::ofstream(workspace_backup_path(path)) << *c.backup;
    if (c.staged) std::ofstream(workspace_backup_temp_path(path)) << *c.staged;
    if (c.staged_is_link) fs::create_hard_link(path, workspace_backup_temp_path(path));
    if (c.aside) std::ofstream(workspace_backup_aside_path(path)) << *c.aside;
    if (c.aside_is_link) fs::create_hard_link(workspace_backup_path(path), workspace_backup_aside_path(path));
    std::ofstream(workspace_temp_path(path)) << version(4).substr(0, 30);
    repair_workspace_files(path);
    EXPECT_EQ(read(path), current) << c.name;
    EXPECT_EQ(read(workspace_backup_path(path)), c.expected_backup) << c.name;
    EXPECT_EQ(names(folder), (std::vector<std::string>{"workspace.json", "workspace.json.bak"})) << c.name;
  }
  // No workspace: nothing is made.
  fs::create_directories(dir_ / "empty");
  repair_workspace_files(dir_ / "empty" / "workspace.json");
  EXPECT_TRUE(names(dir_ / "empty").empty());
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
