#include "client/backend/macos_auth.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>

#include "common/json.h"
#include "common/macos_provider_principal.h"

namespace client::backend::macos_auth {

namespace json = common::json;

namespace {

constexpr const char* kUnreadable = "Claude CLI's saved sign-in could not be read. Run claude auth login again.";
constexpr const char* kExpired =
    "Claude CLI's sign-in has expired or cannot be verified. Run claude auth login in Terminal, then try "
    "again. Quillmarsh does not change or refresh the CLI's stored login.";

// Linux has no Keychain: the saved sign-in is never there.
class NoKeychain final : public CredentialStore {
 public:
  Lookup find_generic_password(std::string_view, std::string_view) override { return {}; }
};

bool keys_unique(const json::Value& object) {
  std::set<std::string_view> seen;
  for (const auto& [key, member] : object.as_object()) {
    if (!seen.insert(key).second) return false;
  }
  return true;
}

// No C0 control character and nothing from U+007F to U+009F (in UTF-8: 0x7F, and 0xC2 followed by
// 0x80 to 0x9F). The text is valid UTF-8, as the JSON reader checked.
bool printable(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Reads the stored record's token and expiry. Anything off the record's shape is unreadable; a
// valid record without a sign-in gives an empty optional.
struct Stored {
  bool signed_in = false;
  std::string access_token;
  std::optional<std::uint64_t> expires_at;
};

std::expected<Stored, std::string> read_stored(json::Value& root) {
  if (!root.is_object() || !keys_unique(root)) return std::unexpected(kUnreadable);
  Stored stored;
  json::Value* oauth = root.find("claudeAiOauth");
  if (oauth == nullptr || oauth->is_null()) return stored;
  if (!oauth->is_object() || !keys_unique(*oauth)) return std::unexpected(kUnreadable);
  json::Value* access = oauth->find("accessToken");
  if (access == nullptr || !access->is_string()) return std::unexpected(kUnreadable);
  if (const json::Value* expires = oauth->find("expiresAt"); expires != nullptr && !expires->is_null()) {
    if (expires->kind() != json::Kind::UInt && !(expires->kind() == json::Kind::Int && expires->as_int() >= 0)) {
      return std::unexpected(kUnreadable);
    }
    stored.expires_at = expires->as_uint();
  }
  stored.signed_in = true;
  stored.access_token = std::move(access->as_string());
  return stored;
}

}  // namespace

CredentialStore& system_store() {
  static NoKeychain store;
  return store;
}

Surroundings Surroundings::system() {
  Surroundings around;
  around.variable = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  around.user_name = [] { return common::macos_provider_principal::user_name(); };
  around.now_ms = []() -> std::optional<std::uint64_t> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  };
  return around;
}

std::expected<Credential, std::string> credential() { return credential(system_store(), Surroundings::system()); }

std::expected<Credential, std::string> credential(CredentialStore& store, const Surroundings& around) {
  const auto set = [&](std::string_view name) {
    const auto value = around.variable(name);
    return value && !value->empty();
  };
  if (set("ANTHROPIC_API_KEY") || set("CLAUDE_CODE_OAUTH_TOKEN")) return NoTokenNeeded{};
  if (set("CLAUDE_CONFIG_DIR")) {
    return std::unexpected(
        "This Mac adapter uses the default Claude CLI login. Custom CLAUDE_CONFIG_DIR sign-ins need a separately "
        "qualified credential mapping.");
  }
  auto account = around.user_name();
  if (!account) return std::unexpected(account.error());

  Lookup found = store.find_generic_password(kService, *account);
  switch (found.stage) {
    case Lookup::Stage::CouldNotPrepare: return std::unexpected("Could not prepare the Claude CLI credential lookup.");
    case Lookup::Stage::NoQuery: return std::unexpected("Claude CLI's Keychain query is unavailable.");
    case Lookup::Stage::Ran: break;
  }
  switch (found.status) {
    case status::kSuccess: break;
    case status::kItemNotFound:
      return std::unexpected(
          "Claude CLI has no default saved OAuth sign-in. Run claude auth login in Terminal, then try again.");
    case status::kInteractionNotAllowed:
    case status::kAuthFailed:
    case status::kUserCanceled:
      return std::unexpected(
          "Claude CLI Keychain access was denied or locked. Unlock the login Keychain and allow Quillmarsh to read "
          "the Claude Code-credentials item, then retry.");
    default: return std::unexpected("Claude CLI's Keychain is unavailable. No model request was started.");
  }
  if (!found.data) return std::unexpected("Claude CLI returned an unsupported credential record.");
  const std::size_t size = found.data->text().size();
  if (size < 1 || size > kMaxRecordBytes) return std::unexpected("Claude CLI returned an unsupported credential size.");

  const auto now = around.now_ms();
  if (!now) return std::unexpected("The Mac clock is unavailable.");
  auto accepted = token(found.data->text(), *now);
  if (!accepted) return std::unexpected(accepted.error());
  return Credential(std::move(*accepted));
}

std::expected<SecretText, std::string> token(std::string_view record, std::uint64_t now_ms) {
  if (record.size() > kMaxRecordBytes) return std::unexpected("Claude CLI's credential record exceeds the supported limit.");
  auto parsed = json::parse(record, {.keep_source = false});
  if (!parsed) return std::unexpected(kUnreadable);
  auto stored = read_stored(*parsed);
  common::secrets::wipe(*parsed);
  if (!stored) return std::unexpected(stored.error());
  SecretText text(std::move(stored->access_token));
  common::secrets::wipe(stored->access_token);
  if (!stored->signed_in) return std::unexpected("Sign in to Claude CLI with claude auth login, then check providers again.");
  const std::uint64_t limit = now_ms > std::numeric_limits<std::uint64_t>::max() - kExpiryMarginMs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now_ms + kExpiryMarginMs;
  const bool accepted = !text.text().empty() && text.text().size() <= kMaxTokenBytes && printable(text.text()) &&
                        stored->expires_at && *stored->expires_at > limit;
  if (!accepted) return std::unexpected(kExpired);  // `text` is wiped as it goes
  return text;
}

}  // namespace client::backend::macos_auth
