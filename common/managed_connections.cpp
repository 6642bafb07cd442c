/*
 * Builds identifiers from a checked prefix and 16 random bytes in hex, validating the prefix
 * before drawing any randomness and returning an error if either step fails.
 */
#include "common/managed_connections.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/office_transport.h"

namespace common::managed_connections {

namespace {

bool valid_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 20) return false;
  for (char c : prefix) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool secure_random(char* out, std::size_t size) {
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at the first unfilled byte: after 10 of 16 bytes it asks for the remaining 6.
  while (filled < size) {
    ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> new_id(std::string_view prefix) {
  if (!valid_prefix(prefix)) return std::unexpected(std::string("Invalid identity prefix"));
  char bytes[16];
  if (!secure_random(bytes, sizeof bytes)) return std::unexpected(std::string("Secure random generator unavailable"));
  std::string id(prefix);
  id += '-';
  id += office_transport::hex(std::string_view(bytes, sizeof bytes));
  return id;
}

}  // namespace common::managed_connections
