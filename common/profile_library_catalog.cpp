/*
 * Turns JSON text compiled into the program into one shared Catalog, and holds the rules for role
 * templates and saved profiles. The field tables drive a generic reader: catalog_from_text parses
 * the text, reads the tree into a Catalog, then checks aliases against departments, and catalog()
 * runs that once. Loading does not apply the template rules; RoleTemplate::validate is a separate
 * call, which ProfileMetadata::validate makes on a frozen snapshot before it compares references
 * and searches the shared catalog. Both validators stop at the first broken rule, so the order of
 * checks decides which sentence the caller gets.
 */
#include "common/profile_library_catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/json_record.h"
#include "common/unicode.h"

namespace common::json {

template <>
struct RecordFields<profile_library::Department> {
  using R = profile_library::Department;
  static constexpr std::string_view expecting = "struct Department";
  // The order matters beyond looks: a department may also be written as an array of nine values,
  // matched to these entries by position, and an unknown-key message lists the names in this
  // order.
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::description>("description"),
      field<&R::context>("context"),
      field<&R::icon_key>("icon_key"),
      field<&R::order>("order"),
      field<&R::origin>("origin"),
      field<&R::archived>("archived"),
      field<&R::revision>("revision"),
  };
};

template <>
struct RecordFields<profile_library::DepartmentAlias> {
  using R = profile_library::DepartmentAlias;
  static constexpr std::string_view expecting = "struct DepartmentAlias";
  static constexpr FieldSpec fields[] = {
      field<&R::alias>("alias"),
      field<&R::department_id>("department_id"),
  };
};

template <>
struct RecordFields<profile_library::Catalog> {
  using R = profile_library::Catalog;
  static constexpr std::string_view expecting = "struct Catalog";
  static constexpr Unknown unknown = Unknown::Skip;
  // A document may leave out classic_templates, which then stays empty; leaving out a key such as
  // departments is a reading error.
  static constexpr FieldSpec fields[] = {
      field<&R::schema_version>("schema_version"),
      field<&R::content_version>("content_version"),
      field<&R::shared_contract>("shared_contract"),
      field<&R::departments>("departments"),
      field<&R::templates>("templates"),
      field<&R::classic_templates>("classic_templates", Presence::Defaulted),
      field<&R::legacy_equivalence_mapping>("legacy_equivalence_mapping"),
      field<&R::starter_teams>("starter_teams"),
  };
};

}  // namespace common::json

namespace common::profile_library {

namespace {

constexpr std::string_view kTemplateIdentity =
    "Invalid role template identity, version or requested work mode";
constexpr std::string_view kTemplateTooLarge = "Role template exceeds the bounded instruction size";
constexpr std::string_view kTemplateIncomplete = "Role template content is incomplete";
constexpr std::string_view kTemplateDetails = "Role template is missing required details";

// The written template is bounded so that its rendered role text stays small.
constexpr std::size_t kMaxTemplateBytes = 32'000;
// Applies to a single list item, not to a whole list or to the long text fields.
constexpr std::size_t kMaxDetailBytes = 8'000;
constexpr std::size_t kMaxIdentifierBytes = 128;
// Counted in Unicode scalars, not bytes: 64 three-byte characters take 192 bytes and still pass.
constexpr std::size_t kMaxNameCharacters = 64;

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_"; `dots` false refuses ".".
bool identifier(std::string_view text, bool dots = true) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  // The ranges are spelled out so the result does not depend on the locale, and the bytes of a
  // multi-byte UTF-8 character fall outside them.
  return std::all_of(text.begin(), text.end(), [dots](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || (dots && c == '.');
  });
}

// Items are not escaped, so {"r1", "r2; still r2"} gives "r1; r2; still r2" and cannot be split
// back. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += "; ";
    out += items[i];
  }
  return out;
}

constexpr std::string_view kFatalPrefix = "validated bundled role catalog: ";
constexpr std::string_view kStrayAlias = "Department alias must target a shipped department";

// Keys the catalog does not name are skipped; starter teams are carried whole, whatever their
// shape.
std::expected<Catalog, json::ParseError> read_catalog(const json::Value& v, const json::ReadContext& ctx) {
  return json::read<Catalog>(v, ctx);
}

}  // namespace

// Checks run as identity, written size, long texts, then lists. optional_inputs,
// suggested_collaborators, tags, search_aliases and origin have no rule of their own here.
std::expected<void, std::string> RoleTemplate::validate() const {
  // The capability count is tested before element 0 is read, so an empty list is refused without
  // an out-of-range access.
  const bool identity = schema_version == 1 && content_version != 0 && identifier(id) &&
                        identifier(group_id) && identifier(role, false) && !name.empty() &&
                        unicode::scalar_count(name) <= kMaxNameCharacters &&
                        default_work_mode == "supervised_draft" &&
                        requested_capabilities.size() == 1 && requested_capabilities[0] == "discuss";
  if (!identity) return std::unexpected(std::string(kTemplateIdentity));
  // Measuring the written JSON also counts keys, quoting and the fields without their own rule.
  // Exactly 32,000 bytes pass.
  if (to_json().size() > kMaxTemplateBytes) return std::unexpected(std::string(kTemplateTooLarge));
  for (const std::string* text : {&summary, &persona, &decision_lens, &mission, &output_contract}) {
    if (unicode::is_blank(*text)) return std::unexpected(std::string(kTemplateIncomplete));
  }
  for (const std::vector<std::string>* list :
       {&responsibilities, &required_inputs, &expected_artifacts, &source_requirements, &quality_rubric,
        &prohibited_actions, &approval_requirements, &escalation_conditions, &example_tasks,
        &onboarding_hints}) {
    // none_of is true for an empty range, so emptiness needs its own test.
    const bool complete =
        !list->empty() && std::none_of(list->begin(), list->end(), [](const std::string& item) {
          return unicode::is_blank(item) || item.size() > kMaxDetailBytes;
        });
    if (!complete) return std::unexpected(std::string(kTemplateDetails));
  }
  return {};
}

