"""Each benchmark's usage names the variables it reads: the first lines of bench/*.cpp (and the
docstring of bench/relay_compare.py) and the README's table of benchmark variables. What a
benchmark reads is taken from its source: its own getenv calls and those of the helpers of
bench/served_server.h that it calls, and the temporary folder (TMPDIR) wherever it asks for it."""

import os
import re
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
BENCH = SOURCE / "bench"

# The helpers of bench/served_server.h and the variable each reads.
HELPERS = {"server_program": "QM_SERVER", "base_server_program": "QM_BASE_SERVER", "bench_root": "QM_BENCH_DIR"}


def call_arguments(text, name):
    """The argument lists of every call of `name` in `text`, split at their top-level commas."""
    calls = []
    for match in re.finditer(rf"\b{name}\(", text):
        depth, start, arguments = 1, match.end(), []
        i = start
        while depth:
            c = text[i]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
            elif c == "," and depth == 1:
                arguments.append(text[start:i].strip())
                start = i + 1
            i += 1
        arguments.append(text[start:i - 1].strip())
        calls.append([a for a in arguments if a])
    return calls


def variables_read(path):
    text = path.read_text()
    found = set(re.findall(r'getenv\("([A-Z][A-Z0-9_]*)"\)', text))
    found |= set(re.findall(r'env_number\("([A-Z][A-Z0-9_]*)"', text))
    found |= set(re.findall(r'os\.environ(?:\.get\(|\[)"([A-Z][A-Z0-9_]*)"', text))
    for helper, variable in HELPERS.items():
        if re.search(rf"\b(?:bench::)?{helper}\(\)", text):
            found.add(variable)
    # A scratch folder under the default root reads QM_BENCH_DIR through bench_root().
    if any(len(arguments) == 2 for arguments in call_arguments(text, "scratch_dir")):
        found.add("QM_BENCH_DIR")
    if "temp_directory_path()" in text or any(not any(a.startswith("dir=") for a in arguments)
                                               for arguments in call_arguments(text, r"tempfile\.mkdtemp")):
        found.add("TMPDIR")
    return found


def usage_text(path):
    """The comment a benchmark opens with: the leading // lines, or the module docstring."""
    text = path.read_text()
    if path.suffix == ".py":
        return re.search(r'^"""(.*?)"""', text.split("\n", 1)[1], re.S)[1]
    lines = []
    for line in text.splitlines():
        if not line.startswith("//"):
            break
        lines.append(line)
    return "\n".join(lines)


def named_in_usage(path):
    """The variables that start a line of the usage as NAME=... (a command's arguments such as
    relay_compare.py's NAME=PROGRAM are mid-line)."""
    return set(re.findall(r"^(?://)?\s*([A-Z][A-Z0-9_]*)=", usage_text(path), re.M))


def readme_table():
    """The README's rows of benchmark variables: benchmark name -> the variables its row names."""
    text = (SOURCE / "README.md").read_text()
    match = re.search(r"^\| benchmark \| variables \|\n\| --- \| --- \|\n((?:\|.*\|\n)+)", text, re.M)
    assert match, "the README has a table of the benchmarks' variables"
    rows = {}
    for line in match[1].splitlines():
        names, variables = [cell.strip() for cell in line.strip("|").split("|")]
        for name in re.findall(r"`([\w.]+)`", names):
            rows[name] = set(re.findall(r"`([A-Z][A-Z0-9_]*)`", variables))
    return rows


BENCHMARKS = sorted(BENCH.glob("*.cpp")) + [BENCH / "relay_compare.py"]


def table_name(path):
    return path.name if path.suffix == ".py" else path.stem


def test_the_finder_sees_what_a_benchmark_reads(tmp_path):
    # The finder itself, on small sources, so that a benchmark that reads nothing is not just one
    # the finder missed.
    cases = [
        ('x = std::getenv("QM_A"); y = bench::env_number("QM_B", 2);', {"QM_A", "QM_B"}),
        ("bench::server_program(); bench::base_server_program();", {"QM_SERVER", "QM_BASE_SERVER"}),
        ('bench::scratch_dir("load", name);', {"QM_BENCH_DIR"}),
        ('bench::scratch_dir("load", f(a, b), fs::temp_directory_path());', {"TMPDIR"}),
        ('fs::path dir = "/tmp/fixed";', set()),
    ]
    for source, expected in cases:
        path = tmp_path / "case.cpp"
        path.write_text(source)
        assert variables_read(path) == expected, source
    path = tmp_path / "case.py"
    path.write_text('a = tempfile.mkdtemp(prefix="x")\nb = os.environ.get("QM_C")\n')
    assert variables_read(path) == {"TMPDIR", "QM_C"}
    path.write_text('a = tempfile.mkdtemp(prefix="x", dir="/dev/shm")\n')
    assert variables_read(path) == set()


@pytest.mark.parametrize("path", BENCHMARKS, ids=table_name)
def test_each_benchmark_names_the_variables_it_reads(path):
    read = variables_read(path)
    usage = usage_text(path)
    named = named_in_usage(path)
    assert not read - named, f"{path.name} reads {sorted(read - named)} but its usage does not name them"
    # Every benchmark says how it is run.
    assert f"bench/{path.name if path.suffix == '.py' else path.stem}" in usage, path.name
    rows = readme_table()
    name = table_name(path)
    if named:
        assert rows.get(name) == named, f"the README's row of {name} names {sorted(rows.get(name, ()))}, " \
                                        f"its usage {sorted(named)}"
    else:
        assert name not in rows and "(no variables" in usage, name


def test_the_readme_table_names_only_benchmarks_that_exist():
    assert set(readme_table()) <= {table_name(p) for p in BENCHMARKS}
