/*
 * Makes one uniquely named folder per run beneath a shared base and ties its lifetime to a movable
 * owner object. The base is opened and checked first, the child is made through that open
 * descriptor, and both destruction and move assignment end in the same cleanup. An empty stored
 * path means nothing is owned, so cleanup then does nothing.
 */
#include "client/backend/draft_workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/storage_security.h"

namespace client::backend {
namespace {

std::atomic<std::uint64_t> run_counter{0};

}  // namespace

std::filesystem::path DraftWorkdir::base() {
  std::error_code ignored;
  return std::filesystem::temp_directory_path(ignored) / "quillmarsh-role-runs";
}

std::expected<DraftWorkdir, std::string> DraftWorkdir::create() {
  namespace security = common::storage_security;
  const auto folder = base();
  auto base_fd = security::private_::directory(folder, true);
  if (!base_fd) return std::unexpected(base_fd.error().message);

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(std::string("system time before the Unix epoch"));
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const auto count = run_counter.fetch_add(1);
  const std::string name = fmt::format("draft-{}-{}-{}", ::getpid(), nanoseconds, count);

  // A name already in use makes this fail, so a run never takes over an existing folder.
  if (::mkdirat(base_fd->get(), name.c_str(), 0700) != 0) {
    return std::unexpected(std::system_category().message(errno));
  }
  return DraftWorkdir(folder / name);
}

DraftWorkdir& DraftWorkdir::operator=(DraftWorkdir&& other) noexcept {
  if (this != &other) {
    // The folder held so far goes first, since its path is about to be overwritten.
    remove_if_empty();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void DraftWorkdir::remove_if_empty() {
  if (path_.empty()) return;
  // rmdir refuses a folder that still holds anything, which is exactly the rule.
  ::rmdir(path_.c_str());
  path_.clear();
}

}  // namespace client::backend
