#include "common/profile_library_catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/json_fields.h"
#include "common/unicode.h"

namespace common::profile_library {

namespace {

namespace jf = common::json_fields;

constexpr std::string_view template_identity =
    "Invalid role template identity, version or requested work mode";
constexpr std::string_view template_too_large = "Role template exceeds the bounded instruction size";
constexpr std::string_view template_incomplete = "Role template content is incomplete";
constexpr std::string_view template_details = "Role template is missing required details";

// The written template is bounded so that its rendered role text stays small.
constexpr std::size_t max_template_bytes = 32'000;
constexpr std::size_t max_detail_bytes = 8'000;
constexpr std::size_t max_identifier_bytes = 128;
constexpr std::size_t max_name_characters = 64;

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_"; `dots` false refuses ".".
bool identifier(std::string_view text, bool dots = true) {
  if (text.empty() || text.size() > max_identifier_bytes) return false;
  return std::all_of(text.begin(), text.end(), [dots](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || (dots && c == '.');
  });
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += "; ";
    out += items[i];
  }
  return out;
}

constexpr std::string_view fatal_prefix = "validated bundled role catalog: ";
constexpr std::string_view stray_alias = "Department alias must target a shipped department";

// A list of records; anything but an array is refused as "a sequence".
template <typename T, typename Reader>
jf::Result<std::vector<T>> read_list(const json::Value& v, Reader element) {
  if (!v.is_array()) return jf::invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const json::Value& item : v.as_array()) {
    auto read = element(item);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

jf::Result<Department> read_department(const json::Value& v) {
  static const jf::RecordShape<Department> shape{
      "Department",
      {
          jf::field("id", &Department::id, jf::read_string),
          jf::field("name", &Department::name, jf::read_string),
          jf::field("description", &Department::description, jf::read_string),
          jf::field("context", &Department::context, jf::read_string),
          jf::field("icon_key", &Department::icon_key, jf::read_string),
          jf::field("order", &Department::order, jf::read_u64),
          jf::field("origin", &Department::origin, jf::read_string),
          jf::field("archived", &Department::archived, jf::read_bool),
          jf::field("revision", &Department::revision, jf::read_u64),
      },
      jf::Unknown::Refuse,
  };
  return jf::read_record(v, shape);
}

jf::Result<DepartmentAlias> read_alias(const json::Value& v) {
  static const jf::RecordShape<DepartmentAlias> shape{
      "DepartmentAlias",
      {
          jf::field("alias", &DepartmentAlias::alias, jf::read_string),
          jf::field("department_id", &DepartmentAlias::department_id, jf::read_string),
      },
      jf::Unknown::Refuse,
  };
  return jf::read_record(v, shape);
}

jf::Result<Catalog> read_catalog(const json::Value& v) {
  static const jf::RecordShape<Catalog> shape{
      "Catalog",
      {
          jf::field("schema_version", &Catalog::schema_version, jf::read_u32),
          jf::field("content_version", &Catalog::content_version, jf::read_u64),
          jf::field("shared_contract", &Catalog::shared_contract, jf::read_string),
          jf::field("departments", &Catalog::departments,
                    [](const json::Value& list) { return read_list<Department>(list, read_department); }),
          jf::field("templates", &Catalog::templates,
                    [](const json::Value& list) { return read_list<RoleTemplate>(list, read_role_template); }),
          jf::field(
              "classic_templates", &Catalog::classic_templates,
              [](const json::Value& list) { return read_list<RoleTemplate>(list, read_role_template); },
              false),
          jf::field("legacy_equivalence_mapping", &Catalog::legacy_equivalence_mapping,
                    [](const json::Value& list) { return read_list<DepartmentAlias>(list, read_alias); }),
          jf::field("starter_teams", &Catalog::starter_teams,
                    [](const json::Value& list) {
                      // Starter teams are carried whole, whatever their shape.
                      return read_list<json::Value>(
                          list, [](const json::Value& team) -> jf::Result<json::Value> { return team; });
                    }),
      },
      jf::Unknown::Skip,
  };
  return jf::read_record(v, shape);
}

}  // namespace

std::expected<void, std::string> RoleTemplate::validate() const {
  const bool identity = schema_version == 1 && content_version != 0 && identifier(id) &&
                        identifier(group_id) && identifier(role, false) && !name.empty() &&
                        unicode::scalar_count(name) <= max_name_characters &&
                        default_work_mode == "supervised_draft" &&
                        requested_capabilities.size() == 1 && requested_capabilities[0] == "discuss";
  if (!identity) return std::unexpected(std::string(template_identity));
  if (to_json().size() > max_template_bytes) return std::unexpected(std::string(template_too_large));
  for (const std::string* text : {&summary, &persona, &decision_lens, &mission, &output_contract}) {
    if (unicode::is_blank(*text)) return std::unexpected(std::string(template_incomplete));
  }
  for (const std::vector<std::string>* list :
       {&responsibilities, &required_inputs, &expected_artifacts, &source_requirements, &quality_rubric,
        &prohibited_actions, &approval_requirements, &escalation_conditions, &example_tasks,
        &onboarding_hints}) {
    const bool complete =
        !list->empty() && std::none_of(list->begin(), list->end(), [](const std::string& item) {
          return unicode::is_blank(item) || item.size() > max_detail_bytes;
        });
    if (!complete) return std::unexpected(std::string(template_details));
  }
  return {};
}

std::string RoleTemplate::instructions() const {
  // The order differs from the record's: evidence and the output contract come last.
  const std::pair<std::string_view, std::string> lines[] = {
      {"Role content (no authority or tool grants): ", name},
      {"Persona: ", persona},
      {"Decision lens: ", decision_lens},
      {"Mission: ", mission},
      {"Responsibilities: ", joined(responsibilities)},
      {"Required context (ask only when needed): ", joined(required_inputs)},
      {"Optional context: ", joined(optional_inputs)},
      {"Expected outputs: ", joined(expected_artifacts)},
      {"Quality criteria: ", joined(quality_rubric)},
      {"Prohibited actions: ", joined(prohibited_actions)},
      {"Human approvals: ", joined(approval_requirements)},
      {"Escalation conditions: ", joined(escalation_conditions)},
      {"Suggested handoffs (not authority to contact): ", joined(suggested_collaborators)},
      {"Evidence: ", joined(source_requirements)},
      {"Output contract: ", output_contract},
  };
  std::string out;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i != 0) out += '\n';
    out += lines[i].first;
    out += lines[i].second;
  }
  return out;
}

std::expected<Catalog, std::string> catalog_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::string(fatal_prefix) + parsed.error().to_string());
  auto read = read_catalog(*parsed);
  if (!read) return std::unexpected(std::string(fatal_prefix) + jf::locate(read.error(), text));
  for (const DepartmentAlias& alias : read->legacy_equivalence_mapping) {
    bool shipped = false;
    for (const Department& department : read->departments) {
      if (department.id == alias.department_id) {
        shipped = true;
        break;
      }
    }
    if (!shipped) return std::unexpected(std::string(stray_alias));
  }
  return std::move(*read);
}

const Catalog& catalog() {
  // The document is fixed at build time, so it is read once; a document that does not read is a
  // defect of the build, and no caller could do anything sensible with it.
  static const Catalog built_in = [] {
    auto read = catalog_from_text(catalog_document());
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().c_str());
      std::abort();
    }
    return std::move(*read);
  }();
  return built_in;
}

}  // namespace common::profile_library
