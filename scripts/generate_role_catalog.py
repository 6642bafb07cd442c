#!/usr/bin/python3
"""Builds the built-in role catalog document from its authored source.

The source (data/role_catalog.toml) holds only what a person writes: the departments, each role's
own prose, the classic template, the aliases and the starter teams. Every field that repeats or
follows from another (ids, tags, aliases, the copied summary and persona, the fixed texts, the
second and third example task, the onboarding hints) is derived here, so the catalog cannot drift
from its own rules. The script checks the counts and character ranges before writing anything.

Writes common/role_catalog_document.inc, the document as one raw string literal (generated data,
included by common/profile_library_catalog.cpp).

    scripts/generate_role_catalog.py           # regenerate
    scripts/generate_role_catalog.py --check   # exit 1 when the checked-in output is stale
    scripts/generate_role_catalog.py --json    # print the document
    scripts/generate_role_catalog.py --source FILE --json   # build from another source
"""

import collections
import json
import pathlib
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCE = ROOT / "data" / "role_catalog.toml"
OUTPUT = ROOT / "common" / "role_catalog_document.inc"

MISSING_CONTEXT = " Missing context may permit a clearly bounded draft, but must not be silently invented."
OPTIONAL_INPUTS = [
    "Relevant tone, language, timezone or currency when supplied",
    "Approved internal draft artifact references",
]
OUTPUT_CONTRACT = (
    "outcome or draft; concise supporting rationale; sources and dates; assumptions/unknowns; "
    "artifact references where real; proposed next action/owner; review or approval required; "
    "truthful completion state. Adapt headings to the task rather than producing a long form for "
    "every reply. Do not request or store hidden chain-of-thought."
)
SOURCE_REQUIREMENTS = [
    "Use only authorized supplied context; cite actual sources and relevant dates.",
    "Separate facts, assumptions, recommendations and unavailable evidence.",
]
APPROVAL = ("Consequential decisions belong to the authorized human; no external action is "
            "provided by this template.")
PROVIDER_HINT = ("Choose and authenticate a supported provider, or save unconfigured. Ask only for "
                 "unresolved context needed for the assigned task.")

# Character ranges of the authored department-template prose.
RANGES = {
    "summary": (80, 127),
    "persona": (90, 147),
    "input": (5, 83),
    "artifact": (5, 40),
    "quality": (91, 141),
    "prohibited": (80, 163),
    "handoff": (23, 98),
    "task": (88, 133),
}
# How many templates carry how many items.
DISTRIBUTIONS = {
    "inputs": {3: 3, 4: 27, 5: 32, 6: 1},
    "artifacts": {3: 9, 4: 54},
    "handoffs": {1: 1, 2: 30, 3: 32},
}
# The classic template's authored sizes, in characters.
CLASSIC_SIZES = {
    "summary": 69,
    "persona": 14073,
    "decision_lens": 52,
    "mission": 79,
    "output_contract": 78,
    "example_task": 1366,
    "onboarding_hint": 100,
}
CLASSIC_ITEM_RANGE = (30, 60)
PERSONA_LINES = 63
SHARED_CONTRACT_SIZE = 2122


