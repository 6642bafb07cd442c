/*
 * Keeps one process-wide program path behind a mutex: a stored choice wins, otherwise the link
 * /proc/self/exe is resolved at each call.
 */
#include "common/relay_program.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "common/unicode.h"

namespace common::relay_program {

namespace {

std::mutex chosen_lock;
std::optional<std::string> chosen;  // guarded by chosen_lock

}  // namespace

std::string path() {
  {
    std::lock_guard hold(chosen_lock);
    if (chosen) return *chosen;
  }
  // With the error_code form an unreadable link gives an empty string, not an exception.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return unicode::to_valid_utf8(self.string());
}

void use(std::string program) {
  std::lock_guard hold(chosen_lock);
  chosen = unicode::to_valid_utf8(program);
}

}  // namespace common::relay_program
