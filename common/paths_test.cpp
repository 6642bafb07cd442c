/*
 * Checks which folder data_dir picks for given environment variables and folders on disk. Each
 * table case gets a fresh home folder, has "{home}" replaced by its path, and does the lookup
 * inside a ScopedEnvironment, so settings of the machine running the test do not leak in. The
 * second test changes the home folder between two lookups and expects the answer to follow. The
 * environment belongs to the whole process, so no other thread may use it meanwhile.
 */
#include "common/paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Must name each variable that data_dir reads: one left out would be neither cleared before a case
// nor restored after it.
const char* const variables[] = {"TARNWELL_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME",
                                 "TMPDIR"};

// Sets exactly the given variables among those the data directory reads, and puts the
// environment back afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : variables) {
      // Unset is saved as nullopt and empty as "", so the destructor can bring back either state.
      // The value is copied before unsetenv, after which the pointer from getenv may no longer
      // hold.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      else saved_[name] = std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// "{home}" in a case's text stands for that case's fresh home folder.
std::string with_home(std::string text, const fs::path& home) {
  // The 6 is the length of "{home}". The search starts over after each replacement, so it ends
  // only if the home path does not itself contain that marker.
  for (auto at = text.find("{home}"); at != std::string::npos; at = text.find("{home}")) {
    text.replace(at, 6, home.string());
  }
  return text;
}

constexpr const char* kCurrent = "{home}/.local/share/Tarnwell";
constexpr const char* kEarlier = "{home}/Library/Application Support/Tarnwell";

TEST(DataDir, PicksTheFirstVariableSetAndKeepsAnEarlierHomeFolder) {
  struct Case {
    const char* what;
    // A variable missing here is unset during the case, while one given as "" is set but empty.
    std::map<std::string, std::string> env;
    // Made inside the home folder before the lookup: folders, then plain files.
    std::vector<std::string> folders;
    // The parent of each file has to be listed in folders, because opening an ofstream creates no
    // directories.
    std::vector<std::string> files;
    std::string expected;
  } cases[] = {
      {"override", {{"TARNWELL_DATA_DIR", "/x"}, {"HOME", "{home}"}}, {}, {}, "/x"},
      {"relative override", {{"TARNWELL_DATA_DIR", "data"}}, {}, {}, "data"},
      {"empty override", {{"TARNWELL_DATA_DIR", ""}, {"HOME", "{home}"}}, {}, {}, kCurrent},
      {"LOCALAPPDATA first", {{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "{home}"}}, {}, {},
       "/l/Tarnwell"},
      {"XDG set", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "{home}"}}, {}, {}, "/xdg/Tarnwell"},
      {"XDG with a slash", {{"XDG_DATA_HOME", "/xdg/"}}, {}, {}, "/xdg/Tarnwell"},
      {"XDG set beats the earlier folder",
       {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "{home}"}}, {"Library/Application Support/Tarnwell"}, {},
       "/xdg/Tarnwell"},
      {"XDG empty", {{"XDG_DATA_HOME", ""}, {"HOME", "{home}"}}, {}, {}, kCurrent},
      {"XDG relative", {{"XDG_DATA_HOME", "share"}, {"HOME", "{home}"}}, {}, {}, kCurrent},
      {"neither folder", {{"HOME", "{home}"}}, {}, {}, kCurrent},
      {"earlier folder only", {{"HOME", "{home}"}}, {"Library/Application Support/Tarnwell"}, {}, kEarlier},
      {"current folder only", {{"HOME", "{home}"}}, {".local/share/Tarnwell"}, {}, kCurrent},
      {"both folders",
       {{"HOME", "{home}"}}, {".local/share/Tarnwell", "Library/Application Support/Tarnwell"}, {}, kCurrent},
      {"earlier name is a file", {{"HOME", "{home}"}}, {"Library/Application Support"},
       {"Library/Application Support/Tarnwell"}, kCurrent},
      {"current name is a file", {{"HOME", "{home}"}}, {".local/share", "Library/Application Support/Tarnwell"},
       {".local/share/Tarnwell"}, kCurrent},
      {"empty home", {{"HOME", ""}}, {}, {}, "/tmp/tarnwell/Tarnwell"},
      {"temporary directory", {{"TMPDIR", "/var/tmp"}}, {}, {}, "/var/tmp/tarnwell/Tarnwell"},
      {"nothing set", {}, {}, {}, "/tmp/tarnwell/Tarnwell"},
  };
  for (const auto& c : cases) {
    qm_testing::TempFolder home("qm-paths");
    for (const auto& folder : c.folders) fs::create_directories(home / folder);
    for (const auto& file : c.files) std::ofstream(home / file) << "not a folder";
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : c.env) env[name] = with_home(value, home.path());
    // Declared after home, so the environment is restored before that folder object is destroyed.
    ScopedEnvironment scoped(env);
    // Comparing strings also checks the separators: "/xdg/" must give "/xdg/Tarnwell", without a
    // doubled slash.
    EXPECT_EQ(common::paths::data_dir().string(), with_home(c.expected, home.path())) << c.what;
  }
}

TEST(DataDir, AnEarlierFolderIsKeptOnlyWhileTheCurrentNameIsFree) {
  qm_testing::TempFolder home("qm-paths");
  fs::create_directories(home / "Library/Application Support/Tarnwell");
  // A dangling link at the current name still names something: the current name is used.
  fs::create_directories(home / ".local/share");
  fs::create_symlink(home / "nowhere", home / ".local/share/Tarnwell");
  ScopedEnvironment scoped({{"HOME", home.path().string()}});
  EXPECT_EQ(common::paths::data_dir(), home / ".local/share/Tarnwell");
  // This removes the link itself. The name is now free, so the next lookup must turn to the
  // earlier folder, which also shows that no answer is cached.
  fs::remove(home / ".local/share/Tarnwell");
  EXPECT_EQ(common::paths::data_dir(), home / "Library/Application Support/Tarnwell");
}

}  // namespace
