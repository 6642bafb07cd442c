#pragma once

// Test-only file system that can hold a sync: once armed, the next fsync waits until the test
// opens the gate, so that a workspace rewrite stays in flight while the test does other things.
// Every call goes on to a `FakeFileSystem`, whose failure rules apply as usual.

#include <condition_variable>
#include <mutex>

#include "tests/support/fake_file_system.h"

namespace qm_testing {

class GatedFileSystem final : public common::file_io::FileSystem {
 public:
  FakeFileSystem fake;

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

  int open(const char* path, int flags, mode_t mode) override { return fake.open(path, flags, mode); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return fake.read(fd, buffer, size); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return fake.write(fd, data, size); }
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
  int fchmod(int fd, mode_t mode) override { return fake.fchmod(fd, mode); }
  int fstat(int fd, struct stat* info) override { return fake.fstat(fd, info); }
  int stat(const char* path, struct stat* info) override { return fake.stat(path, info); }
  int close(int fd) override { return fake.close(fd); }
  int mkdir(const char* path, mode_t mode) override { return fake.mkdir(path, mode); }
  int rename(const char* from, const char* to) override { return fake.rename(from, to); }
  int link(const char* from, const char* to) override { return fake.link(from, to); }
  int unlink(const char* path) override { return fake.unlink(path); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
};

}  // namespace qm_testing
