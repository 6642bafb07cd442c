/*
 * Pins the shipped catalog's content and the behaviour of the code that reads and checks it. The
 * first group of tests walks the shared catalog and compares it with tables, fixed sentences,
 * counts and length ranges, so an edit to the generated data has to be matched here. The second
 * feeds small hand-built documents to catalog_from_text and checks what is accepted and how each
 * refusal is worded. The last group changes copies of a shipped template to test the validation
 * rules and their order, and checks the exact text that instructions() builds.
 */
#include "common/profile_library_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/unicode.h"

namespace pl = common::profile_library;
namespace unicode = common::unicode;

namespace {

// The application policy put in front of a supervised draft's role text is 789 bytes, followed by
// a blank line; resolved instructions may not pass 16,000 bytes.
constexpr std::size_t policy_bytes = 789 + 2;
// With 791 bytes taken by the policy and its blank line, a template's role text may use up to
// 15,209 bytes.
constexpr std::size_t instruction_limit = 16'000;

// Returns a pointer into the catalog passed in, valid as long as that catalog lives, or null when
// no id matches exactly.
const pl::Department* department(const pl::Catalog& c, std::string_view id) {
  for (const auto& d : c.departments) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Lengths in these tests are Unicode scalars, so a curly quote counts as one although it takes
// three bytes in UTF-8.
std::size_t characters(const std::string& s) { return unicode::scalar_count(s); }

// Works on a copy, byte by byte. The cast to unsigned char is needed because std::tolower is
// undefined for negative values, which bytes above 127 may be when char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The totals catch a department, template, alias or team lost or added when the document is
// generated again; later tests look at the content.
TEST(RoleCatalog, BuiltInDocumentReadsWithItsCounts) {
  const pl::Catalog& c = pl::catalog();
  EXPECT_EQ(c.schema_version, 1u);
  EXPECT_EQ(c.content_version, 2u);
  EXPECT_EQ(c.departments.size(), 15u);
  EXPECT_EQ(c.templates.size(), 63u);
  EXPECT_EQ(c.classic_templates.size(), 1u);
  EXPECT_EQ(c.legacy_equivalence_mapping.size(), 5u);
  EXPECT_EQ(c.starter_teams.size(), 6u);
  // A department's order must equal its position, so the fifteen run from 0 to 14 without gaps or
  // repeats.
  for (std::size_t i = 0; i < c.departments.size(); ++i) EXPECT_EQ(c.departments[i].order, i);
  // The document is the pretty form with one final line feed and nothing after it.
  const std::string_view doc = pl::catalog_document();
  // Checks the two-space indent and the first key. The closing check fails both when the final
  // line feed is missing and when a second one follows.
  EXPECT_TRUE(doc.starts_with("{\n  \"schema_version\": 1,\n"));
  EXPECT_TRUE(doc.ends_with("\n}\n"));
  EXPECT_TRUE(unicode::valid_utf8(doc));
}

// Covers two things: repeated calls give the same object, and reading the document again gives
// equal content.
TEST(RoleCatalog, ReadOnceAndShared) {
  // Compares addresses, not values, so a second copy with the same content would fail.
  EXPECT_EQ(&pl::catalog(), &pl::catalog());
  const auto fresh = pl::catalog_from_text(pl::catalog_document());
  // Stops here on failure, because the lines below dereference the result. The streamed error is
  // evaluated on failure alone, when there is one to read.
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  // Catalog has no comparison operator of its own, so its lists are compared one at a time.
  EXPECT_EQ(fresh->templates, pl::catalog().templates);
  EXPECT_EQ(fresh->departments, pl::catalog().departments);
}

// Holds the department texts word for word, in document order. Changing a description or a context
// in the data means changing this table too.
TEST(RoleCatalog, DepartmentsAreTheShippedFifteen) {
  struct Row {
    const char *id, *name, *description, *context;
  };
  const Row rows[] = {
      {"sales", "Sales & Business Development", "Find appropriate opportunities and prepare evidence-backed sales work.", "Approved product capabilities, ideal customer profile, target market, pricing rules, CRM exports or scoped records, and communication policy."},
      {"administration", "Administration & Coordination", "Organize information, correspondence, scheduling proposals, and follow-through without granting system-administrator rights.", "User priorities, explicit availability and timezone, communication preferences, document locations, and approved administrative procedures."},
      {"customer-support", "Customer Support & Success", "Help the user\u2019s customers through grounded support, escalation, knowledge maintenance, and adoption planning.", "Supported product and exact version, approved knowledge base, service policies, ticket context, customer scope, and relevant support commitments."},
      {"marketing", "Marketing & Communications", "Prepare truthful positioning, content, research, and campaign analysis.", "Audience, positioning, brand voice, verified product claims, approved channels, supplied research, and campaign data."},
      {"leadership", "Leadership & Strategy", "Support the human owner with prioritization, synthesis, strategy, and independent challenge.", "Human-approved priorities, decision rights, dated operating reports, resource constraints, and risk appetite."},
      {"operations", "Operations & Project Delivery", "Coordinate delivery and improve business processes without taking unapproved operational actions.", "Operating procedures, capacity, projects, deadlines, ownership, service requirements, and approved process controls."},
      {"product-design", "Product & Design", "Turn user problems into validated requirements and accessible design proposals.", "User research, product goals, constraints, existing behavior, approved roadmap, design system, and implementation evidence."},
      {"engineering", "Engineering & QA", "Preserve and extend existing development roles with scoped implementation and evidence-based verification.", "Authorized repository and branch, architecture, requirements, coding standards, test commands, deployment rules, and existing execution permissions."},
      {"it-security", "IT & Security", "Provide safe troubleshooting, administration planning, defensive analysis, and access-review assistance.", "Authorized systems and identities, approved runbooks, asset scope, security policies, redacted logs, and explicitly granted operations."},
      {"people-hr", "People & HR", "Support human-led recruiting coordination, onboarding, learning, and policy research.", "Approved people policies, job-related criteria, minimum necessary employee/candidate data, jurisdiction when relevant, and human decision owners."},
      {"finance-accounting", "Finance & Accounting", "Prepare financial analysis and accounting work for review without controlling funds or filings.", "Dated source records, entity and accounting period, currencies, approved policies, assumptions, jurisdiction where relevant, and human review requirements."},
      {"legal-compliance", "Legal & Compliance", "Assist with document analysis, policy research, privacy review, and preparation for qualified human decisions.", "Actual jurisdiction and effective date, relevant documents, current authoritative requirements when accessible, internal policies, and review owners."},
      {"research-analytics", "Research & Analytics", "Produce sourced research and reproducible analysis with explicit data limitations.", "Research question, authorized datasets or source access, definitions, reporting dates, scope, and intended decisions."},
      {"logistics-procurement", "Logistics & Procurement", "Coordinate shipment research, inventory planning, supplier assessment, and document preparation without making transport or purchasing commitments.", "Authorized shipment and inventory records, operating mode, locations/timezones, capacities, service constraints, procurement policy, and current source data."},
      {"trading-research", "Trading & Investment Research", "Preserve the existing research-only trading use case without enabling account control or unattended financial execution.", "Dated market sources, instrument and venue, research horizon, currencies, assumptions, portfolio scope where authorized, and existing research-only restrictions."},
  };
  const pl::Catalog& c = pl::catalog();
  // Must stop the test on a mismatch, since the loop indexes both sequences with the same counter.
  ASSERT_EQ(c.departments.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const pl::Department& d = c.departments[i];
    // One side is a std::string, so this compares the text; two plain char pointers would be
    // compared by address.
    EXPECT_EQ(d.id, rows[i].id);
    EXPECT_EQ(d.name, rows[i].name);
    EXPECT_EQ(d.description, rows[i].description);
    EXPECT_EQ(d.context, rows[i].context);
    // These values are the same for all fifteen departments, so they are checked here instead of
    // being repeated in the table.
    EXPECT_EQ(d.icon_key, "department");
    EXPECT_EQ(d.origin, "builtin");
    EXPECT_FALSE(d.archived);
    EXPECT_EQ(d.revision, 1u);
  }
}

// Fixes the order of the templates as well as their names: they follow the department order, and
// templates of one department stand together.
TEST(RoleCatalog, TemplatesAreGroupedByDepartmentWithTheirHandlesAndNames) {
  struct Row {
    const char *group, *role, *name;
  };
  // The id is left out because it is derived: group "sales" and role "sales-lead" give
  // "sales.sales-lead", which the loop checks.
  const Row rows[] = {
      {"sales", "sales-lead", "Sales Lead"},
      {"sales", "sales-development-researcher", "Sales Development Researcher"},
      {"sales", "account-executive", "Account Executive"},
      {"sales", "sales-operations-analyst", "Sales Operations Analyst"},
      {"administration", "executive-assistant", "Executive Assistant"},
      {"administration", "administrative-coordinator", "Administrative Coordinator"},
      {"administration", "meeting-action-coordinator", "Meeting & Action Coordinator"},
      {"administration", "document-control-specialist", "Document Control Specialist"},
      {"customer-support", "support-lead", "Support Lead"},
      {"customer-support", "customer-support-specialist", "Customer Support Specialist"},
      {"customer-support", "technical-support-specialist", "Technical Support Specialist"},
      {"customer-support", "knowledge-base-specialist", "Knowledge Base Specialist"},
      {"customer-support", "customer-success-manager", "Customer Success Manager"},
      {"marketing", "marketing-strategist", "Marketing Strategist"},
      {"marketing", "content-copywriter", "Content & Copywriter"},
      {"marketing", "seo-content-researcher", "SEO & Content Research Analyst"},
      {"marketing", "campaign-performance-analyst", "Campaign Performance Analyst"},
      {"leadership", "chief-of-staff", "Chief of Staff"},
      {"leadership", "business-strategy-analyst", "Business Strategy Analyst"},
      {"leadership", "business-performance-analyst", "Business Performance Analyst"},
      {"leadership", "risk-decision-reviewer", "Risk & Decision Reviewer"},
      {"operations", "operations-manager", "Operations Manager"},
      {"operations", "project-manager", "Project Manager"},
      {"operations", "process-improvement-analyst", "Process Improvement Analyst"},
      {"operations", "quality-process-analyst", "Quality & Process Analyst"},
      {"product-design", "product-manager", "Product Manager"},
      {"product-design", "business-analyst", "Business Analyst"},
      {"product-design", "ux-researcher", "UX Researcher"},
      {"product-design", "product-designer", "Product Designer"},
      {"engineering", "engineering-lead", "Engineering Lead / Architect"},
      {"engineering", "backend-developer", "Backend Developer"},
      {"engineering", "frontend-developer", "Frontend Developer"},
      {"engineering", "qa-test-engineer", "QA / Test Engineer"},
      {"engineering", "devops-release-engineer", "DevOps / Release Engineer"},
      {"engineering", "database-developer", "Database Developer"},
      {"it-security", "it-support-analyst", "IT Support Analyst"},
      {"it-security", "it-administration-assistant", "IT Administration Assistant"},
      {"it-security", "defensive-security-analyst", "Defensive Security Analyst"},
      {"it-security", "access-review-analyst", "Access Review Analyst"},
      {"people-hr", "people-operations-coordinator", "People Operations Coordinator"},
      {"people-hr", "recruiting-coordinator", "Recruiting Coordinator"},
      {"people-hr", "learning-development-specialist", "Learning & Development Specialist"},
      {"people-hr", "hr-policy-research-assistant", "HR Policy Research Assistant"},
      {"finance-accounting", "financial-planning-analyst", "Financial Planning Analyst"},
      {"finance-accounting", "bookkeeping-assistant", "Bookkeeping Assistant"},
      {"finance-accounting", "ar-ap-analyst", "Accounts Receivable / Payable Analyst"},
      {"finance-accounting", "tax-preparation-assistant", "Tax Preparation Assistant"},
      {"legal-compliance", "contract-review-assistant", "Contract Review Assistant"},
      {"legal-compliance", "compliance-research-analyst", "Compliance Research Analyst"},
      {"legal-compliance", "privacy-records-analyst", "Privacy & Records Analyst"},
      {"legal-compliance", "policy-documentation-specialist", "Policy Documentation Specialist"},
      {"research-analytics", "research-analyst", "Research Analyst"},
      {"research-analytics", "data-analyst", "Data Analyst"},
      {"research-analytics", "business-intelligence-analyst", "Business Intelligence Analyst"},
      {"research-analytics", "competitive-intelligence-analyst", "Competitive Intelligence Analyst"},
      {"logistics-procurement", "logistics-coordinator", "Logistics Coordinator"},
      {"logistics-procurement", "inventory-planning-analyst", "Inventory Planning Analyst"},
      {"logistics-procurement", "procurement-analyst", "Procurement Analyst"},
      {"logistics-procurement", "shipping-document-specialist", "Shipping Document Specialist"},
      {"trading-research", "market-research-analyst", "Market Research Analyst"},
      {"trading-research", "investment-research-analyst", "Investment Research Analyst"},
      {"trading-research", "trading-strategy-researcher", "Trading Strategy Researcher"},
      {"trading-research", "portfolio-risk-analyst", "Portfolio Risk Analyst"},
  };
  const pl::Catalog& c = pl::catalog();
  ASSERT_EQ(c.templates.size(), std::size(rows));
  // Sets drop duplicates, so a repeated id or role shows up as a size below 63.
  std::set<std::string> ids, roles;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const pl::RoleTemplate& t = c.templates[i];
    // The row index is streamed because a single missing template shifts the rows after it, and
    // the first index reported shows where that began.
    EXPECT_EQ(t.group_id, rows[i].group) << i;
    EXPECT_EQ(t.role, rows[i].role) << i;
    EXPECT_EQ(t.name, rows[i].name) << i;
    EXPECT_EQ(t.id, t.group_id + "." + t.role);
    ids.insert(t.id);
    roles.insert(t.role);
  }
  EXPECT_EQ(ids.size(), 63u);
  // Roles must differ across departments too, not just within one, which unique ids alone would
  // not ensure.
  EXPECT_EQ(roles.size(), 63u);
}

// Many template fields repeat another field or a fixed sentence. This test states those relations,
// so a template edited by hand in one place but not the other is found.
TEST(RoleCatalog, DerivedFieldsFollowFromTheAuthoredOnes) {
  // The leading space belongs to the value: the sentence is appended to the last required input,
  // after that input's period.
  const std::string missing_context =
      " Missing context may permit a clearly bounded draft, but must not be silently invented.";
  const std::vector<std::string> optional_inputs = {
      "Relevant tone, language, timezone or currency when supplied",
      "Approved internal draft artifact references"};
  // The adjacent literals join into one string without a separator, so the space at the end of
  // each piece is needed.
  const std::string output_contract =
      "outcome or draft; concise supporting rationale; sources and dates; assumptions/unknowns; artifact "
      "references where real; proposed next action/owner; review or approval required; truthful completion "
      "state. Adapt headings to the task rather than producing a long form for every reply. Do not request or "
      "store hidden chain-of-thought.";
  const std::vector<std::string> sources = {
      "Use only authorized supplied context; cite actual sources and relevant dates.",
      "Separate facts, assumptions, recommendations and unavailable evidence."};
  // The braces hold one item: its two literals have no comma between them and join into a single
  // sentence.
  const std::vector<std::string> approvals = {
      "Consequential decisions belong to the authorized human; no external action is provided by this "
      "template."};
  const std::string provider_hint =
      "Choose and authenticate a supported provider, or save unconfigured. Ask only for unresolved context "
      "needed for the assigned task.";
  // Covers the department templates alone; the classic template does not follow these relations
  // and has its own test.
  for (const pl::RoleTemplate& t : pl::catalog().templates) {
    SCOPED_TRACE(t.id);
    EXPECT_EQ(t.content_version, 1u);
    EXPECT_EQ(t.schema_version, 1u);
    // The persona is used twice, so the "Persona" and "Decision lens" lines of the role text read
    // the same for these templates.
    EXPECT_EQ(t.decision_lens, t.persona);
    EXPECT_EQ(t.mission, t.summary);
    // The summary also stands as the mission and as the sole responsibility. The role text does
    // not print the summary field itself, but it shows these two.
    EXPECT_EQ(t.responsibilities, std::vector<std::string>{t.summary});
    // back() on an empty vector is undefined, so the test stops before reaching it.
    ASSERT_FALSE(t.required_inputs.empty());
    // The period in front makes sure the authored phrase is finished before the fixed sentence
    // begins.
    EXPECT_TRUE(t.required_inputs.back().ends_with("." + missing_context));
    // Looks at the entries before the last one, which must not carry the sentence. Writing i + 1 <
    // size avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < t.required_inputs.size(); ++i) {
      EXPECT_EQ(t.required_inputs[i].find("Missing context"), std::string::npos);
    }
    EXPECT_EQ(t.optional_inputs, optional_inputs);
    EXPECT_EQ(t.output_contract, output_contract);
    EXPECT_EQ(t.source_requirements, sources);
    EXPECT_EQ(t.approval_requirements, approvals);
    // The same list serves as what the role must not do and as what it must hand over to a human.
    EXPECT_EQ(t.escalation_conditions, t.prohibited_actions);
    // The order counts, since vectors are compared element by element: group, role, then the two
    // fixed words.
    EXPECT_EQ(t.tags, (std::vector<std::string>{t.group_id, t.role, "drafting", "analysis"}));
    // The search alias is the role with hyphens turned into spaces, so "sales-lead" gives "sales
    // lead".
    std::string alias = t.role;
    std::replace(alias.begin(), alias.end(), '-', ' ');
    EXPECT_EQ(t.search_aliases, std::vector<std::string>{alias});
    // Guards the indexes below. Tasks 1 and 2 are built from the first artifact; task 0 has no
    // fixed form, and another test checks its length.
    ASSERT_EQ(t.example_tasks.size(), 3u);
    // The whole phrase is lowered, not just its first letter, so an artifact "CRM summary" would
    // appear in the tasks as "crm summary".
    const std::string artifact = lower(t.expected_artifacts.front());
    EXPECT_EQ(t.example_tasks[1], "Prepare " + artifact + " from approved supplied materials.");
    EXPECT_EQ(t.example_tasks[2], "Review a proposed " + artifact +
                                      " against the stated criteria and identify missing evidence.");
    const pl::Department* d = department(pl::catalog(), t.group_id);
    // Shows that the template's group is a shipped department, and stops before the pointer is
    // dereferenced below if it is not.
    ASSERT_NE(d, nullptr);
    // The first hint repeats the department's context word for word, so a change to that text has
    // to reach each template of the department.
    EXPECT_EQ(t.onboarding_hints, (std::vector<std::string>{d->context, provider_hint}));
    EXPECT_EQ(t.requested_capabilities, std::vector<std::string>{"discuss"});
    EXPECT_EQ(t.default_work_mode, "supervised_draft");
    EXPECT_EQ(t.origin, "builtin");
  }
}

