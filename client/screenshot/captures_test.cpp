/*
 * Exercises the capture store on a real file system, inside a temporary directory tree that the
 * fixture creates and removes around each test. Saves go through `save_at` with a fixed time,
 * which makes name collisions within one second repeatable. The fixture points TARNWELL_DATA_DIR
 * into the same tree, so the fallback folder can be inspected, blocked or filled just like the
 * workspace one. Checks look at both sides of a save: the returned record or error text, and what
 * is then on disk or in the queue.
 */
#include "client/screenshot/captures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "client/config.h"
#include "common/digest.h"

namespace client::captures {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder that cannot be opened gives an empty set: the `error_code` overload yields an end
// iterator instead of throwing.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// Replaces existing contents. The parent folder must already exist, since a file stream does not
// create one.
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Pruning goes by modification time, and files written in quick succession could tie. Backdating
// them gives the tests a definite order.
void set_age(const fs::path& path, std::chrono::seconds age) {
  const auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(path, when);
}

class CapturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the six X characters in place, so the template has to be a mutable
    // string. Neither the workspace nor the data directory is created here: a save has to make
    // them.
    std::string tmpl = (fs::temp_directory_path() / "qm-captures-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    workspace_ = root_ / "workspace";
    data_ = root_ / "data";
    // Copied into a string before `setenv` runs, because changing the environment may invalidate
    // the pointer from `getenv`.
    if (const char* old = std::getenv("TARNWELL_DATA_DIR")) old_data_ = old;
    ::setenv("TARNWELL_DATA_DIR", data_.c_str(), 1);
  }
  // A variable that was unset before is unset again rather than set to empty, so later tests in
  // this process see the environment they started with.
  void TearDown() override {
    if (old_data_) {
      ::setenv("TARNWELL_DATA_DIR", old_data_->c_str(), 1);
    } else {
      ::unsetenv("TARNWELL_DATA_DIR");
    }
    fs::remove_all(root_);
  }

  fs::path root_, workspace_, data_;
  std::optional<std::string> old_data_;
  // 12:00 UTC on 4 March 2026. File names use local time, so the stamp depends on the machine's
  // time zone; tests match its pattern or take the base from a saved name instead of spelling it
  // out.
  const std::chrono::system_clock::time_point noon_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 12h;
};

TEST_F(CapturesTest, SavesUpToThreeMebibytesAndRefusesOneByteMore) {
  Captures store;
  // Exactly 3 * 1024 * 1024 = 3,145,728 bytes, the inclusive limit.
  const std::string largest(size_limit, 'p');
  auto saved = store.save_at(workspace_.string(), largest, noon_);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(fs::path(saved->path).parent_path(), workspace_ / "captures");
  EXPECT_EQ(fs::path(saved->path).filename().string(), saved->name);
  EXPECT_TRUE(std::regex_match(saved->name, std::regex(R"(screenshot-\d{8}-\d{6}\.png)"))) << saved->name;
  EXPECT_EQ(saved->mime, "image/png");
  EXPECT_EQ(saved->bytes, size_limit);
  EXPECT_EQ(saved->sha256, common::digest::sha256_hex(largest));
  EXPECT_EQ(fs::file_size(saved->path), size_limit);

  const fs::path other = root_ / "other";
  auto refused = store.save_at(other.string(), std::string(size_limit + 1, 'p'), noon_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The screenshot is larger than 3 MB, so it was not saved.");
  // The size is checked before any folder is made, so the refused save leaves no trace. The
  // missing data directory also shows that the first save never touched the fallback.
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(CapturesTest, NamesWithinOneSecondAreNumberedFromTwo) {
  Captures store;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // Offsets of 0, 100 and 200 ms stay within one second, so all three saves compete for the same
    // stamp.
    auto saved = store.save_at(workspace_.string(), "png", noon_ + std::chrono::milliseconds(100 * i));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    names.push_back(saved->name);
  }
  // Drops the four characters of ".png" so that a number can be put before the extension.
  const std::string base = names[0].substr(0, names[0].size() - 4);
  EXPECT_EQ(names[1], base + "-2.png");
  EXPECT_EQ(names[2], base + "-3.png");

  // A link already holding the next name is never written through: the name counts as taken.
  const fs::path target = root_ / "target.png";
  write(target, "keep");
  fs::create_symlink(target, workspace_ / "captures" / (base + "-4.png"));
  auto saved = store.save_at(workspace_.string(), "png", noon_);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->name, base + "-5.png");
  // The linked file still holds its old text, so skipping to "-5" did not write through the link.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(CapturesTest, NinetyNineNamesPerSecondThenTheNextFolder) {
  Captures store;
  auto first = store.save_at(workspace_.string(), "png", noon_);
  ASSERT_TRUE(first.has_value());
  const std::string base = first->name.substr(0, first->name.size() - 4);
  // Every name of that second taken (by folders, which the prune leaves alone).
  for (const fs::path& folder : {workspace_ / "captures", data_ / "captures"}) {
    fs::create_directories(folder);
    // The first save left a regular file under this name in the workspace folder, which would
    // block the directory made next. In the data folder there is nothing to remove and the call
    // does nothing.
    fs::remove(folder / first->name);
    fs::create_directory(folder / (base + ".png"));
    // The plain name plus "-2" to "-99" makes 1 + 98 = 99 taken names in each folder.
    for (int n = 2; n <= 99; ++n) fs::create_directory(folder / (base + "-" + std::to_string(n) + ".png"));
  }
  auto refused = store.save_at(workspace_.string(), "png", noon_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The screenshot could not be saved: too many screenshots in one second");

  // Frees just the highest number in the second folder. The next save must exhaust the workspace
  // names, move on, and still try 99 itself.
  fs::remove(data_ / "captures" / (base + "-99.png"));
  auto last = store.save_at(workspace_.string(), "png", noon_);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->path, (data_ / "captures" / (base + "-99.png")).string());
}

