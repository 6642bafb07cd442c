/*
 * Exercises publishing and archiving against real folders and a real store, comparing the exact
 * error sentence as well as what ends up on disk and in the tables. One temporary folder holds
 * three siblings: the workspace, the office folder with its snapshots, and a folder outside both
 * that planted links point at. Calls go through two thin wrappers sharing one team, one job and
 * the time 77, and a test edits those two objects in place to change the workspace, the job id or
 * the task. Two digests tie results together: an artifact's id comes from its path text, its
 * snapshot's file name from its content.
 */
#include "server/office/publish.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/digest.h"
#include "server/office/actions.h"
#include "tests/support/office_store_fixture.h"
#include "tests/support/temp_folder.h"

namespace server::office {
namespace {

namespace fs = std::filesystem;
using common::office::Artifact;
using runtime::GeneratedFile;

// Compared as whole strings, so rewording a message in the implementation fails these tests.
constexpr const char* kSafeNames = "Only bounded .md/.txt/.csv/.json files with safe basenames can be published";
constexpr const char* kEscapes = "Artifact escapes the approved workspace";
constexpr const char* kNotRelative = "Artifact must use a relative path inside the workspace";
constexpr const char* kTooLarge = "Artifact must be a file of at most 64 MiB";

using qm_testing::slurp;
// Creates missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is closed by the end of the statement and the next call reads the full content.
void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

class PublishTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because everything below uses its folder and store. A fatal
    // failure in here keeps the test body from running.
    OfficeStoreTest::SetUp();
    fs::create_directories(workspace());
    fs::create_directories(office() / "artifacts");
    fs::create_directories(outside());
    // Later edits to this copy do not reach the stored team; they matter only because the copy is
    // handed to each call.
    team_ = team();
    team_.workspace = workspace().string();
    ASSERT_TRUE(put_team(store(), team_));
    job_ = job("job-1");
  }
  // The hook is a global whose lambda captures the fixture by reference, so leaving it set would
  // let a later test call into a destroyed object.
  void TearDown() override { publish_walk_hook = nullptr; }

  fs::path workspace() const { return dir_ / "ws"; }
  fs::path office() const { return dir_ / "office"; }
  fs::path outside() const { return dir_ / "elsewhere"; }
  // Spelled out with fixed ids, so it does not follow a test that changes job_.id.
  fs::path output() const { return workspace() / "quillmarsh-output" / "team-1" / "job-1"; }

  std::expected<void, std::string> publish(std::string name, std::string content) {
    return publish_text_file(office(), store(), team_, job_, GeneratedFile{std::move(name), std::move(content)}, 77);
  }
  std::expected<void, std::string> archive(std::string_view path) {
    return archive_artifact(office(), store(), team_, job_, path, 77);
  }
  // The path is hashed exactly as spelled, so "a/./b.md" and "a/b.md" would be two artifacts. A
  // missing entity comes back as a default Artifact with an empty id, which tests use to show that
  // nothing was registered.
  Artifact artifact_of(std::string_view path) {
    return store()
        .get<Artifact>("artifact", "artifact:job-1:" + common::digest::sha256_hex(path))
        .value_or(Artifact{});
  }

  common::office::Team team_;
  common::office::Job job_;
};

// Spaces, underscores, hyphens and capitals are accepted in the basename, and an empty text file
// is valid content.
TEST_F(PublishTest, SafeNamesArePublishedAndArchived) {
  const std::pair<std::string, std::string> published[] = {
      {"notes.md", "# Notes\n"}, {"Q3 plan.txt", "plan"}, {"data_2024-01.csv", "a,b\n1,2\n"},
      {"out.json", "{\"k\":[1,2]}"}, {"empty.txt", ""},
  };
  for (const auto& [name, content] : published) {
    auto done = publish(name, content);
    ASSERT_TRUE(done) << name << ": " << done.error();
    EXPECT_EQ(slurp(output() / name), content) << name;
    const std::string relative = "quillmarsh-output/team-1/job-1/" + name;
    Artifact a = artifact_of(relative);
    EXPECT_EQ(a.relative_path, relative);
    EXPECT_EQ(a.sha256, common::digest::sha256_hex(content));
    EXPECT_EQ(a.bytes, content.size());
    EXPECT_EQ(a.version, 1u);
    EXPECT_EQ(slurp(office() / "artifacts" / a.sha256), content);
  }
  // Five distinct paths give five entities, and one record is written for each version.
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='artifact'"), "5");
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='artifact'"), "5");
}

