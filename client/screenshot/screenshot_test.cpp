/*
 * Checks the parts of the screenshot code that need no browser: the failure text, the host slug,
 * the command line and the PATH search. The first three are plain calls compared with exact
 * results. The PATH tests build a small tree of files and links in a temporary folder and point
 * the process's PATH at it, so they change state shared by the whole process, which the fixture
 * puts back afterwards.
 */
#include "client/screenshot/screenshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

namespace client::screenshot {
namespace {

namespace fs = std::filesystem;
using common::process::ExitStatus;

// Builds a raw wait status, which carries the exit code in its second byte: code 3 becomes 0x300.
// A bare signal number, as in the SIGKILL case, means killed by that signal.
ExitStatus exited(int code) { return ExitStatus(code << 8); }

TEST(BrowserFailure, PicksTheTellingLine) {
  // 7 characters plus 700 make 707, so the cut at 600 leaves "ERROR: " and 593 times "x".
  const std::string long_line = "ERROR: " + std::string(700, 'x');
  struct Case {
    const char* what;
    std::string standard_error;
    ExitStatus status;
    std::string expected;
  };
  // In the control-character case only the escape byte goes and "[31m" stays as ordinary text; the
  // tab is removed without a space in its place, hence "ERROR:bad".
  const std::vector<Case> cases = {
      {"write failure wins over later errors",
       "[1:2] Failed to write file /x/screenshot.png\r\n[3:4] ERROR: later\nlast line\n", exited(1),
       "L (exit: exit status: 1). [1:2] Failed to write file /x/screenshot.png"},
      {"last ERROR line", "ERROR: first\nnoise\nERROR: second\r\n\n", exited(3),
       "L (exit: exit status: 3). ERROR: second"},
      {"last non-blank line", "one\ntwo  \n \t\n", exited(0), "L (exit: exit status: 0). two"},
      {"nothing written", "", exited(2), "L (exit: exit status: 2)."},
      {"only blank lines", "\n  \n\r\n", exited(2), "L (exit: exit status: 2)."},
      {"control characters removed before trimming", "\x1b[31m  ERROR:\tbad\x07  \n", exited(1),
       "L (exit: exit status: 1). [31m  ERROR:bad"},
      {"cut to 600 characters", long_line, exited(1), "L (exit: exit status: 1). " + long_line.substr(0, 600)},
      {"invalid UTF-8 replaced", "ERROR: \xff!", exited(1), "L (exit: exit status: 1). ERROR: \xef\xbf\xbd!"},
      {"killed", "ERROR: gone", ExitStatus(SIGKILL), "L (exit: signal: 9 (SIGKILL)). ERROR: gone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser_failure("L", c.status, c.standard_error), c.expected) << c.what;
  }
}

TEST(Screenshot, SlugKeepsLettersAndDigits) {
  EXPECT_EQ(slug("127.0.0.1"), "127-0-0-1");
  EXPECT_EQ(slug("[::1]"), "---1-");
  EXPECT_EQ(slug("xn--bcher-kva.Example"), "xn--bcher-kva-Example");
  const std::string long_host = std::string(65, 'a') + ".example.com";
  // The 70-character limit leaves room for 5 characters after the 65 letters: ".exam", whose dot
  // becomes a dash.
  EXPECT_EQ(slug(long_host), std::string(65, 'a') + "-exam");
}

TEST(Screenshot, BrowserCommandLine) {
  // The space and the "--x" in the address show that it stays one single argument, unsplit and
  // unchanged.
  const auto command = browser_command("/usr/bin/chromium", "/tmp/cap", "http://h/ --x");
  EXPECT_EQ(command.program(), "/usr/bin/chromium");
  EXPECT_EQ(command.arguments(),
            (std::vector<std::string>{"--headless", "--screenshot=/tmp/cap/screenshot.png", "--window-size=1280,900",
                                      "--timeout=15000", "--no-first-run", "--user-data-dir=/tmp/cap/profile",
                                      "http://h/ --x"}));
  EXPECT_EQ(command.directory(), "/tmp/cap");
  EXPECT_EQ(command.stdin_mode(), common::process::Stdio::null);
  EXPECT_EQ(command.stdout_mode(), common::process::Stdio::pipe);
  EXPECT_EQ(command.stderr_mode(), common::process::Stdio::pipe);
  EXPECT_TRUE(command.leads_new_group());
}

class BrowsersOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not const, because mkdtemp replaces the six X characters inside this very string; it then
    // holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "qm-browsers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("PATH")) old_path_ = old;
  }
  void TearDown() override {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    fs::remove_all(root_);
  }
  // Creates the parent folders too, so a test can name a nested path in one call.
  fs::path file(const std::string& relative) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }

  fs::path root_;
  std::optional<std::string> old_path_;
};

TEST_F(BrowsersOnPath, NamesInOrderFirstFolderWins) {
  file("a/microsoft-edge");
  file("b/chromium");
  file("a/chromium");
  fs::create_directories(root_ / "a/google-chrome");  // a folder is not a browser
  file("b/google-chrome");
  fs::create_directories(root_ / "c");
  fs::create_symlink(root_ / "b/chromium", root_ / "c/chromium-browser");  // links are followed
  fs::create_symlink(root_ / "missing", root_ / "a/chromium-browser");     // a dangling one is not
  const std::string a = (root_ / "a").string(), b = (root_ / "b").string(), c = (root_ / "c").string();
  ::setenv("PATH", (a + ":" + b + ":" + c + ":" + a).c_str(), 1);
  // google-chrome is a folder in a, so b supplies it; chromium is in both and a comes first. The
  // dangling link in a is passed over for the one in c, which is listed under its own path, not
  // its target's. Having a twice in PATH adds nothing.
  EXPECT_EQ(browsers(), (std::vector<fs::path>{root_ / "b/google-chrome", root_ / "a/chromium",
                                               root_ / "c/chromium-browser", root_ / "a/microsoft-edge"}));

  ::setenv("PATH", (root_ / "nothing").c_str(), 1);
  // A PATH entry that does not exist is no error, just a place where nothing is found.
  EXPECT_TRUE(browsers().empty());
  ::unsetenv("PATH");
  // Covers the null that getenv returns for an unset variable.
  EXPECT_TRUE(browsers().empty());
}

}  // namespace
}  // namespace client::screenshot
