#include "common/profile.h"

namespace common::profile {

std::string_view capability_name(Capability capability) {
  switch (capability) {
    case Capability::Discuss: return "discuss";
    case Capability::Inspect: return "inspect";
    case Capability::Implement: return "implement";
    case Capability::External: return "external";
  }
  return "discuss";
}

std::optional<Capability> capability_from_name(std::string_view name) {
  for (Capability capability : kAllCapabilities) {
    if (capability_name(capability) == name) return capability;
  }
  return std::nullopt;
}

json::Value capability_to_json(Capability capability) { return json::Value(capability_name(capability)); }

std::expected<Capability, std::string> capability_from_json(const json::Value& value) {
  std::string_view text;
  if (value.is_string()) {
    text = value.as_string();
  } else if (value.is_object() && value.size() == 1 &&
             (value.as_object()[0].second.is_null() ||
              (value.as_object()[0].second.is_object() && value.as_object()[0].second.size() == 0))) {
    text = value.as_object()[0].first;
  } else {
    return std::unexpected("invalid type: " + json::describe(value) + ", expected variant identifier");
  }
  if (auto capability = capability_from_name(text)) return *capability;
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `discuss`, `inspect`, `implement`, `external`");
}

}  // namespace common::profile
