#pragma once

// The saved sign-in of the outside `claude` program: read from the login Keychain on the agent's
// behalf, checked, and handed to the child as its access token only. The stored sign-in is never
// changed, refreshed or written.
//
// The Keychain is reached through `CredentialStore`, which answers a generic-password lookup with
// the Security framework's status numbers. This platform has no Keychain: its store answers
// "item not found" to every lookup, so `claude` runs here with ANTHROPIC_API_KEY or
// CLAUDE_CODE_OAUTH_TOKEN set, or not at all.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/secrets.h"

namespace client::backend::macos_auth {

using common::secrets::SecretText;

/// The Keychain item: a generic password of this service, for the user's account name.
inline constexpr std::string_view kService = "Claude Code-credentials";

/// Security framework status numbers the adapter tells apart.
namespace status {
inline constexpr int kSuccess = 0;
inline constexpr int kItemNotFound = -25300;
inline constexpr int kInteractionNotAllowed = -25308;
inline constexpr int kAuthFailed = -25293;
inline constexpr int kUserCanceled = -128;
}  // namespace status

inline constexpr std::size_t kMaxRecordBytes = 16384;
inline constexpr std::size_t kMaxTokenBytes = 8192;
inline constexpr std::uint64_t kExpiryMarginMs = 30000;

/// One generic-password lookup (class generic password, the service, the account, the item's data
/// returned, at most one match).
struct Lookup {
  enum class Stage {
    Ran,             // the lookup ran: `status` and `data` hold its answer
    CouldNotPrepare, // the service or account text could not be made
    NoQuery,         // the query could not be made
  };
  Stage stage = Stage::Ran;
  int status = status::kItemNotFound;
  /// The item's data on success; absent when nothing came back or it was not data.
  std::optional<SecretText> data;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  /// Blocking.
  virtual Lookup find_generic_password(std::string_view service, std::string_view account) = 0;
};

/// This platform's store.
CredentialStore& system_store();

/// `credential` needs no token: the child signs in with what the environment already gives it.
struct NoTokenNeeded {};
using Credential = std::variant<NoTokenNeeded, SecretText>;

/// What `credential` reads besides the store, replaceable by tests.
struct Surroundings {
  /// The client's environment: a variable's value, or nothing when it is not set.
  std::function<std::optional<std::string>(std::string_view)> variable;
  /// The Mac user name (its refusal passes through).
  std::function<std::expected<std::string, std::string>()> user_name;
  /// Milliseconds since the Unix epoch; nothing for a clock before the epoch.
  std::function<std::optional<std::uint64_t>()> now_ms;

  /// The process environment, the verified user and the wall clock.
  static Surroundings system();
};

/// Whether a "claude" turn needs a token and, if so, the token, or a refusal sentence. Blocking:
/// callers run it on the pool for blocking work. Nothing is cached.
std::expected<Credential, std::string> credential();
std::expected<Credential, std::string> credential(CredentialStore& store, const Surroundings& around);

/// The access token of a stored record, accepted only when it is well formed, printable and valid
/// for longer than the margin; otherwise a refusal sentence.
std::expected<SecretText, std::string> token(std::string_view record, std::uint64_t now_ms);

}  // namespace client::backend::macos_auth