class CatalogError(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CatalogError(message)


def check_range(text, key, where):
    low, high = RANGES[key]
    check(low <= len(text) <= high, f"{where}: {key} has {len(text)} characters, not {low} to {high}: {text!r}")


def department_template(dept, src):
    where = f"{dept['id']}.{src['role']}"
    for key in ("summary", "persona", "quality", "prohibited", "task"):
        check_range(src[key], key, where)
    for item in src["inputs"]:
        check_range(item, "input", where)
    for item in src["artifacts"]:
        check_range(item, "artifact", where)
    for item in src["handoffs"]:
        check_range(item, "handoff", where)
    for key in ("inputs", "artifacts"):
        items = src[key]
        check(items[0][0].isupper(), f"{where}: the first of {key} is not capitalised")
        check(items[-1].endswith("."), f"{where}: the last of {key} does not end with a full stop")
        check(all(not i.endswith(".") for i in items[:-1]), f"{where}: only the last of {key} ends with a full stop")
    check(src["handoffs"][-1].endswith("."), f"{where}: the last handoff does not end with a full stop")
    first_artifact = src["artifacts"][0].lower()
    return {
        "id": f"{dept['id']}.{src['role']}",
        "content_version": 1,
        "schema_version": 1,
        "group_id": dept["id"],
        "name": src["name"],
        "role": src["role"],
        "summary": src["summary"],
        "persona": src["persona"],
        "decision_lens": src["persona"],
        "mission": src["summary"],
        "responsibilities": [src["summary"]],
        "required_inputs": src["inputs"][:-1] + [src["inputs"][-1] + MISSING_CONTEXT],
        "optional_inputs": list(OPTIONAL_INPUTS),
        "expected_artifacts": list(src["artifacts"]),
        "output_contract": OUTPUT_CONTRACT,
        "source_requirements": list(SOURCE_REQUIREMENTS),
        "quality_rubric": [src["quality"]],
        "prohibited_actions": [src["prohibited"]],
        "approval_requirements": [APPROVAL],
        "escalation_conditions": [src["prohibited"]],
        "suggested_collaborators": list(src["handoffs"]),
        "tags": [dept["id"], src["role"], "drafting", "analysis"],
        "search_aliases": [src["role"].replace("-", " ")],
        "example_tasks": [
            src["task"],
            f"Prepare {first_artifact} from approved supplied materials.",
            f"Review a proposed {first_artifact} against the stated criteria and identify missing evidence.",
        ],
        "onboarding_hints": [dept["context"], PROVIDER_HINT],
        "requested_capabilities": ["discuss"],
        "default_work_mode": "supervised_draft",
        "origin": "builtin",
    }


def classic_template(src):
    persona = src["persona"].rstrip("\n")
    check(len(persona.split("\n")) == PERSONA_LINES, f"classic persona has {len(persona.split(chr(10)))} lines, not {PERSONA_LINES}")
    sizes = {
        "summary": src["summary"],
        "persona": persona,
        "decision_lens": src["decision_lens"],
        "mission": src["mission"],
        "output_contract": src["output_contract"],
        "example_task": src["example_task"],
        "onboarding_hint": src["onboarding_hint"],
    }
    for key, text in sizes.items():
        check(len(text) == CLASSIC_SIZES[key], f"classic {key} has {len(text)} characters, not {CLASSIC_SIZES[key]}")
    for key in ("responsibility", "required_input", "expected_artifact", "source_requirement", "quality",
                "prohibited", "approval", "escalation", "handoff"):
        low, high = CLASSIC_ITEM_RANGE
        check(low <= len(src[key]) <= high, f"classic {key} has {len(src[key])} characters, not {low} to {high}")
    group = src["group_id"]
    check(group.startswith("legacy-") and len(group) == 31 and all(c in "0123456789abcdef" for c in group[7:]),
          "classic group_id must be legacy- and 24 lowercase hexadecimal digits")
    check(len(src["tags"]) == 3 and len(src["search_aliases"]) == 2, "classic tags or aliases miscounted")
    return {
        "id": "classic.development.architect",
        "content_version": 2,
        "schema_version": 1,
        "group_id": group,
        "name": "Architect",
        "role": "architect",
        "summary": src["summary"],
        "persona": persona,
        "decision_lens": src["decision_lens"],
        "mission": src["mission"],
        "responsibilities": [src["responsibility"]],
        "required_inputs": [src["required_input"]],
        "optional_inputs": [],
        "expected_artifacts": [src["expected_artifact"]],
        "output_contract": src["output_contract"],
        "source_requirements": [src["source_requirement"]],
        "quality_rubric": [src["quality"]],
        "prohibited_actions": [src["prohibited"]],
        "approval_requirements": [src["approval"]],
        "escalation_conditions": [src["escalation"]],
        "suggested_collaborators": [src["handoff"]],
        "tags": list(src["tags"]),
        "search_aliases": list(src["search_aliases"]),
        "example_tasks": [src["example_task"]],
        "onboarding_hints": [src["onboarding_hint"]],
        "requested_capabilities": ["discuss"],
        "default_work_mode": "supervised_draft",
        "origin": "builtin",
    }


def build(source):
    contract = source["shared_contract"].rstrip("\n")
    check(len(contract) == SHARED_CONTRACT_SIZE, f"shared contract has {len(contract)} characters, not {SHARED_CONTRACT_SIZE}")
    blocks = contract.split("\n\n")
    check(len(blocks) == 2, "shared contract must be an opening paragraph and a list")
    rules = blocks[1].split("\n")
    check(len(rules) == 9 and all(r.startswith("- ") for r in rules), "shared contract must list nine rules")

    departments = []
    templates = []
    for order, dept in enumerate(source["departments"]):
        departments.append({
            "id": dept["id"],
            "name": dept["name"],
            "description": dept["description"],
            "context": dept["context"],
            "icon_key": "department",
            "order": order,
            "origin": "builtin",
            "archived": False,
            "revision": 1,
        })
        for src in dept["templates"]:
            templates.append(department_template(dept, src))

    check(len(departments) == 15, f"{len(departments)} departments, not 15")
    check(len(templates) == 63, f"{len(templates)} templates, not 63")
    check(len({t["id"] for t in templates}) == 63, "template ids repeat")
    check(len({t["role"] for t in templates}) == 63, "template roles repeat")
    for key, field in (("inputs", "required_inputs"), ("artifacts", "expected_artifacts"),
                       ("handoffs", "suggested_collaborators")):
        counts = dict(sorted(collections.Counter(len(t[field]) for t in templates).items()))
        check(counts == DISTRIBUTIONS[key], f"{field} counts {counts}, not {DISTRIBUTIONS[key]}")

    ids = {t["id"] for t in templates}
    dept_ids = {d["id"] for d in departments}
    for alias in source["aliases"]:
        check(alias["department_id"] in dept_ids, f"alias {alias['alias']} names no department")
    for team in source["starter_teams"]:
        for template in team["templates"]:
            check(template in ids, f"starter team {team['id']} names unknown template {template}")

    return {
        "schema_version": 1,
        "content_version": 2,
        "shared_contract": contract,
        "departments": departments,
        "templates": templates,
        "classic_templates": [classic_template(source["classic"])],
        "legacy_equivalence_mapping": [
            {"alias": a["alias"], "department_id": a["department_id"]} for a in source["aliases"]
        ],
        "starter_teams": [
            {"id": t["id"], "name": t["name"], "templates": list(t["templates"])}
            for t in source["starter_teams"]
        ],
    }


def document_text(catalog):
    return json.dumps(catalog, indent=2, ensure_ascii=False) + "\n"


def inc_text(document):
    delimiter = "catalog"
    assert f'){delimiter}"' not in document
    return (
        "// Generated by scripts/generate_role_catalog.py from data/role_catalog.toml; do not edit.\n"
        "// Regenerate with: scripts/generate_role_catalog.py\n"
        f'R"{delimiter}({document}){delimiter}"\n'
    )


def main(argv):
    source_path = SOURCE
    if "--source" in argv:
        source_path = pathlib.Path(argv[argv.index("--source") + 1])
    with open(source_path, "rb") as f:
        source = tomllib.load(f)
    try:
        document = document_text(build(source))
    except CatalogError as e:
        print(f"role catalog: {e}", file=sys.stderr)
        return 2
    if "--json" in argv:
        sys.stdout.write(document)
        return 0
    text = inc_text(document)
    if "--check" in argv:
        current = OUTPUT.read_text(encoding="utf-8") if OUTPUT.exists() else ""
        if current != text:
            print(f"{OUTPUT.relative_to(ROOT)} is stale; run scripts/generate_role_catalog.py", file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