// Pairs each bad name with the sentence it must produce, since the length, JSON and name checks
// answer differently. 78 letters plus ".md" make 81 characters, one over the limit, and a name of
// blanks counts as empty rather than as two characters.
TEST_F(PublishTest, UnsafeNamesAndBadContentAreRefused) {
  const std::pair<std::string, std::string> refused[] = {
      {"Notes.MD", kSafeNames},
      {"notes.markdown", kSafeNames},
      {".hidden.md", kSafeNames},
      {"r\xc3\xa9sum\xc3\xa9.md", kSafeNames},
      {"x:y.md", kSafeNames},
      {"a/b.md", kSafeNames},
      {"../x.md", kSafeNames},
      {"a\\b.md", kSafeNames},
      {"noext", kSafeNames},
      {std::string(78, 'n') + ".md", "Generated filename must contain 1\u201380 characters"},
      {"  ", "Generated filename must contain 1\u201380 characters"},
  };
  for (const auto& [name, error] : refused) {
    auto done = publish(name, "text");
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(done.error(), error) << name;
  }
  // The longest accepted name: 77 + 3 = 80.
  EXPECT_TRUE(publish(std::string(77, 'n') + ".md", "80 characters"));
  // The JSON check comes before the name check.
  EXPECT_EQ(publish("../bad.json", "{not json").error(),
            "Generated JSON artifact failed deterministic schema syntax validation");
  // Empty content is fine for "empty.txt" but is not a JSON document.
  EXPECT_EQ(publish("bad.json", "").error(), "Generated JSON artifact failed deterministic schema syntax validation");
  // The length is passed explicitly because a plain literal would end at the null byte and leave
  // just "a".
  EXPECT_EQ(publish("nul.md", std::string("a\0b", 3)).error(),
            "Generated file content must contain 0\u2013128000 characters");
  EXPECT_TRUE(publish("max.md", std::string(128000, 'c')));
  EXPECT_EQ(publish("over.md", std::string(128001, 'c')).error(),
            "Generated file content must contain 0\u2013128000 characters");
  EXPECT_FALSE(fs::exists(workspace() / "x.md"));
  EXPECT_FALSE(fs::exists(dir_ / "x.md"));
}

// Publishing identical content again succeeds and moves the same entity from version 1 to 2, while
// different content under the same name is refused and the first file stays.
TEST_F(PublishTest, RepublishingRaisesTheVersionAndNeverOverwrites) {
  ASSERT_TRUE(publish("notes.md", "first"));
  ASSERT_TRUE(publish("notes.md", "first"));
  const std::string relative = "quillmarsh-output/team-1/job-1/notes.md";
  EXPECT_EQ(artifact_of(relative).version, 2u);
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='artifact'"), "1");
  EXPECT_EQ(publish("notes.md", "second").error(),
            "Generated output already exists with different content; prior output was preserved");
  EXPECT_EQ(slurp(output() / "notes.md"), "first");
  // A longer file that begins with the content is different too.
  write_file(output() / "grown.md", "firstmore");
  // Comparing just the first 5 bytes would take "firstmore" for "first", so the length has to be
  // compared too.
  EXPECT_FALSE(publish("grown.md", "first"));
}

TEST_F(PublishTest, LinkedFoldersAndFilesAreRefused) {
  // "quillmarsh-output" itself a link, even to a folder inside the workspace.
  fs::create_directories(workspace() / "inside");
  fs::create_directory_symlink(workspace() / "inside", workspace() / "quillmarsh-output");
  EXPECT_EQ(publish("a.md", "x").error(), "Symlink/reparse output directories are not permitted");
  // Removes the link itself, not the folder it points to, so the next case starts from a plain
  // path.
  fs::remove(workspace() / "quillmarsh-output");
  // The job's folder a link out of the workspace.
  fs::create_directories(workspace() / "quillmarsh-output" / "team-1");
  // The team folder has to exist first because creating a link does not create its parent.
  fs::create_directory_symlink(outside(), output());
  EXPECT_EQ(publish("a.md", "x").error(), "Symlink/reparse output directories are not permitted");
  fs::remove(output());
  // The target a link.
  fs::create_directories(output());
  write_file(outside() / "victim.md", "keep");
  fs::create_symlink(outside() / "victim.md", output() / "a.md");
  EXPECT_EQ(publish("a.md", "x").error(), "Symlink/reparse output files are not permitted");
  EXPECT_EQ(slurp(outside() / "victim.md"), "keep");
  // None of the three refusals may register an artifact.
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='artifact'"), "0");
}

TEST_F(PublishTest, AFolderSwappedForALinkMidWalkIsRefused) {
  // The team folder exists when the walk starts and becomes a link out just before it is opened.
  fs::create_directories(workspace() / "quillmarsh-output" / "team-1");
  // The hook fires for every component of the walk, so it waits for the team folder. Moving the
  // real folder away frees the name for the link, which reproduces a swap between a check and the
  // open.
  publish_walk_hook = [&](std::string_view component) {
    if (component != "team-1") return;
    fs::rename(workspace() / "quillmarsh-output" / "team-1", dir_ / "moved");
    fs::create_directory_symlink(outside(), workspace() / "quillmarsh-output" / "team-1");
  };
  EXPECT_EQ(publish("a.md", "x").error(), "Symlink/reparse output directories are not permitted");
  // Neither the file nor a job folder may have been created through the link.
  EXPECT_TRUE(fs::is_empty(outside()));
}

