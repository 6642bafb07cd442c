/*
 * Turns a path into a resolved path with an open descriptor, so later work can use the file itself
 * instead of looking it up again, and finds the executable for a provider name.
 */
#include "client/backend/pinned_provider.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/executable_discovery.h"

namespace client::backend {

std::expected<PinnedProvider, std::string> PinnedProvider::open(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  // Opens the resolved path, so a link changed after that point cannot make path and file
  // disagree.
  common::UniqueFd file(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected("Could not pin the provider executable: " + std::system_category().message(errno));
  return PinnedProvider{canonical.string(), std::move(file)};
}

std::expected<std::string, std::string> office_executable(std::string_view provider) {
  auto found = common::executable_discovery::mac_provider(provider);
  if (!found) return std::unexpected(found.error());
  return found->string();
}

}  // namespace client::backend