// Pins the current spread of sizes rather than rules of the code: the ranges are tighter than what
// validate() accepts, so new wording may need new numbers here.
TEST(RoleCatalog, ItemCountsAndCharacterRanges) {
  // Each map goes from a list length to the number of templates with that length.
  std::map<std::size_t, int> inputs, artifacts, handoffs;
  // Both ends are inclusive.
  const auto within = [](const std::string& text, std::size_t low, std::size_t high) {
    const std::size_t n = characters(text);
    return low <= n && n <= high;
  };
  for (const pl::RoleTemplate& t : pl::catalog().templates) {
    SCOPED_TRACE(t.id);
    ++inputs[t.required_inputs.size()];
    ++artifacts[t.expected_artifacts.size()];
    ++handoffs[t.suggested_collaborators.size()];
    // The ends are reached by real entries: "sales.sales-lead" has 16 characters and
    // "research-analytics.competitive-intelligence-analyst" has 51.
    EXPECT_TRUE(within(t.id, 16, 51)) << t.id;
    // "Sales Lead" gives the lower end of 10, and "Accounts Receivable / Payable Analyst" the
    // upper end of 37.
    EXPECT_TRUE(within(t.name, 10, 37)) << t.name;
    EXPECT_TRUE(within(t.role, 10, 32)) << t.role;
    EXPECT_TRUE(within(t.summary, 80, 127)) << t.summary;
    EXPECT_TRUE(within(t.persona, 90, 147)) << t.persona;
    const std::string suffix =
        " Missing context may permit a clearly bounded draft, but must not be silently invented.";
    for (std::size_t i = 0; i < t.required_inputs.size(); ++i) {
      std::string phrase = t.required_inputs[i];
      // Cuts off the fixed sentence so that the authored phrase alone is measured, with its
      // period. This relies on the last entry ending in the sentence: for a shorter string the
      // unsigned subtraction would wrap round.
      if (i + 1 == t.required_inputs.size()) phrase.resize(phrase.size() - suffix.size());
      EXPECT_TRUE(within(phrase, 5, 83)) << phrase;
    }
    // Only the first entry has to start with a capital, as the entries read like one sentence
    // split into items. The cast keeps std::isupper defined for bytes above 127.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(t.required_inputs.front()[0])));
    for (const std::string& a : t.expected_artifacts) EXPECT_TRUE(within(a, 5, 40)) << a;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(t.expected_artifacts.front()[0])));
    // The closing period sits on the last item for the same reason: joined together, the items end
    // as a sentence.
    EXPECT_TRUE(t.expected_artifacts.back().ends_with("."));
    // The size is asserted before element 0 is read, here and for the prohibited actions.
    ASSERT_EQ(t.quality_rubric.size(), 1u);
    EXPECT_TRUE(within(t.quality_rubric[0], 91, 141)) << t.quality_rubric[0];
    ASSERT_EQ(t.prohibited_actions.size(), 1u);
    EXPECT_TRUE(within(t.prohibited_actions[0], 80, 163)) << t.prohibited_actions[0];
    for (const std::string& h : t.suggested_collaborators) EXPECT_TRUE(within(h, 23, 98)) << h;
    EXPECT_TRUE(t.suggested_collaborators.back().ends_with("."));
    EXPECT_TRUE(within(t.example_tasks[0], 88, 133)) << t.example_tasks[0];
  }
  // Each set of counts adds up to the 63 templates: 3 + 27 + 32 + 1 here, 9 + 54 for artifacts and
  // 1 + 30 + 32 for handoffs.
  EXPECT_EQ(inputs, (std::map<std::size_t, int>{{3, 3}, {4, 27}, {5, 32}, {6, 1}}));
  EXPECT_EQ(artifacts, (std::map<std::size_t, int>{{3, 9}, {4, 54}}));
  EXPECT_EQ(handoffs, (std::map<std::size_t, int>{{1, 1}, {2, 30}, {3, 32}}));
}

