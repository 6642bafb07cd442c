// Running shell commands from tests: an outside program's answer, or this test program again as
// another user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qm_testing {

/// What a command printed on its standard output (add 2>&1 for its errors too) and its wait status.
struct ShellRun {
  int status = -1;
  std::string output;

  bool exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline ShellRun run_shell(const std::string& command) {
  ShellRun run;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    run.status = ::pclose(pipe);
  }
  return run;
}

/// Runs this test program's tests matching `filter` again as uid and gid 65534, with
/// `marker_env`=1 so that they can tell. The build folder may sit below folders that user cannot
/// enter (a clone under /root), so a copy of the program runs from a fresh temporary folder the
/// user owns, which is also its TMPDIR; the folder is removed afterwards.
inline ShellRun rerun_as_nobody(const std::string& filter, const std::string& marker_env) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "qm-as-nobody-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {-1, "mkdtemp failed"};
  if (::chown(dir.c_str(), 65534, 65534) != 0) {
    fs::remove_all(dir);
    return {-1, "chown failed"};
  }
  const fs::path program = fs::path(dir) / "tests";
  std::error_code copied;
  fs::copy_file(fs::read_symlink("/proc/self/exe"), program, copied);
  if (copied) {
    fs::remove_all(dir);
    return {-1, "copy failed: " + copied.message()};
  }
  const ShellRun run = run_shell("cd / && TMPDIR='" + dir + "' " + marker_env +
                                 "=1 setpriv --reuid=65534 --regid=65534 --clear-groups " + program.string() +
                                 " --gtest_filter='" + filter + "' 2>&1");
  fs::remove_all(dir);
  return run;
}

/// The run of a gtest program ended well: exit 0, something passed, nothing failed.
inline void expect_all_passed(const ShellRun& run) {
  EXPECT_TRUE(run.exited_zero()) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("[  FAILED  ]"), std::string::npos) << run.output;
}

}  // namespace qm_testing
