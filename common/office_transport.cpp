/*
 * Turns bytes into hexadecimal text and computes the keyed identity proof: the inputs are checked,
 * joined into one message, run through OpenSSL's HMAC, and the digest goes through the same hex
 * conversion.
 */
#include "common/office_transport.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace common::office_transport {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A plain char may be negative, and its shifted value would then index before the table. As
    // unsigned, 0xAB gives digits 10 and 11, "ab".
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::expected<std::string, std::string> proof(std::string_view key, std::string_view nonce,
                                              std::string_view host_id) {
  bool nonce_ok = nonce.size() == 64;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) nonce_ok = false;
  }
  // A nonce of 64 hexadecimal digits cannot contain the newline separator, and the host id comes
  // last, so the joined message can be split in one way only.
  if (!nonce_ok || host_id.size() > 128) return std::unexpected(std::string("Invalid identity challenge"));
  std::string message(kIdentityLabel);
  message += '\n';
  message += nonce;
  message += '\n';
  message += host_id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
    return std::unexpected(std::string("Invalid identity challenge"));
  }
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace common::office_transport
