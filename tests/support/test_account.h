#pragma once

// Test-only: runs tests again as the unprivileged test account that scripts/test creates (a
// normal user with a home, which the provider supervisor and the provider image need: both
// refuse root). The test program and the support programs it starts are copied into a
// temporary folder the account may enter, since the build folder may sit below one it cannot.

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/shell_run.h"

namespace qm_testing {

inline constexpr const char* test_account = "quillmarsh-test";
/// Set in the copy that runs as the account; it names the folder holding the copied programs.
inline constexpr const char* account_support_env = "QM_ACCOUNT_SUPPORT_DIR";

/// The account's user and group ids, nothing when the account does not exist.
inline std::optional<std::pair<uid_t, gid_t>> test_account_ids() {
  const passwd* entry = ::getpwnam(test_account);
  if (entry == nullptr) return std::nullopt;
  return std::pair(entry->pw_uid, entry->pw_gid);
}

/// Where a support program is: beside the copied test program inside the account's run,
/// otherwise in the build folder.
inline std::string support_program(const std::string& name) {
  if (const char* dir = std::getenv(account_support_env)) return std::string(dir) + "/" + name;
  return std::string(QM_BUILD_DIR) + "/support/" + name;
}

/// The client program: the copy beside the test program inside the account's run, otherwise
/// the one in the build folder.
inline std::string client_program() {
  if (const char* dir = std::getenv(account_support_env)) return std::string(dir) + "/client";
  return std::string(QM_BUILD_DIR) + "/client";
}

/// Runs the running test program's tests matching `filter` as the test account, with the
/// support programs `programs` (names under build/support) and the client beside it. Gives the
/// exit status and the output.
inline std::pair<int, std::string> run_as_test_account(const std::string& filter,
                                                       const std::vector<std::string>& programs) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "qm-account-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {-1, "mkdtemp failed"};
  ::chmod(dir.c_str(), 0755);
  std::error_code failed;
  fs::copy_file(fs::read_symlink("/proc/self/exe"), fs::path(dir) / "tests", failed);
  for (const auto& name : programs) {
    if (!failed) fs::copy_file(std::string(QM_BUILD_DIR) + "/support/" + name, fs::path(dir) / name, failed);
  }
  if (!failed) fs::copy_file(std::string(QM_BUILD_DIR) + "/client", fs::path(dir) / "client", failed);
  if (failed) {
    fs::remove_all(dir);
    return {-1, "copy failed: " + failed.message()};
  }
  const std::string command = std::string("cd / && ") + account_support_env + "='" + dir +
                              "' setpriv --reuid=" + test_account + " --regid=" + test_account +
                              " --clear-groups " + dir + "/tests --gtest_filter='" + filter + "' 2>&1";
  const qm_testing::ShellRun run = qm_testing::run_shell(command);
  fs::remove_all(dir);
  return {run.status, run.output};
}

/// The folder of provider images of the account running this process.
inline std::filesystem::path images_folder() {
  const passwd* entry = ::getpwuid(::geteuid());
  return std::filesystem::path(entry ? entry->pw_dir : "/nonexistent") /
         "Library/Application Support/Quillmarsh/NativeProviderCapacity/MacNoForkV1/images";
}

}  // namespace qm_testing
