#include "plugins/manifest.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>

#include "common/digest.h"
#include "plugins/network.h"

namespace quillmarsh_plugins {

namespace json = common::json;
namespace json_schema = common::json_schema;

namespace {

constexpr std::string_view kEmbeddedSchema =
#include "plugins/manifest_schema.inc"
    ;

std::once_flag compile_once;
std::optional<json_schema::Schema> compiled_schema;
std::atomic<std::size_t> compile_count{0};

void compile_embedded() {
  compile_count.fetch_add(1, std::memory_order_relaxed);
  auto value = json::parse(kEmbeddedSchema);
  if (!value) return;
  auto schema = json_schema::compile(*value);
  if (schema) compiled_schema = std::move(*schema);
}

}  // namespace

namespace manifest_validator {

const json_schema::Schema* CompiledSchema::get() const {
  std::call_once(compile_once, compile_embedded);
  return compiled_schema ? &*compiled_schema : nullptr;
}

std::size_t CompiledSchema::compilations() const { return compile_count.load(std::memory_order_relaxed); }

std::string_view text() { return kEmbeddedSchema; }

}  // namespace manifest_validator

namespace manifest {

namespace {

const auto kInvalid = std::unexpected(Error::InvalidManifest);

bool is_integer_one(const json::Value& v) {
  return (v.kind() == json::Kind::UInt && v.as_uint() == 1) || (v.kind() == json::Kind::Int && v.as_int() == 1);
}

bool is_string(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

// Three decimal numbers joined by ".", none with a leading zero, each within 64 bits.
bool semantic_version(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    std::size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == 0 || (end > 1 && text[0] == '0')) return false;
    std::uint64_t number = 0;
    const auto [stop, ec] = std::from_chars(text.data(), text.data() + end, number);
    if (ec != std::errc() || stop != text.data() + end) return false;
    text.remove_prefix(end);
    if (part < 2) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

// "inputSchema"."properties".name."type" is the string "string".
bool string_property(const json::Value& input_schema, std::string_view name) {
  const json::Value* properties = input_schema.find("properties");
  if (properties == nullptr || !properties->is_object()) return false;
  const json::Value* property = properties->find(name);
  return property != nullptr && is_string(property->find("type"), "string");
}

bool method_fits_effect(std::string_view method, Effect effect) {
  switch (effect) {
    case Effect::Read: return method == "GET" || method == "HEAD";
    case Effect::Write: return method == "POST" || method == "PUT" || method == "PATCH";
    case Effect::Delete: return method == "DELETE";
  }
  return false;
}

std::expected<void, Error> check_credentials(const std::vector<CredentialSlot>& credentials) {
  std::set<std::string_view> names, headers;
  for (const CredentialSlot& slot : credentials) {
    if (!names.insert(slot.name).second || !headers.insert(slot.header).second) return kInvalid;
    if (slot.type == "bearer" && (slot.header != "authorization" || slot.prefix != "Bearer ")) return kInvalid;
  }
  return {};
}

std::expected<void, Error> check_http(const HttpOperation& http, Effect effect, const json::Value& input_schema) {
  if (!method_fits_effect(http.method, effect)) return kInvalid;
  if (http.method == "HEAD" && http.response_mode != HttpResponseMode::Http) return kInvalid;
  if (http.body) {
    if (const auto* json_body = std::get_if<HttpBodyJson>(&http.body->base())) {
      if (http.method == "GET" || http.method == "HEAD") return kInvalid;
      const json::Value* properties = input_schema.find("properties");
      if (properties == nullptr || !properties->is_object() || properties->find(json_body->parameter) == nullptr)
        return kInvalid;
      const json::Value* required = input_schema.find("required");
      if (required == nullptr || !required->is_array()) return kInvalid;
      bool listed = false;
      for (const json::Value& r : required->as_array()) listed = listed || is_string(&r, json_body->parameter);
      if (!listed) return kInvalid;
    }
  }
  if (auto t = network::validate_template(http.path); !t) return t;
  for (const auto& [key, property] : http.query)
    if (!string_property(input_schema, property)) return kInvalid;
  // Placeholders from left to right; the template check already made each a whole segment.
  const std::string_view path = http.path;
  for (std::size_t open = path.find('{'); open != std::string_view::npos; open = path.find('{', open + 1)) {
    const std::size_t close = path.find('}', open + 1);
    if (close == std::string_view::npos || close == open + 1) return kInvalid;
    if (!string_property(input_schema, path.substr(open + 1, close - open - 1))) return kInvalid;
    open = close;
  }
  return {};
}

std::expected<void, Error> check_actions(const std::vector<PluginAction>& actions) {
  std::set<std::string_view> ids;
  for (const PluginAction& action : actions) {
    if (!ids.insert(action.id).second) return kInvalid;
    if (auto s = validate_schema(action.input_schema); !s) return std::unexpected(s.error());
    if (auto s = validate_schema(action.output_schema); !s) return std::unexpected(s.error());
    const json::Value& input = action.input_schema;
    const json::Value* additional = input.find("additionalProperties");
    if (!is_string(input.find("type"), "object") || additional == nullptr || !additional->is_bool() ||
        additional->as_bool())
      return kInvalid;
    if (action.resource_parameter && !string_property(input, *action.resource_parameter)) return kInvalid;
    if (action.http)
      if (auto h = check_http(*action.http, action.effect, input); !h) return h;
  }
  return {};
}

std::expected<void, Error> check_mcp(const McpEndpoint& mcp, const std::vector<std::string>& allowed_origins) {
  auto u = network::endpoint(mcp.endpoint);
  if (!u) return std::unexpected(u.error());
  const std::string origin = u->origin();
  for (const std::string& allowed : allowed_origins)
    if (allowed == origin) return {};
  return std::unexpected(Error::DestinationDenied);
}

// The walk of validate_schema(): one counter of visited nodes for the whole schema.
struct Walk {
  static constexpr std::size_t kMaxDepth = 8;
  static constexpr std::size_t kMaxNodes = 256;
  std::size_t visited = 0;

  bool node(const json::Value& schema, std::size_t depth) {
    ++visited;
    if (depth > kMaxDepth || visited > kMaxNodes || !schema.is_object()) return false;
    for (const auto& [key, value] : schema.as_object()) {
      if (key == "type") {
        if (!value.is_string()) return false;
        const std::string& t = value.as_string();
        if (t != "null" && t != "array" && t != "object" && t != "string" && t != "number" && t != "integer" &&
            t != "boolean")
          return false;
      } else if (key == "properties") {
        if (!value.is_object()) return false;
        for (const auto& member : value.as_object())
          if (!node(member.second, depth + 1)) return false;
      } else if (key == "items") {
        if (!node(value, depth + 1)) return false;
      } else if (key == "additionalProperties") {
        if (!value.is_bool()) return false;
      } else if (!passed_to_compiler(key)) {
        return false;
      }
    }
    return true;
  }

  static bool passed_to_compiler(std::string_view key) {
    static constexpr std::string_view kKeys[] = {
        "enum",     "const",    "title",     "description", "required",      "minimum",      "maximum",
        "minItems", "maxItems", "minLength", "maxLength",   "minProperties", "maxProperties"};
    for (std::string_view k : kKeys)
      if (k == key) return true;
    return false;
  }
};

}  // namespace

namespace {

// Steps 1 and 2 of validate_value(), on the value.
std::expected<void, Error> check_value(const json::Value& value) {
  // 1. The format version comes first, so a manifest of a later format is named as such.
  const json::Value* version = value.is_object() ? value.find("schemaVersion") : nullptr;
  if (version == nullptr || !is_integer_one(*version)) return std::unexpected(Error::UnsupportedVersion);
  // 2. The embedded schema.
  const json_schema::Schema* schema = manifest_validator::SCHEMA.get();
  if (schema == nullptr || !schema->valid(value)) return kInvalid;
  return {};
}

// Steps 4 to 8, on the record that step 3 read.
std::expected<void, Error> check_fields(const PluginManifest& manifest) {
  // 4. The version text.
  if (!semantic_version(manifest.version)) return kInvalid;
  // 5. The network policy for every allowed origin.
  for (const std::string& allowed : manifest.network.allowed_origins)
    if (auto o = network::origin(allowed); !o) return std::unexpected(o.error());
  // 6. Credentials, 7. actions, 8. the MCP endpoint.
  if (auto c = check_credentials(manifest.credentials); !c) return c;
  if (auto a = check_actions(manifest.actions); !a) return a;
  if (manifest.mcp)
    if (auto m = check_mcp(*manifest.mcp, manifest.network.allowed_origins); !m) return m;
  return {};
}

// The steps from 3 on, over the compact text of the value: the record is read straight from the
// text rather than from a copy of the value's tree.
std::expected<void, Error> check_record(std::string_view compact) {
  // 3. The record.
  json::ParseOptions any_depth;
  any_depth.max_depth = json::kUnlimitedDepth;
  auto manifest = json::read_from_text<PluginManifest>(compact, json::ReadContext(), any_depth);
  if (!manifest) return kInvalid;
  return check_fields(*manifest);
}

}  // namespace

std::expected<void, Error> validate_value(const json::Value& value) {
  if (auto v = check_value(value); !v) return v;
  // A value's texts are UTF-8 (a parsed one's, or a record's written by to_value()), so its
  // compact text reads back as the same value.
  return check_record(json::write_compact(value));
}

std::expected<json::Value, Error> export_(const PluginManifest& manifest) {
  auto value = contracts::to_value(manifest);
  if (!value) return kInvalid;
  if (auto v = validate_value(*value); !v) return std::unexpected(v.error());
  return std::move(*value);
}

std::expected<void, Error> validate(const PluginManifest& manifest) {
  auto value = export_(manifest);
  if (!value) return std::unexpected(value.error());
  return {};
}

std::string digest(const json::Value& value) { return common::digest::sha256_hex(json::write_canonical(value)); }

std::expected<std::string, Error> manifest_hash(const PluginManifest& manifest) {
  // export_() and digest() with the record written once: its value is checked against the
  // embedded schema and written canonically, then the record is read back from that same value
  // (step 3), its texts moved out rather than copied. Reading the parsed text's tree gives what
  // reading the text gives, and the value is not needed after its canonical text is written.
  auto value = contracts::to_value(manifest);
  if (!value) return kInvalid;
  if (auto v = check_value(*value); !v) return std::unexpected(v.error());
  const std::string canonical = json::write_canonical(*value);
  auto read_back = json::read<PluginManifest>(std::move(*value));
  if (!read_back) return kInvalid;
  if (auto f = check_fields(*read_back); !f) return std::unexpected(f.error());
  return common::digest::sha256_hex(canonical);
}

std::expected<json_schema::Schema, Error> validate_schema(const json::Value& schema) {
  Walk walk;
  if (!walk.node(schema, 0)) return kInvalid;
  auto compiled = json_schema::compile(schema);
  if (!compiled) return kInvalid;
  return std::move(*compiled);
}

std::expected<void, Error> validate_data(const json::Value& schema, const json::Value& data, Error category) {
  auto compiled = validate_schema(schema);
  if (!compiled) return std::unexpected(compiled.error());
  if (!compiled->valid(data)) return std::unexpected(category);
  return {};
}

}  // namespace manifest

}  // namespace quillmarsh_plugins
