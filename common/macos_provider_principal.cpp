/*
 * Resolves the current user through the user database and derives the home folder, the account
 * name and a folder beneath the home. home() is the gate: it refuses root and mismatched user ids
 * before any lookup, and user_name() and base() call it first and pass its error on unchanged.
 * Nothing is cached, so user_name() queries the database twice.
 */
#include "common/macos_provider_principal.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "common/unicode.h"

namespace common::macos_provider_principal {

namespace {

constexpr std::size_t kLookupBufferSize = 32768;

struct Account {
  std::string name;
  std::string home;
  // Separates a null directory field from an empty one; home() refuses both, the empty one because
  // an empty path is not absolute.
  bool has_home = false;
};

// The effective user's entry, or nothing when the database has none, fails, or answers for
// another user id.
std::optional<Account> lookup(uid_t uid) {
  std::vector<char> buffer(kLookupBufferSize);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with a null result means no matching entry, so both are tested. The entry's
  // strings point into buffer and must be copied before it goes away.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_uid != uid) return std::nullopt;
  Account account;
  if (found->pw_name) account.name = found->pw_name;
  if (found->pw_dir) {
    account.home = found->pw_dir;
    account.has_home = true;
  }
  return account;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home() {
  uid_t effective = ::geteuid();
  if (effective == 0 || effective != ::getuid()) {
    return std::unexpected(std::string("Run Quillmarsh as a normal signed-in Mac user."));
  }
  auto account = lookup(effective);
  if (!account || !account->has_home) return std::unexpected(std::string("The Mac user identity could not be verified."));
  std::filesystem::path folder(account->home);
  if (!folder.is_absolute()) return std::unexpected(std::string("The Mac user home is unavailable."));
  return folder;
}

std::expected<std::string, std::string> user_name() {
  if (auto folder = home(); !folder) return std::unexpected(folder.error());
  auto account = lookup(::geteuid());
  if (!account) return std::unexpected(std::string("The Mac account name could not be verified."));
  if (!unicode::valid_utf8(account->name)) return std::unexpected(std::string("The Mac account name is unavailable."));
  return account->name;
}

std::expected<std::filesystem::path, std::string> base() {
  auto folder = home();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kCapacityFolder;
}

}  // namespace common::macos_provider_principal
