/*
 * Maps capability modes to their names and back. capability_name holds the spelling, the reverse
 * lookup tries it on the entries of kAllCapabilities, and the JSON functions build on these two.
 */
#include "common/capability.h"

#include "common/json_record.h"

namespace common::profile {

std::string_view capability_name(Capability capability) {
  switch (capability) {
    case Capability::Discuss: return "discuss";
    case Capability::Inspect: return "inspect";
    case Capability::Implement: return "implement";
    case Capability::External: return "external";
  }
  // Reached only by a value outside the enumerators, which then reads as the talk-only mode.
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
  const auto text = json::unit_variant_name(value);
  if (!text) return std::unexpected(json::says::invalid_type(json::describe(value), "variant identifier"));
  if (auto capability = capability_from_name(*text)) return *capability;
  // Spelled out again for the error text: a new mode must be added here, in capability_name and in
  // kAllCapabilities.
  constexpr std::string_view kNames[] = {"discuss", "inspect", "implement", "external"};
  return std::unexpected(json::says::unknown_variant(*text, kNames));
}

}  // namespace common::profile
