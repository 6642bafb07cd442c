#pragma once

// Test-only helpers for tests that start processes and process groups: waiting for a process to
// vanish and for a whole group to empty.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qm_testing {

/// Waits for `pid` (and its status, EINTR retried); -1 when it is not our child.
inline int wait_for(int pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

/// True once no process `pid` exists, polled until `limit` has passed.
inline bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

/// Collects the dead members of `group` that were handed to us as orphans (the test process is a
/// subreaper), until kill(-group, 0) says the group is empty or `limit` has passed.
inline bool group_emptied(int group, std::chrono::milliseconds limit) {
  namespace fs = std::filesystem;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::kill(-group, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      char state;
      int parent, member_group;
      fields >> state >> parent >> member_group;
      int status;
      if (member_group == group && parent == ::getpid()) ::waitpid(std::stoi(name), &status, WNOHANG);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return errno == ESRCH;
}

}  // namespace qm_testing