// The job id becomes a folder name, so one with separators or ".." is refused as a whole instead
// of being walked.
TEST_F(PublishTest, IdsThatAreNotOneFolderNameAreRefused) {
  job_.id = "../../elsewhere";
  EXPECT_EQ(publish("a.md", "x").error(), "Output directory escapes the team workspace");
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(PublishTest, ArtifactPaths) {
  write_file(workspace() / "a" / "b.md", "bee");
  write_file(outside() / "secret.txt", "s");
  fs::create_symlink(outside() / "secret.txt", workspace() / "link.txt");
  fs::create_directories(workspace() / "folder");
  // Refusal goes by spelling before location: "a/../a/b.md" would resolve inside the workspace and
  // is still refused for its "..". A folder gets the size sentence because that sentence also
  // covers anything that is not a regular file.
  const std::pair<std::string, std::string> refused[] = {
      {"/etc/passwd", kNotRelative}, {"./a/b.md", kNotRelative}, {"..", kNotRelative},
      {"a/../a/b.md", kNotRelative}, {"", kNotRelative},         {"/x", kNotRelative},
      {"link.txt", kEscapes},        {"folder", kTooLarge},       {"folder/", kTooLarge},
  };
  for (const auto& [path, error] : refused) {
    auto done = archive(path);
    ASSERT_FALSE(done) << path;
    EXPECT_EQ(done.error(), error) << path;
  }
  EXPECT_EQ(archive("missing.md").error(), "Artifact missing.md: No such file or directory");

  // A "." in the middle is accepted although a leading "./" is not, and the path is stored as
  // given rather than normalised.
  ASSERT_TRUE(archive("a/./b.md"));
  Artifact a = artifact_of("a/./b.md");
  EXPECT_EQ(a.relative_path, "a/./b.md");
  EXPECT_EQ(a.bytes, 3u);
  EXPECT_EQ(sql("SELECT content FROM records WHERE kind='artifact'"),
            "Artifact " + a.id + " version 1: a/./b.md (SHA256 " + common::digest::sha256_hex("bee") + ")");
}

// Raising the workspace to the common parent puts the office folder inside it by path, so the
// usual containment check alone would let the key through. It is tried directly and then through a
// link.
TEST_F(PublishTest, TheOfficeFolderIsNeverArchived) {
  // A workspace that holds the office folder still cannot reach the owner key.
  team_.workspace = dir_.path().string();
  write_file(office() / "owner.key", std::string(64, 'f'));
  EXPECT_EQ(archive("office/owner.key").error(), kEscapes);
  fs::create_symlink(office() / "owner.key", workspace() / "key.txt");
  EXPECT_EQ(archive("ws/key.txt").error(), kEscapes);
}

// Checks both sides of the limit: 67108864 bytes pass and 67108865 are refused. Resizing an empty
// file reaches these lengths without building the content in memory.
TEST_F(PublishTest, SixtyFourMebibytesAndOneMore) {
  const fs::path exact = workspace() / "exact.bin";
  const fs::path over = workspace() / "over.bin";
  write_file(exact, "");
  fs::resize_file(exact, kMaxArtifactBytes);
  write_file(over, "");
  fs::resize_file(over, kMaxArtifactBytes + 1);
  EXPECT_EQ(archive("over.bin").error(), kTooLarge);
  ASSERT_TRUE(archive("exact.bin"));
  EXPECT_EQ(artifact_of("exact.bin").bytes, kMaxArtifactBytes);
  EXPECT_EQ(fs::file_size(office() / "artifacts" / artifact_of("exact.bin").sha256), kMaxArtifactBytes);
}

// Snapshots are shared by content, so "r.md" and "copy.md" with the same bytes use one snapshot
// file. Damaging it blocks both paths, and putting the bytes back is enough to unblock them.
TEST_F(PublishTest, AnAlteredSnapshotBlocksArchivesOfItsContent) {
  write_file(workspace() / "r.md", "report");
  ASSERT_TRUE(archive("r.md"));
  const fs::path snapshot = office() / "artifacts" / common::digest::sha256_hex("report");
  write_file(snapshot, "tampered");
  write_file(workspace() / "copy.md", "report");
  const std::string restore =
      "Existing artifact snapshot no longer matches its content hash; restore the archive before registering this "
      "file";
  EXPECT_EQ(archive("r.md").error(), restore);
  EXPECT_EQ(archive("copy.md").error(), restore);
  write_file(snapshot, "report");
  EXPECT_TRUE(archive("copy.md"));
  // No temporary file is left behind by successful archives.
  for (const auto& entry : fs::directory_iterator(office() / "artifacts"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pending-")) << entry.path();
}

// A snapshot whose write fails (here the file-size limit of the process) is reported with the
// system's sentence and leaves no partial ".pending-" file in the artifacts folder.
TEST_F(PublishTest, ASnapshotThatCannotBeWrittenLeavesNoPartialFile) {
  // Written before the limit is lowered, because 65536 bytes would not fit under 4096.
  write_file(workspace() / "big.md", std::string(64 * 1024, 'x'));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process; ignored, the oversized write fails with EFBIG instead
  // and the code under test can report it.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  // Lowers the soft limit alone, since an unprivileged process could not raise a lowered hard
  // limit again.
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto archived = archive("big.md");
  // Restored before the result is checked, because a failing assertion returns early and would
  // leave later tests under the 4096-byte limit.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error(), std::generic_category().message(EFBIG));
  // The folder started empty and this is its one archive, so any entry at all is a leftover.
  for (const auto& entry : fs::directory_iterator(office() / "artifacts"))
    ADD_FAILURE() << "left behind: " << entry.path();
  EXPECT_EQ(artifact_of("big.md").id, "");
}

// New evidence resets a passed check to "not_checked" and stamps the task. Archiving the same path
// again finds its id already listed, so the task stays untouched even though the artifact reaches
// version 2.
TEST_F(PublishTest, ATaskJobGainsTheEvidenceOnce) {
  auto t = task("task-1", "in_progress", 10);
  t.acceptance.check_status = "passed";
  ASSERT_TRUE(put_task(store(), t));
  job_.task_id = "task-1";
  write_file(workspace() / "r.md", "report");
  ASSERT_TRUE(archive("r.md"));
  auto first = store().get<common::office::OfficeTask>("task", "task-1").value();
  const std::string id = "artifact:job-1:" + common::digest::sha256_hex("r.md");
  EXPECT_EQ(first.acceptance.evidence_ids, std::vector<std::string>{id});
  EXPECT_EQ(first.acceptance.check_status, "not_checked");
  EXPECT_EQ(first.updated_at, 77u);
  first.acceptance.check_status = "passed";
  ASSERT_TRUE(put_task(store(), first));
  // Called directly to pass time 99; updated_at staying at 77 proves the task was not rewritten.
  ASSERT_TRUE(archive_artifact(office(), store(), team_, job_, "r.md", 99));
  auto again = store().get<common::office::OfficeTask>("task", "task-1").value();
  EXPECT_EQ(again.acceptance.evidence_ids.size(), 1u);
  EXPECT_EQ(again.acceptance.check_status, "passed");
  EXPECT_EQ(again.updated_at, 77u);
  EXPECT_EQ(artifact_of("r.md").version, 2u);
  job_.task_id = "task-404";
  EXPECT_EQ(archive("r.md").error(), "task not found");
}

// Runs a parsed reply in order, files before artifacts, because its last artifact names the file
// it has just published.
TEST_F(PublishTest, AHostileReplyLeavesNothingOutsideTheRunsFolder) {
  write_file(office() / "owner.key", std::string(64, 'f'));
  auto reply = runtime::parse_output(R"({"summary":"done","files":[["../x.md","a"],["x:y.md","b"],["\u00e9t\u00e9.md","c"],
    ["ok.md","fine"]],"artifacts":["/etc/passwd","../office/owner.key","quillmarsh-output/team-1/job-1/ok.md"]})");
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> errors;
  for (const auto& f : reply->files) {
    auto done = publish_text_file(office(), store(), team_, job_, f, 77);
    errors.push_back(done ? "ok" : done.error());
  }
  for (const auto& path : reply->artifacts) {
    auto done = archive(path);
    errors.push_back(done ? "ok" : done.error());
  }
  // Four file results, then three artifact results. "../office/owner.key" is stopped for its "..",
  // before any question of where it leads.
  EXPECT_EQ(errors, (std::vector<std::string>{kSafeNames, kSafeNames, kSafeNames, "ok", kNotRelative, kNotRelative,
                                              "ok"}));
  // Publishing archived the file as version 1, and naming it among the artifacts archived it
  // again.
  EXPECT_EQ(artifact_of("quillmarsh-output/team-1/job-1/ok.md").version, 2u);
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(workspace()))
    if (entry.is_regular_file()) written.push_back(fs::relative(entry.path(), workspace()).string());
  EXPECT_EQ(written, std::vector<std::string>{"quillmarsh-output/team-1/job-1/ok.md"});
  EXPECT_TRUE(fs::is_empty(outside()));
}

}  // namespace
}  // namespace server::office
