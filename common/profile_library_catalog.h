#pragma once

// The built-in role catalog (departments, role templates, the classic template, legacy
// department aliases and starter teams) and the rules a role template must pass.
//
// The document is generated from data/role_catalog.toml by scripts/generate_role_catalog.py and
// checked in as generated data, common/role_catalog_document.inc. `catalog()` reads it once per
// process and shares the result read-only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/profile_library.h"

namespace common::profile_library {

/// One shipped department.
struct Department {
  std::string id;
  std::string name;
  std::string description;
  std::string context;
  std::string icon_key;
  std::uint64_t order = 0;
  std::string origin;
  bool archived = false;
  std::uint64_t revision = 0;

  bool operator==(const Department&) const = default;
};

/// A legacy department name and the shipped department it stands for.
struct DepartmentAlias {
  std::string alias;
  std::string department_id;

  bool operator==(const DepartmentAlias&) const = default;
};

/// The built-in role catalog.
struct Catalog {
  std::uint32_t schema_version = 0;
  std::uint64_t content_version = 0;
  std::string shared_contract;
  std::vector<Department> departments;
  std::vector<RoleTemplate> templates;
  std::vector<RoleTemplate> classic_templates;  ///< empty when the document has none
  std::vector<DepartmentAlias> legacy_equivalence_mapping;
  std::vector<json::Value> starter_teams;  ///< carried whole; nothing reads their shape
};

/// The built-in catalog, read once per process (safe under concurrent first calls) and shared
/// read-only afterwards. A document that does not read is a build defect: the message goes to
/// standard error and the process aborts.
const Catalog& catalog();

/// The built-in catalog document: two-space indented JSON with one final line feed.
std::string_view catalog_document();

/// Reads a catalog document and checks that every legacy alias names a shipped department
/// (byte for byte). A reading fault gives "validated bundled role catalog: " and the reader's
/// error with its line and column; a stray alias gives "Department alias must target a shipped
/// department".
std::expected<Catalog, std::string> catalog_from_text(std::string_view text);

}  // namespace common::profile_library
