/*
 * Hashes bytes with OpenSSL's one-shot SHA256 and spells the raw digest as hex, and tells by
 * length and characters whether a text has that form.
 */
#include "common/digest.h"

#include "common/office_transport.h"

#include <openssl/sha.h>

#include <array>

namespace common::digest {

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> raw{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), raw.data());
  return office_transport::hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper-case digits fail, so a digest has one accepted spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace common::digest
