#include "common/secrets.h"

#include <openssl/crypto.h>

#include <vector>

#include "common/json.h"

namespace common::secrets {

namespace json = common::json;

void wipe(std::string& text) {
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe(json::Value& value) {
  // Iterative, since a tree may nest deeply.
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* current = pending.back();
    pending.pop_back();
    switch (current->kind()) {
      // A text moved out by a reader keeps bytes past its new end in its inline buffer; the
      // whole capacity is wiped.
      case json::Kind::String: secrets::wipe(current->as_string()); break;
      case json::Kind::Array:
        for (auto& element : current->as_array()) pending.push_back(&element);
        break;
      case json::Kind::Object:
        for (auto& [key, member] : current->as_object()) {
          secrets::wipe(key);
          pending.push_back(&member);
        }
        break;
      default: break;
    }
  }
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    secrets::wipe(other.text_);
  }
  return *this;
}

}  // namespace common::secrets