TEST_F(CapturesTest, FallsBackToTheDataDirectoryAndReportsTheLastFolder) {
  Captures store;
  fs::create_directories(root_);
  // A regular file at the workspace path makes creating "captures" below it fail, even for a user
  // whom permissions would not stop.
  write(workspace_, "a file where the workspace should be");
  auto saved = store.save_at(workspace_.string(), "png", noon_);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(fs::path(saved->path).parent_path(), data_ / "captures");

  // Without a workspace the data directory is the only folder.
  auto plain = store.save_at(std::nullopt, "png", noon_);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(fs::path(plain->path).parent_path(), data_ / "captures");

  // With both locations blocked by regular files, no folder is left to try and the save must
  // report the system's error text.
  fs::remove_all(data_);
  write(data_, "a file where the data directory should be");
  auto refused = store.save_at(workspace_.string(), "png", noon_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The screenshot could not be saved: Not a directory");
}

TEST_F(CapturesTest, ALinkedCapturesFolderIsNotWrittenThrough) {
  Captures store;
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(workspace_);
  fs::create_directory_symlink(elsewhere, workspace_ / "captures");
  auto saved = store.save_at(workspace_.string(), "png", noon_);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(fs::path(saved->path).parent_path(), data_ / "captures");
  // The link target stays empty: the save moved to the data directory without leaving even a
  // partial file behind the link.
  EXPECT_TRUE(names_in(elsewhere).empty());
}

TEST_F(CapturesTest, FoldersAndFilesAreOwnerOnly) {
  // With a mask of 0 the modes requested by the store reach the disk unchanged; a strict mask
  // could hide a request that is too wide. The mask belongs to the whole process, so it is
  // restored before the assertions, which may leave the test early.
  const mode_t old_mask = ::umask(0);
  Captures store;
  auto saved = store.save_at(workspace_.string(), "png", noon_);
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(fs::status(workspace_ / "captures").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(workspace_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(saved->path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CapturesTest, QueuesFourPerKeyAndOnlyWhileWorking) {
  Captures store;
  const Captures copy = store;  // copies share one ledger
  EXPECT_EQ(copy, store);
  EXPECT_NE(Captures(), store);

  // No key is set yet, so this file is written but must not show up under "task-1" later.
  ASSERT_TRUE(store.save_at(workspace_.string(), "before", noon_).has_value());
  copy.working_on("task-1");
  std::vector<Capture> saved;
  // Five saves against a queue limit of four: "shot 0" falls out when "shot 4" arrives.
  for (int i = 0; i < 5; ++i) {
    auto capture = store.save_at(workspace_.string(), "shot " + std::to_string(i), noon_);
    ASSERT_TRUE(capture.has_value());
    saved.push_back(*capture);
  }
  store.working_on(std::nullopt);
  ASSERT_TRUE(store.save_at(workspace_.string(), "after", noon_).has_value());

  const std::vector<Capture> taken = copy.take("task-1");
  // Starts at the second save and compares whole records, which checks order and contents
  // together.
  EXPECT_EQ(taken, std::vector<Capture>(saved.begin() + 1, saved.end()));
  EXPECT_TRUE(fs::exists(saved.front().path));  // dropped from the queue, kept on disk
  EXPECT_TRUE(store.take("task-1").empty());
  EXPECT_TRUE(store.take("unknown").empty());
}

TEST_F(CapturesTest, PruneKeepsFiftyExceptQueuedOnes) {
  Captures store;
  const fs::path folder = workspace_ / "captures";
  store.working_on("task-1");
  auto queued = store.save_at(workspace_.string(), "queued", noon_);
  ASSERT_TRUE(queued.has_value());
  // The record stays queued under "task-1" although no key is current, so protection from pruning
  // has to come from the queues and not from the current key.
  store.working_on(std::nullopt);
  set_age(queued->path, 10'000s);  // the oldest of all

  for (int i = 0; i < 50; ++i) {
    const fs::path file = folder / ("screenshot-old-" + std::to_string(i) + ".png");
    write(file, "old");
    // Ages run from 5,000 s for number 0 down to 4,951 s for number 49, so lower numbers are
    // older.
    set_age(file, std::chrono::seconds(5'000 - i));
  }
  // Neither counted nor deleted: other names, a link, a folder.
  const fs::path outside = root_ / "outside.png";
  write(outside, "x");
  fs::create_symlink(outside, folder / "screenshot-link.png");
  write(folder / "notes.png", "x");
  write(folder / "screenshot-old.txt", "x");
  fs::create_directory(folder / "screenshot-dir.png");
  // Older than every real screenshot, so these two would be the first to go if pruning counted
  // them.
  for (const char* name : {"notes.png", "screenshot-old.txt"}) set_age(folder / name, 20'000s);

  // 52 screenshots now: the two oldest go, unless one is queued.
  auto newest = store.save_at(workspace_.string(), "new", noon_);
  ASSERT_TRUE(newest.has_value());
  std::set<std::string> names = names_in(folder);
  EXPECT_TRUE(names.contains(queued->name));
  EXPECT_FALSE(names.contains("screenshot-old-0.png"));
  EXPECT_TRUE(names.contains("screenshot-old-1.png"));
  EXPECT_TRUE(names.contains(newest->name));
  for (const char* kept : {"screenshot-link.png", "notes.png", "screenshot-old.txt", "screenshot-dir.png"}) {
    EXPECT_TRUE(names.contains(kept)) << kept;
  }
  // 1 queued + 50 old + 1 new = 52, two over the threshold. The two oldest are the queued file and
  // number 0; the queued one is skipped without a substitute, leaving 51, plus the four other
  // entries.
  EXPECT_EQ(names.size(), 51u + 4u);
  EXPECT_TRUE(fs::exists(outside));

  // Once taken, the record no longer protects its file: the next save prunes down to 50.
  EXPECT_EQ(store.take("task-1").size(), 1u);
  // 51 + 1 = 52 again, and the two oldest are now the formerly queued file and number 1. Both go,
  // leaving 50.
  ASSERT_TRUE(store.save_at(workspace_.string(), "newer", noon_).has_value());
  names = names_in(folder);
  EXPECT_FALSE(names.contains(queued->name));
  EXPECT_FALSE(names.contains("screenshot-old-1.png"));
  EXPECT_EQ(names.size(), 50u + 4u);
}

TEST_F(CapturesTest, ConfigurationCopiesShareOneStore) {
  const Config config = Config::defaults();
  const Config copy = config;
  EXPECT_EQ(copy.captures, config.captures);
  // Each call to `defaults` makes its own store; sharing comes from copying a configuration.
  EXPECT_NE(Config::defaults().captures, config.captures);
  config.captures.working_on("task-9");
  ASSERT_TRUE(copy.captures.save_at(workspace_.string(), "png", noon_).has_value());
  EXPECT_EQ(config.captures.take("task-9").size(), 1u);
}

}  // namespace
}  // namespace client::captures
