#pragma once

// Test-only file system that can hold a sync: once armed, the next fsync waits until the test
// opens the gate, so that a workspace rewrite stays in flight while the test does other things.
// Every call goes on to a `FakeFileSystem`, whose failure rules apply as usual.

#include <condition_variable>
#include <mutex>

#include "tests/support/fake_file_system.h"

namespace qm_testing {

class GatedFileSystem final : public ForwardingFileSystem {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    held_ = false;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

  int fsync(int fd) override {
    {
      std::unique_lock lock(mutex_);
      if (armed_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !armed_; });
      }
    }
    return fake.fsync(fd);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
};

}  // namespace qm_testing