// Every shipped template must be usable as a supervised draft's snapshot: it passes the template
// rules, and its role text leaves room for the application policy within the instruction limit.
TEST(RoleCatalog, EveryTemplatePassesTheRulesAndFitsTheInstructionLimit) {
  const pl::Catalog& c = pl::catalog();
  // Holds pointers into the shared catalog, which stays unchanged for the rest of the process, so
  // both lists can be walked together without copying templates.
  std::vector<const pl::RoleTemplate*> all;
  for (const auto& t : c.templates) all.push_back(&t);
  for (const auto& t : c.classic_templates) all.push_back(&t);
  for (const pl::RoleTemplate* t : all) {
    SCOPED_TRACE(t->id);
    const auto valid = t->validate();
    // error() may be read only when validation failed; gtest evaluates the streamed part in just
    // that case.
    EXPECT_TRUE(valid.has_value()) << valid.error();
    // Role text plus 791 bytes may reach exactly 16,000, so 15,209 bytes of role text is the most
    // that passes.
    EXPECT_LE(t->instructions().size() + policy_bytes, instruction_limit);
    // validate() applies the same bound, but here a failure prints the size that was measured.
    EXPECT_LE(t->to_json().size(), 32'000u);
  }
  // Department templates leave far more room than the classic one.
  for (const auto& t : c.templates) EXPECT_LE(t.instructions().size(), 3'000u) << t.id;
}

// The classic template is built differently from the department ones: a long persona, a group that
// is not shipped and mostly single-item lists. Its long texts are pinned by length instead of
// being copied here.
TEST(RoleCatalog, ClassicTemplate) {
  ASSERT_EQ(pl::catalog().classic_templates.size(), 1u);
  const pl::RoleTemplate& t = pl::catalog().classic_templates[0];
  // Here the id is not the group and role joined by a dot, unlike the department templates.
  EXPECT_EQ(t.id, "classic.development.architect");
  EXPECT_EQ(t.name, "Architect");
  EXPECT_EQ(t.role, "architect");
  EXPECT_EQ(t.content_version, 2u);
  EXPECT_EQ(t.schema_version, 1u);
  // 31 characters are the seven of "legacy-" plus 24 lower-case hexadecimal digits, which the next
  // lines check from position 7 on.
  ASSERT_EQ(t.group_id.size(), 31u);
  EXPECT_TRUE(t.group_id.starts_with("legacy-"));
  EXPECT_EQ(t.group_id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  // The group names no shipped department. The template still validates, since validate() checks
  // the form of group_id and not whether the department exists.
  EXPECT_EQ(department(pl::catalog(), t.group_id), nullptr);
  EXPECT_EQ(t.requested_capabilities, std::vector<std::string>{"discuss"});
  EXPECT_EQ(t.default_work_mode, "supervised_draft");
  EXPECT_EQ(t.origin, "builtin");
  EXPECT_EQ(characters(t.summary), 69u);
  // This one field takes most of the 15,209 bytes open to role text, so a longer persona soon
  // breaks the instruction limit test.
  EXPECT_EQ(characters(t.persona), 14'073u);
  // The line feeds pass into the role text unchanged, so this persona covers many lines there
  // although it has one label.
  EXPECT_EQ(std::count(t.persona.begin(), t.persona.end(), '\n'), 62);
  EXPECT_EQ(characters(t.decision_lens), 52u);
  EXPECT_EQ(characters(t.mission), 79u);
  EXPECT_EQ(characters(t.output_contract), 78u);
  // Nine lists share one shape, a single item of 30 to 60 characters. The remaining lists have
  // other sizes and are checked below.
  for (const auto* list : {&t.responsibilities, &t.required_inputs, &t.expected_artifacts,
                           &t.source_requirements, &t.quality_rubric, &t.prohibited_actions,
                           &t.approval_requirements, &t.escalation_conditions,
                           &t.suggested_collaborators}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_GE(characters(list->front()), 30u) << list->front();
    EXPECT_LE(characters(list->front()), 60u) << list->front();
  }
  // An empty list is allowed here because validate() has no rule for optional inputs; the role
  // text then shows the bare label.
  EXPECT_TRUE(t.optional_inputs.empty());
  ASSERT_EQ(t.onboarding_hints.size(), 1u);
  EXPECT_EQ(characters(t.onboarding_hints[0]), 100u);
  EXPECT_EQ(t.tags.size(), 3u);
  EXPECT_EQ(t.search_aliases.size(), 2u);
  ASSERT_EQ(t.example_tasks.size(), 1u);
  // A task of this length adds to the written JSON size but not to the role text, which leaves
  // example tasks out.
  EXPECT_EQ(characters(t.example_tasks[0]), 1'366u);
  // The mention matches the template's role, "architect".
  EXPECT_TRUE(t.example_tasks[0].starts_with("@architect "));
}

// Checks the parts of the catalog outside departments and templates, including links that the
// reader itself does not check.
TEST(RoleCatalog, SharedContractAliasesAndStarterTeams) {
  const pl::Catalog& c = pl::catalog();
  EXPECT_EQ(characters(c.shared_contract), 2'122u);
  // The contract is an opening paragraph, a blank line and then a list of rules. The first double
  // line feed separates the two parts.
  const std::size_t gap = c.shared_contract.find("\n\n");
  ASSERT_NE(gap, std::string::npos);
  const std::string opening = c.shared_contract.substr(0, gap);
  // The opening must be a single line, however long.
  EXPECT_EQ(opening.find('\n'), std::string::npos);
  EXPECT_EQ(std::count(opening.begin(), opening.end(), '.'), 2);  // two sentences
  std::vector<std::string> rules;
  // Splits the rest into lines. The bound includes the end of the text, so a final line feed would
  // add an empty tenth rule and fail the count below.
  for (std::size_t at = gap + 2; at <= c.shared_contract.size();) {
    // find gives npos when no line feed is left; taking the smaller value makes the last line run
    // to the end of the text.
    const std::size_t end = std::min(c.shared_contract.find('\n', at), c.shared_contract.size());
    rules.push_back(c.shared_contract.substr(at, end - at));
    // Steps over the line feed. After the last line this is one past the size, which ends the
    // loop.
    at = end + 1;
  }
  ASSERT_EQ(rules.size(), 9u);
  for (const std::string& r : rules) EXPECT_TRUE(r.starts_with("- ")) << r;

  // The order is part of the check. Two old names may lead to the same department, as "Admin" and
  // "Administration" do, and their capitals are kept.
  const std::vector<pl::DepartmentAlias> aliases = {{"Admin", "administration"},
                                                    {"Administration", "administration"},
                                                    {"Sales", "sales"},
                                                    {"Support", "customer-support"},
                                                    {"Customer Support", "customer-support"}};
  EXPECT_EQ(c.legacy_equivalence_mapping, aliases);

  // A local shape for the expected values, since the catalog keeps starter teams as raw JSON
  // without a type of their own.
  struct Team {
    std::string id, name;
    std::vector<std::string> templates;
  };
  // A team's id need not be a department id: the team "research" takes its templates from
  // "research-analytics".
  const std::vector<Team> teams = {
      {"sales", "Sales Team", {"sales.sales-lead", "sales.account-executive", "sales.sales-operations-analyst"}},
      {"administration", "Administration Team", {"administration.executive-assistant", "administration.administrative-coordinator", "administration.meeting-action-coordinator"}},
      {"customer-support", "Customer Support Team", {"customer-support.support-lead", "customer-support.customer-support-specialist", "customer-support.technical-support-specialist"}},
      {"engineering", "Engineering Team", {"engineering.engineering-lead", "engineering.backend-developer", "engineering.frontend-developer", "engineering.qa-test-engineer"}},
      {"research", "Research Team", {"research-analytics.research-analyst", "research-analytics.data-analyst", "research-analytics.competitive-intelligence-analyst"}},
      {"marketing", "Marketing Team", {"marketing.marketing-strategist", "marketing.content-copywriter", "marketing.seo-content-researcher", "marketing.campaign-performance-analyst"}},
  };
  // Stops on a mismatch, because the loop below indexes both lists.
  ASSERT_EQ(c.starter_teams.size(), teams.size());
  // Gathers the department template ids, without the classic one, for the membership check at the
  // end.
  std::set<std::string> ids;
  for (const auto& t : c.templates) ids.insert(t.id);
  for (std::size_t i = 0; i < teams.size(); ++i) {
    const common::json::Value& v = c.starter_teams[i];
    ASSERT_TRUE(v.is_object());
    // Exactly three keys, so one added to a team has to be covered here as well.
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.find("id")->as_string(), teams[i].id);
    EXPECT_EQ(v.find("name")->as_string(), teams[i].name);
    std::vector<std::string> listed;
    for (const auto& e : v.find("templates")->as_array()) listed.push_back(e.as_string());
    EXPECT_EQ(listed, teams[i].templates);
    // Reading a catalog does not compare team members with templates, so a misspelled id would
    // load without an error and show up here.
    for (const std::string& id : listed) EXPECT_TRUE(ids.contains(id)) << id;
  }
}

// ---- reading catalog documents ----

namespace {

// A minimal document: every required key, in table order.
std::string document(std::string_view departments = "[]", std::string_view aliases = "[]",
                     std::string_view extra = "") {
  // `extra` goes in between two keys, so a caller has to end it with a comma. The starter teams
  // hold a number, a string and an object to show that their shape is not checked.
  return std::string(R"({"schema_version":1,"content_version":2,"shared_contract":"x","departments":)") +
         std::string(departments) + R"(,"templates":[],)" + std::string(extra) +
         R"("legacy_equivalence_mapping":)" + std::string(aliases) + R"(,"starter_teams":[1,"two",{}]})";
}

// One complete department with the id "sales", for cases that need an alias target or must fail
// for another reason than a missing department.
constexpr std::string_view sales_department =
    R"([{"id":"sales","name":"S","description":"d","context":"c","icon_key":"department","order":0,"origin":"builtin","archived":false,"revision":1}])";

}  // namespace

// Covers the freedom the format allows: a final line feed, unknown top-level keys, a missing
// classic list, and records written as arrays of values.
TEST(RoleCatalogReader, AcceptsTheRecordsItDescribes) {
  const auto plain = pl::catalog_from_text(document() + "\n");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // The minimal document has no classic_templates key, so this shows the default taking effect.
  EXPECT_TRUE(plain->classic_templates.empty());
  EXPECT_EQ(plain->starter_teams.size(), 3u);  // starter teams are kept whatever they hold
  // Unknown top-level keys are skipped, whatever their value.
  EXPECT_TRUE(pl::catalog_from_text(document("[]", "[]", R"("later":{"x":[null]},)")).has_value());
  // Two aliases may name one department.
  const auto aliased = pl::catalog_from_text(document(
      sales_department, R"([{"alias":"Sales","department_id":"sales"},["Selling","sales"]])"));
  ASSERT_TRUE(aliased.has_value()) << aliased.error();
  // The second alias was written as the array ["Selling","sales"], so this also checks that array
  // values go to fields in table order.
  EXPECT_EQ(aliased->legacy_equivalence_mapping[1].alias, "Selling");
  // A department may be given as the array of its nine values.
  EXPECT_TRUE(pl::catalog_from_text(document(
                  R"([["sales","S","d","c","department",0,"builtin",false,1]])",
                  R"([{"alias":"Sales","department_id":"sales"}])"))
                  .has_value());
}

// Reading faults carry the fixed prefix, while the two stray-alias cases at the end do not. Each
// text is meant to break one rule, so its message is not hidden by an earlier one.
TEST(RoleCatalogReader, RefusesBrokenDocumentsWithTheFatalMessage) {
  struct Case {
    std::string text;
    std::string starts;  // the message without its position
  };
  // Removes the text "departments":[], with its quotes and comma, 17 characters in all, which
  // leaves valid JSON without a required key.
  std::string no_departments = document();
  no_departments.replace(no_departments.find(R"("departments":[],)"), 17, "");
  // Some inputs are exact to the character. The first 40 characters end just after the second
  // comma, where a key must follow. In [1,2,3] the 3 is the sixth character, hence column 6. A
  // department with eight values is reported by its length, one with ten as trailing characters.
  const std::vector<Case> cases = {
      {no_departments, "validated bundled role catalog: missing field `departments` at line 1"},
      {document() + "x", "validated bundled role catalog: trailing characters at line 1"},
      {document().substr(0, 40), "validated bundled role catalog: EOF while parsing"},
      {document(R"([{"id":"sales","name":"S","description":"d","context":"c","icon_key":"department","order":0,"origin":"builtin","archived":false,"revision":1,"colour":"red"}])"),
       "validated bundled role catalog: unknown field `colour`, expected one of `id`, `name`, `description`, "
       "`context`, `icon_key`, `order`, `origin`, `archived`, `revision` at line 1"},
      {document(sales_department, R"([{"alias":"Sales","department_id":"sales","note":1}])"),
       "validated bundled role catalog: unknown field `note`, expected `alias` or `department_id` at line 1"},
      {document(sales_department, R"([{"alias":"Sales","alias":"Sales","department_id":"sales"}])"),
       "validated bundled role catalog: duplicate field `alias` at line 1"},
      {document("{}"), "validated bundled role catalog: invalid type: map, expected a sequence at line 1"},
      {document(R"([["sales","S","d","c","department",0,"builtin",false]])"),
       "validated bundled role catalog: invalid length 8, expected struct Department with 9 elements"},
      // Values beyond the record's fields are met as a streaming reader meets them.
      {document(R"([["sales","S","d","c","department",0,"builtin",false,1,2]])"),
       "validated bundled role catalog: trailing characters at line 1"},
      {R"([1,2,"contract"])", "validated bundled role catalog: invalid length 3, expected struct Catalog with 8 elements"},
      {"[1,2,3]", "validated bundled role catalog: invalid type: integer `3`, expected a string at line 1 column 6"},
      {"\"catalog\"", "validated bundled role catalog: invalid type: string \"catalog\", expected struct Catalog"},
      {document("[]", "[]", R"("classic_templates":[{"id":"x"}],)"),
       "validated bundled role catalog: missing field `content_version`"},
      {document(sales_department, R"([{"alias":"Sales","department_id":"Sales"}])"),
       "Department alias must target a shipped department"},
      {document("[]", R"([{"alias":"Sales","department_id":"sales"}])"),
       "Department alias must target a shipped department"},
  };
  for (const Case& c : cases) {
    const auto read = pl::catalog_from_text(c.text);
    // Prints the input text when a document is wrongly accepted, and stops before error() is read
    // on a success.
    ASSERT_FALSE(read.has_value()) << c.text;
    // Compares the beginning only, so cases that leave out the position do not depend on the exact
    // column.
    EXPECT_TRUE(read.error().starts_with(c.starts)) << read.error();
  }
}

// ---- template rules ----

namespace {

// Returns a copy of the first shipped template, which callers may change freely without touching
// the shared catalog.
pl::RoleTemplate sound_template() {
  pl::RoleTemplate t = pl::catalog().templates.front();
  return t;
}

}  // namespace

// Runs a table of single edits against a template that is known to pass, so a refusal comes from
// the edit. Cases that break several rules at once show which check runs first.
TEST(RoleTemplateRules, EachStepRefusesWithItsSentence) {
  const std::string identity = "Invalid role template identity, version or requested work mode";
  const std::string size = "Role template exceeds the bounded instruction size";
  const std::string incomplete = "Role template content is incomplete";
  const std::string details = "Role template is missing required details";
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(pl::RoleTemplate&);
    std::string expected;  // "" for success
  };
  // Limits are tested from both sides: an id of 128 bytes passes and one of 129 fails, a hint of
  // 8,000 passes and one of 8,001 fails. A name of blanks passes, since the name is tested for
  // emptiness and not for blankness.
  const Case cases[] = {
      {"as shipped", [](pl::RoleTemplate&) {}, ""},
      {"schema 2", [](pl::RoleTemplate& t) { t.schema_version = 2; }, identity},
      {"content 0", [](pl::RoleTemplate& t) { t.content_version = 0; }, identity},
      {"mixed id", [](pl::RoleTemplate& t) { t.id = "Ab_9-x.Y.z"; }, ""},
      {"id with blank", [](pl::RoleTemplate& t) { t.id = "a b"; }, identity},
      {"id with slash", [](pl::RoleTemplate& t) { t.id = "a/b"; }, identity},
      {"id non-ASCII", [](pl::RoleTemplate& t) { t.id = "caf\xC3\xA9"; }, identity},
      {"id 128 bytes", [](pl::RoleTemplate& t) { t.id = std::string(128, 'a'); }, ""},
      {"id 129 bytes", [](pl::RoleTemplate& t) { t.id = std::string(129, 'a'); }, identity},
      {"empty id", [](pl::RoleTemplate& t) { t.id.clear(); }, identity},
      {"group with dots", [](pl::RoleTemplate& t) { t.group_id = "a.b"; }, ""},
      {"empty group", [](pl::RoleTemplate& t) { t.group_id.clear(); }, identity},
      {"role with dot", [](pl::RoleTemplate& t) { t.role = "a.b"; }, identity},
      {"role underscore", [](pl::RoleTemplate& t) { t.role = "a_B-9"; }, ""},
      {"name 64 wide", [](pl::RoleTemplate& t) {
         // Sixty-four euro signs take 192 bytes, which shows that the name limit counts
         // characters.
         t.name.clear();
         for (int i = 0; i < 64; ++i) t.name += "\xE2\x82\xAC";
       }, ""},
      {"name 65", [](pl::RoleTemplate& t) { t.name = std::string(65, 'n'); }, identity},
      {"name blanks", [](pl::RoleTemplate& t) { t.name = "   "; }, ""},
      {"empty name", [](pl::RoleTemplate& t) { t.name.clear(); }, identity},
      {"interactive", [](pl::RoleTemplate& t) { t.default_work_mode = "interactive"; }, identity},
      {"no capability", [](pl::RoleTemplate& t) { t.requested_capabilities.clear(); }, identity},
      {"Discuss", [](pl::RoleTemplate& t) { t.requested_capabilities = {"Discuss"}; }, identity},
      {"two capabilities", [](pl::RoleTemplate& t) { t.requested_capabilities = {"discuss", "inspect"}; }, identity},
      {"identity before size", [](pl::RoleTemplate& t) {
         // Breaks the identity, size and blank-text rules together; the identity sentence must
         // win.
         t.schema_version = 0;
         t.persona = std::string(40'000, 'p');
         t.summary = " ";
       }, identity},
      {"too large", [](pl::RoleTemplate& t) { t.tags = {std::string(32'000, 't')}; }, size},
      {"too large and blank", [](pl::RoleTemplate& t) {
         // The summary is blank too, but size is checked before content, so the size sentence is
         // expected.
         t.summary = " ";
         t.tags = {std::string(32'000, 't')};
       }, size},
      {"blank summary", [](pl::RoleTemplate& t) {
         // The blank summary is reported and the empty list is not, because texts are checked
         // before lists.
         t.summary = " \n \n";
         t.responsibilities.clear();
       }, incomplete},
      {"blank lens", [](pl::RoleTemplate& t) { t.decision_lens = "\xC2\xA0"; }, incomplete},
      {"blank contract", [](pl::RoleTemplate& t) { t.output_contract.clear(); }, incomplete},
      {"no responsibilities", [](pl::RoleTemplate& t) { t.responsibilities.clear(); }, details},
      {"blank task", [](pl::RoleTemplate& t) { t.example_tasks[1] = "   "; }, details},
      {"hint 8001", [](pl::RoleTemplate& t) { t.onboarding_hints[0] = std::string(8'001, 'h'); }, details},
      {"hint 8000", [](pl::RoleTemplate& t) { t.onboarding_hints[0] = std::string(8'000, 'h'); }, ""},
      {"no escalation", [](pl::RoleTemplate& t) { t.escalation_conditions.clear(); }, details},
      {"free lists", [](pl::RoleTemplate& t) {
         // These fields have no rule of their own: empty lists, a blank item and one of 9,000
         // bytes, above the 8,000 limit for checked lists, all pass while the whole stays within
         // the written size.
         t.optional_inputs.clear();
         t.suggested_collaborators = {" ", std::string(9'000, 'c')};
         t.tags.clear();
         t.search_aliases.clear();
         t.origin = "elsewhere";
       }, ""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    pl::RoleTemplate t = sound_template();
    c.change(t);
    const auto result = t.validate();
    // An empty expected text stands for success, so a refusal with an empty sentence could not be
    // described in this table.
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), c.expected) << c.what;
    }
  }
}

// Builds a template of exactly 32,000 written bytes, then adds one byte more, to show on which
// side of the limit each falls.
TEST(RoleTemplateRules, WrittenSizeBoundIsInclusive) {
  pl::RoleTemplate t = sound_template();
  // An empty tag is put in first so that its quotes are already part of the measured size; from
  // then on a plain letter adds exactly one byte.
  t.tags = {""};
  const std::size_t base = t.to_json().size();
  // If the base were 5,000 bytes, the tag would get 27,000 letters.
  t.tags = {std::string(32'000 - base, 't')};
  // Confirms the arithmetic before the limit is tested; otherwise a wrong size could make the next
  // check pass for no good reason.
  ASSERT_EQ(t.to_json().size(), 32'000u);
  EXPECT_TRUE(t.validate().has_value());
  // Brings the written size to 32,001 bytes, the smallest that is refused.
  t.tags[0] += 't';
  EXPECT_EQ(t.validate().error(), "Role template exceeds the bounded instruction size");
}

// Compares the whole text, so a changed label, order or separator fails, as would a line feed at
// the end.
TEST(RoleTemplateInstructions, FifteenLabelledLinesInTheirOwnOrder) {
  // Starts from an empty template and sets just what the text shows; instructions() does not
  // validate, so the missing id does not matter.
  pl::RoleTemplate t;
  t.name = "N";
  t.persona = "P";
  t.decision_lens = "D";
  t.mission = "M";
  // The second item contains the separator itself, which comes through unchanged and looks like a
  // third item in the result.
  t.responsibilities = {"r1", "r2; still r2"};
  t.required_inputs = {"i"};
  // Left empty on purpose: the label must still appear, followed by its space and nothing else.
  t.optional_inputs = {};
  t.expected_artifacts = {"a1", "a2", "a3"};
  t.quality_rubric = {"q"};
  t.prohibited_actions = {"x"};
  t.approval_requirements = {"h"};
  t.escalation_conditions = {"e"};
  t.suggested_collaborators = {};
  t.source_requirements = {"s1", "s2"};
  // The line feed inside the value is kept, so the fifteen labelled entries make sixteen lines of
  // text.
  t.output_contract = "line one\nline two";
  // A marker that must be missing from the result, as must the tag below.
  t.summary = "not shown";
  t.tags = {"not shown"};
  EXPECT_EQ(t.instructions(),
            "Role content (no authority or tool grants): N\n"
            "Persona: P\n"
            "Decision lens: D\n"
            "Mission: M\n"
            "Responsibilities: r1; r2; still r2\n"
            "Required context (ask only when needed): i\n"
            "Optional context: \n"
            "Expected outputs: a1; a2; a3\n"
            "Quality criteria: q\n"
            "Prohibited actions: x\n"
            "Human approvals: h\n"
            "Escalation conditions: e\n"
            "Suggested handoffs (not authority to contact): \n"
            "Evidence: s1; s2\n"
            "Output contract: line one\nline two");
  // Fields outside the text do not change it.
  pl::RoleTemplate other = t;
  // Changes three fields that the text leaves out; the same output shows that none of them has an
  // effect.
  other.id = "other";
  other.summary = "other";
  other.tags = {"a", "b"};
  EXPECT_EQ(other.instructions(), t.instructions());
}
