#pragma once

// Test-only file system for the file layer: passes every call to the real system, records what
// was called on which file, and fails exactly the calls a test names, including a write that
// stops half-way because the disk is full, and a process killed between two calls.

#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.h"

namespace qm_testing {

class FakeFileSystem final : public common::file_io::FileSystem {
 public:
  enum class Call { open, read, write, fsync, fchmod, fstat, stat, close, mkdir, rename, link, unlink };

  /// The `skip`+1-th call of `call` on a path whose file name contains `name` (every path when
  /// empty) fails with `code`; descriptor calls match the path they were opened with.
  void fail(Call call, int code, std::string name = {}, int skip = 0) {
    rules_.push_back(Rule{call, code, std::move(name), skip});
  }

  /// Writes to files whose name contains `name` take `bytes` more bytes in total; the write that
  /// reaches the budget is short, and every later one fails with `code` (a full disk).
  void stop_writing_after(std::size_t bytes, std::string name = {}, int code = ENOSPC) {
    write_budget_ = bytes;
    write_budget_name_ = std::move(name);
    write_budget_code_ = code;
  }

  /// The process dies after `steps` more logged calls: every later call (reads and closes too)
  /// fails with EIO and changes nothing, so the files stay exactly as that step left them.
  void crash_after(std::size_t steps) { crash_at_ = log_.size() + steps; }
  bool crashed() const { return crash_at_ && log_.size() >= *crash_at_; }

  /// Every hard link fails with EPERM, as on a file system without them.
  void no_hard_links() { no_links_ = true; }

  /// Every call so far as "<call> <file name>", in order (reads, stats and closes left out).
  const std::vector<std::string>& log() const { return log_; }

  int open(const char* path, int flags, mode_t mode) override {
    if (refused(Call::open, path)) return -1;
    const int fd = real().open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (refused(Call::read, of(fd))) return -1;
    return real().read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    const std::string path = of(fd);
    if (refused(Call::write, path)) return -1;
    if (write_budget_ && matches(write_budget_name_, path)) {
      if (*write_budget_ == 0) {
        errno = write_budget_code_;
        return -1;
      }
      if (size > *write_budget_) size = *write_budget_;
      *write_budget_ -= size;
    }
    return real().write(fd, data, size);
  }
  int fsync(int fd) override { return refused(Call::fsync, of(fd)) ? -1 : real().fsync(fd); }
  int fchmod(int fd, mode_t mode) override { return refused(Call::fchmod, of(fd)) ? -1 : real().fchmod(fd, mode); }
  int fstat(int fd, struct stat* info) override { return refused(Call::fstat, of(fd)) ? -1 : real().fstat(fd, info); }
  int stat(const char* path, struct stat* info) override {
    return refused(Call::stat, path) ? -1 : real().stat(path, info);
  }
  int close(int fd) override {
    const std::string path = of(fd);
    paths_.erase(fd);
    const int closed = real().close(fd);  // the descriptor is gone even when the close "fails"
    return refused(Call::close, path) ? -1 : closed;
  }
  int mkdir(const char* path, mode_t mode) override {
    return refused(Call::mkdir, path) ? -1 : real().mkdir(path, mode);
  }
  int rename(const char* from, const char* to) override {
    return refused(Call::rename, from) ? -1 : real().rename(from, to);
  }
  int link(const char* from, const char* to) override {
    if (refused(Call::link, to)) return -1;
    if (no_links_) {
      errno = EPERM;
      return -1;
    }
    return real().link(from, to);
  }
  int unlink(const char* path) override { return refused(Call::unlink, path) ? -1 : real().unlink(path); }

 private:
  struct Rule {
    Call call;
    int code;
    std::string name;
    int skip;
  };

  static common::file_io::FileSystem& real() { return common::file_io::system_files(); }

  static std::string file_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  static bool matches(const std::string& name, const std::string& path) {
    return name.empty() || file_name(path).find(name) != std::string::npos;
  }
  static const char* call_name(Call call) {
    constexpr const char* names[] = {"open",  "read",  "write", "fsync",  "fchmod", "fstat",
                                     "stat",  "close", "mkdir", "rename", "link",   "unlink"};
    return names[static_cast<int>(call)];
  }

  std::string of(int fd) const {
    const auto found = paths_.find(fd);
    return found == paths_.end() ? std::string() : found->second;
  }

  // Logs the call and says whether a rule fails it (errno is then set).
  bool refused(Call call, const std::string& path) {
    if (crashed()) {
      errno = EIO;
      return true;
    }
    if (call != Call::read && call != Call::stat && call != Call::fstat && call != Call::close) {
      log_.push_back(std::string(call_name(call)) + " " + file_name(path));
    }
    for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
      if (rule->call != call || !matches(rule->name, path)) continue;
      if (rule->skip-- > 0) continue;
      errno = rule->code;
      rules_.erase(rule);
      return true;
    }
    return false;
  }

  std::vector<Rule> rules_;
  std::map<int, std::string> paths_;
  std::optional<std::size_t> write_budget_;
  std::string write_budget_name_;
  int write_budget_code_ = ENOSPC;
  std::vector<std::string> log_;
  std::optional<std::size_t> crash_at_;
  bool no_links_ = false;
};

// A file system that passes every call on to its `FakeFileSystem`: the base of test file systems
// that watch or hold one kind of call and leave the rest as they are.
class ForwardingFileSystem : public common::file_io::FileSystem {
 public:
  FakeFileSystem fake;

  int open(const char* path, int flags, mode_t mode) override { return fake.open(path, flags, mode); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return fake.read(fd, buffer, size); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return fake.write(fd, data, size); }
  int fsync(int fd) override { return fake.fsync(fd); }
  int fchmod(int fd, mode_t mode) override { return fake.fchmod(fd, mode); }
  int fstat(int fd, struct stat* info) override { return fake.fstat(fd, info); }
  int stat(const char* path, struct stat* info) override { return fake.stat(path, info); }
  int close(int fd) override { return fake.close(fd); }
  int mkdir(const char* path, mode_t mode) override { return fake.mkdir(path, mode); }
  int rename(const char* from, const char* to) override { return fake.rename(from, to); }
  int link(const char* from, const char* to) override { return fake.link(from, to); }
  int unlink(const char* path) override { return fake.unlink(path); }
};

}  // namespace qm_testing
