#include "client/backend/pinned_provider.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace client::backend {

std::expected<PinnedProvider, std::string> PinnedProvider::open(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  common::UniqueFd file(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected("Could not pin the provider executable: " + std::system_category().message(errno));
  return PinnedProvider{canonical.string(), std::move(file)};
}

}  // namespace client::backend
