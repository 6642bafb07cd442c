"""The built-in role catalog is generated from its authored source; the checked-in output must be
what the generator makes of the checked-in source, and the generator must refuse prose that
breaks the catalog's counts and ranges."""

import json
import os
import re
import subprocess
from pathlib import Path

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
GENERATOR = SOURCE / "scripts" / "generate_role_catalog.py"
PYTHON = "/usr/bin/python3"


def run(*args):
    return subprocess.run([PYTHON, str(GENERATOR), *args], capture_output=True, text=True)


def test_checked_in_catalog_is_up_to_date():
    result = run("--check")
    assert result.returncode == 0, result.stderr


def test_embedded_document_is_the_pretty_json_the_generator_prints():
    printed = run("--json")
    assert printed.returncode == 0, printed.stderr
    inc = (SOURCE / "common" / "role_catalog_document.inc").read_text(encoding="utf-8")
    embedded = re.search(r'R"catalog\((.*)\)catalog"', inc, re.S).group(1)
    assert embedded == printed.stdout
    document = json.loads(embedded)
    assert json.dumps(document, indent=2, ensure_ascii=False) + "\n" == embedded
    assert list(document) == ["schema_version", "content_version", "shared_contract", "departments",
                              "templates", "classic_templates", "legacy_equivalence_mapping",
                              "starter_teams"]


def test_generator_refuses_prose_outside_its_ranges(tmp_path):
    text = (SOURCE / "data" / "role_catalog.toml").read_text(encoding="utf-8")
    cases = {
        "summary": text.replace('summary = "Shapes the sales plan,', 'summary = "' + "x" * 120 + ' Shapes the sales plan,', 1),
        "counts": text.replace('  "Communication policy for prospects and customers.",\n', '', 1)
                      .replace('  "Team capacity and territory assignments",\n',
                               '  "Communication policy for prospects and customers.",\n', 1),
        "full stop": text.replace('"forecast assumptions summary."', '"forecast assumptions summary"', 1),
    }
    expected = {
        "summary": "summary has",
        "counts": "required_inputs counts",
        "full stop": "does not end with a full stop",
    }
    for name, changed in cases.items():
        assert changed != text, name
        path = tmp_path / f"{name.replace(' ', '_')}.toml"
        path.write_text(changed, encoding="utf-8")
        result = run("--source", str(path), "--json")
        assert result.returncode == 2, name
        assert expected[name] in result.stderr, (name, result.stderr)