namespace {

constexpr std::string_view kSchemaUnsupported = "Saved profile schema version is unsupported.";
constexpr std::string_view kIdentityInvalid = "Saved profile identity is invalid.";
constexpr std::string_view kDepartmentInvalid = "Saved profile department identity is invalid.";
constexpr std::string_view kRevisionInvalid = "Saved profile revision is invalid.";
constexpr std::string_view kWorkModeInvalid = "Saved profile work mode is invalid.";
constexpr std::string_view kContextTooLarge = "Context references exceed the profile limit";
constexpr std::string_view kSnapshotNeeded = "A referenced template needs a frozen snapshot";
constexpr std::string_view kReferenceMismatch = "Template reference does not match its frozen version";
constexpr std::string_view kUnknownBuiltin = "Unknown built-in template ID";

constexpr std::size_t kMaxContextEntries = 32;
constexpr std::size_t kMaxContextBytes = 1'024;

// Searches both template lists, because the classic templates are kept apart from the department
// ones. The first call may trigger loading of the catalog.
bool builtin_template_known(std::string_view id) {
  const Catalog& builtin = catalog();
  auto matches = [&](const RoleTemplate& t) { return t.id == id; };
  return std::any_of(builtin.templates.begin(), builtin.templates.end(), matches) ||
         std::any_of(builtin.classic_templates.begin(), builtin.classic_templates.end(), matches);
}

}  // namespace

std::expected<void, std::string> ProfileMetadata::validate() const {
  auto refuse = [](std::string_view sentence) { return std::unexpected(std::string(sentence)); };
  if (schema_version != 1) return refuse(kSchemaUnsupported);
  if (!identifier(profile_id)) return refuse(kIdentityInvalid);
  if (!identifier(group_id)) return refuse(kDepartmentInvalid);
  if (revision == 0) return refuse(kRevisionInvalid);
  if (work_mode != "legacy" && work_mode != "interactive" && work_mode != "supervised_draft") {
    return refuse(kWorkModeInvalid);
  }
  // Both limits are inclusive: 32 entries of 1,024 bytes each pass, a 33rd entry or a 1,025th byte
  // does not.
  if (context_scope.size() > kMaxContextEntries ||
      std::any_of(context_scope.begin(), context_scope.end(),
                  [](const std::string& entry) { return entry.size() > kMaxContextBytes; })) {
    return refuse(kContextTooLarge);
  }
  // A profile without a snapshot may not name a template id; the checks below need the snapshot to
  // compare against.
  if (!template_snapshot) {
    if (template_id) return refuse(kSnapshotNeeded);
    return {};
  }
  // The template's own sentence is passed on unchanged, and wins over a reference mismatch when
  // both apply.
  if (auto ok = template_snapshot->validate(); !ok) return ok;
  // The optionals are tested before they are dereferenced. A legacy profile may not carry a
  // snapshot, and a reference to version 1 with a snapshot of version 2 is refused.
  if (work_mode == "legacy" || !template_id || *template_id != template_snapshot->id || !template_version ||
      *template_version != template_snapshot->content_version) {
    return refuse(kReferenceMismatch);
  }
  // The lookup goes by id alone, so a snapshot frozen at an earlier content version still passes
  // while its id ships. Other origins skip it.
  if (template_snapshot->origin == "builtin" && !builtin_template_known(template_snapshot->id)) {
    return refuse(kUnknownBuiltin);
  }
  return {};
}

// Does not validate first. An empty list keeps its label with nothing after it, and summary, id
// and tags do not appear.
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
  if (!parsed) return std::unexpected(std::string(kFatalPrefix) + parsed.error().to_string());
  // The context gets the same text that was parsed, so a reading error can point to a line and
  // column in it.
  auto read = read_catalog(*parsed, json::ReadContext(text));
  if (!read) return std::unexpected(std::string(kFatalPrefix) + read.error().to_string());
  // Runs after the whole record is read, so an alias may appear in the text before its department.
  // The comparison is exact: "Sales" does not match "sales".
  for (const DepartmentAlias& alias : read->legacy_equivalence_mapping) {
    bool shipped = false;
    for (const Department& department : read->departments) {
      if (department.id == alias.department_id) {
        shipped = true;
        break;
      }
    }
    if (!shipped) return std::unexpected(std::string(kStrayAlias));
  }
  // Without the move, returning the dereferenced value would copy the whole catalog.
  return std::move(*read);
}

std::string_view catalog_document() {
  // Generated data, written by scripts/generate_role_catalog.py from data/role_catalog.toml.
  static constexpr char kDocument[] =
#include "common/role_catalog_document.inc"
      ;
  // sizeof counts the literal's closing null character, which is not part of the document.
  return std::string_view(kDocument, sizeof kDocument - 1);
}

const Catalog& catalog() {
  // The document is fixed at build time, so it is read once; a document that does not read is a
  // defect of the build, and no caller could do anything sensible with it.
  static const Catalog built_in = [] {
    // Nothing called from here may reach catalog() again: re-entering the initialiser of a static
    // local is undefined behaviour.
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
