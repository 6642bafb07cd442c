#pragma once

// What the office server and the owner's clients share on the wire: the hexadecimal text form of
// bytes and the identity proof a server gives over a client's nonce, keyed with the owner key.

#include <expected>
#include <string>
#include <string_view>

namespace common::office_transport {

/// Every byte of `bytes`, in order, as two lowercase hexadecimal digits, high nibble first.
std::string hex(std::string_view bytes);

/// The label that opens every identity proof message; a client checking a proof uses the same.
inline constexpr std::string_view kIdentityLabel = "quillmarsh-office-identity-proof-v1:";
static_assert(kIdentityLabel.size() == 36);

/// HMAC-SHA-256, keyed with the owner key's text, of the label, "\n", the nonce as given, "\n"
/// and the host id, in 64 lowercase hexadecimal digits. The nonce must be 64 hexadecimal digits
/// (either case) and the host id at most 128 bytes, else "Invalid identity challenge".
std::expected<std::string, std::string> proof(std::string_view key, std::string_view nonce,
                                              std::string_view host_id);

}  // namespace common::office_transport
