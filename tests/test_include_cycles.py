"""scripts/include-cycles finds include cycles between modules (a header and its source file are one
module) and fails only when there is one."""

import os
import subprocess
from pathlib import Path

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
SCRIPT = SOURCE / "scripts" / "include-cycles"


def tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run(root):
    return subprocess.run(["/usr/bin/python3", str(SCRIPT), str(root)], capture_output=True, text=True, timeout=60)


def test_a_header_and_its_source_count_as_one_module(tmp_path):
    # a.cpp includes b.h and b.cpp includes a.h: no file includes itself, but the modules do.
    tree(tmp_path, {
        "common/a.h": "#pragma once\n",
        "common/a.cpp": '#include "common/a.h"\n#include "common/b.h"\n',
        "common/b.h": "#pragma once\n",
        "common/b.cpp": '#include "common/b.h"\n#include "common/a.h"\n',
        "common/c.h": '#include "common/a.h"\n',
    })
    done = run(tmp_path)
    assert done.returncode == 1
    assert done.stdout.splitlines()[0] == "common/a -> common/b -> common/a"
    assert "    common/a.cpp includes common/b.h" in done.stdout
    assert "    common/b.cpp includes common/a.h" in done.stdout
    assert "common/c" not in done.stdout
    assert "1 include cycle(s)" in done.stderr


def test_a_longer_loop_across_folders_and_a_clean_tree(tmp_path):
    files = {
        "server/x.h": '#include "common/y.h"\n',
        "common/y.h": "#pragma once\n",
        "common/y.cpp": '#include "client/z.h"\n',
        "client/z.h": '#include <vector>\n#include "server/x.h"\n',
    }
    tree(tmp_path, files)
    done = run(tmp_path)
    assert done.returncode == 1
    assert done.stdout.splitlines()[0] == "client/z -> server/x -> common/y -> client/z"

    (tmp_path / "client/z.h").write_text("#include <vector>\n")
    clean = run(tmp_path)
    assert clean.returncode == 0, clean.stdout
    assert clean.stdout == ""
