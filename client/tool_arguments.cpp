#include "client/tool_arguments.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/unicode.h"

namespace client::tool_arguments {

namespace json = common::json;

namespace {

constexpr auto int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// An integer in the signed 64-bit range, as the reader gives it (Int, or UInt up to INT64_MAX).
std::optional<std::int64_t> signed_integer(const json::Value& v) {
  if (v.kind() == json::Kind::Int) return v.as_int();
  if (v.kind() == json::Kind::UInt && v.as_uint() <= int64_max) return static_cast<std::int64_t>(v.as_uint());
  return std::nullopt;
}

// A length or count bound applies only when it is a non-negative integer (10.0 is ignored).
std::optional<std::uint64_t> count_bound(const json::Value& schema, std::string_view key) {
  const json::Value* bound = schema.find(key);
  if (bound == nullptr) return std::nullopt;
  if (bound->kind() == json::Kind::UInt) return bound->as_uint();
  if (bound->kind() == json::Kind::Int && bound->as_int() >= 0) return static_cast<std::uint64_t>(bound->as_int());
  return std::nullopt;
}

// A minimum or maximum applies only when it is an integer in the signed 64-bit range.
std::optional<std::int64_t> integer_bound(const json::Value& schema, std::string_view key) {
  const json::Value* bound = schema.find(key);
  return bound == nullptr ? std::nullopt : signed_integer(*bound);
}

// The last member named `key`: an object read from text may repeat a key, and as a map only the
// last one stands.
const json::Value* last_member(const json::Object& object, std::string_view key) {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// JSON equality for "enum": integers against integers by value, floats against floats, never an
// integer against a float; objects as maps, whatever the order of their members.
bool same_value(const json::Value& a, const json::Value& b) {
  if (a.is_integer() || b.is_integer()) return a.is_integer() && b.is_integer() && a == b;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      std::vector<std::string_view> keys_x, keys_y;
      for (const auto& [key, _] : x) keys_x.push_back(key);
      for (const auto& [key, _] : y) keys_y.push_back(key);
      for (auto* keys : {&keys_x, &keys_y}) {
        std::sort(keys->begin(), keys->end());
        keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
      }
      if (keys_x != keys_y) return false;
      for (std::string_view key : keys_x) {
        if (!same_value(*last_member(x, key), *last_member(y, key))) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool valid_by_type(const json::Value& property, const json::Value& value) {
  const json::Value* type = property.find("type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& name = type->as_string();
  if (name == "string") {
    if (!value.is_string()) return false;
    const std::size_t length = common::unicode::scalar_count(value.as_string());
    if (auto most = count_bound(property, "maxLength"); most && length > *most) return false;
    if (auto least = count_bound(property, "minLength"); least && length < *least) return false;
    return true;
  }
  if (name == "integer") {
    const auto number = signed_integer(value);
    if (!number) return false;
    if (auto least = integer_bound(property, "minimum"); least && *number < *least) return false;
    if (auto most = integer_bound(property, "maximum"); most && *number > *most) return false;
    return true;
  }
  if (name == "boolean") return value.is_bool();
  if (name == "array") {
    if (!value.is_array()) return false;
    const auto& items = value.as_array();
    if (auto least = count_bound(property, "minItems"); least && items.size() < *least) return false;
    if (auto most = count_bound(property, "maxItems"); most && items.size() > *most) return false;
    // A missing "items" is a schema without a type: no element can satisfy it.
    static const json::Value no_schema;
    const json::Value* item_schema = property.find("items");
    for (const auto& item : items) {
      if (!valid_value(item_schema != nullptr ? *item_schema : no_schema, item)) return false;
    }
    return true;
  }
  if (name == "object") return value.is_object();
  return false;
}

}  // namespace

bool valid_value(const json::Value& property, const json::Value& value) {
  if (!valid_by_type(property, value)) return false;
  const json::Value* allowed = property.find("enum");
  if (allowed == nullptr || !allowed->is_array()) return true;
  const auto& choices = allowed->as_array();
  return std::any_of(choices.begin(), choices.end(),
                     [&](const json::Value& choice) { return same_value(choice, value); });
}

std::expected<void, std::string> validate_arguments(const json::Value& schema, const json::Value& arguments) {
  if (!arguments.is_object()) return std::unexpected("Tool arguments must be an object.");
  const json::Value* properties = schema.find("properties");
  if (properties == nullptr || !properties->is_object()) return std::unexpected("Invalid native tool schema.");

  const auto& given = arguments.as_object();
  for (const auto& [name, _] : given) {
    if (properties->find(name) == nullptr) {
      return std::unexpected("Unexpected tool argument; use only declared fields.");
    }
  }
  if (const json::Value* required = schema.find("required"); required != nullptr && required->is_array()) {
    for (const auto& entry : required->as_array()) {
      if (!entry.is_string() || arguments.find(entry.as_string()) == nullptr) {
        return std::unexpected("A required tool argument is missing.");
      }
    }
  }

  // Values are checked in byte order of the names, whatever order the request gave them in.
  std::vector<const json::Member*> order;
  order.reserve(given.size());
  for (const auto& member : given) order.push_back(&member);
  std::stable_sort(order.begin(), order.end(),
                   [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
  for (const json::Member* member : order) {
    if (!valid_value(*last_member(properties->as_object(), member->first), member->second)) {
      return std::unexpected("Invalid value for tool argument '" + member->first + "'.");
    }
  }
  return {};
}

}  // namespace client::tool_arguments
