"""Both programs answer "--runtime-info" (as the only argument) with their identity record."""

import json
import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))


@pytest.mark.parametrize("program", ["server", "client"])
def test_prints_one_line_of_sorted_compact_json(program):
    done = subprocess.run([str(BUILD / program), "--runtime-info"], capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""
    assert done.stdout.endswith(b"\n") and done.stdout.count(b"\n") == 1
    record = json.loads(done.stdout)
    assert record == {
        "app_identifier": record["app_identifier"],
        "component": program,
        "contractVersion": 1,
        "validation_namespace": None,
        "version": "0.1.0",
    }
    assert json.dumps(record, separators=(",", ":"), sort_keys=True).encode() + b"\n" == done.stdout
    # The same reverse-domain identifier in both programs.
    parts = record["app_identifier"].split(".")
    assert len(parts) >= 3 and all(parts)


def test_both_programs_share_the_application_identifier():
    ids = set()
    for program in ("server", "client"):
        out = subprocess.run([str(BUILD / program), "--runtime-info"], capture_output=True, timeout=30).stdout
        ids.add(json.loads(out)["app_identifier"])
    assert len(ids) == 1


@pytest.mark.parametrize("program", ["server", "client"])
def test_closed_standard_output_is_an_error_not_sigpipe(program):
    # SIGPIPE is ignored by both programs: writing into a pipe nobody reads fails the write and
    # the program ends with status 1 instead of being killed by the signal.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run([str(BUILD / program), "--runtime-info"], stdout=write_end,
                              stderr=subprocess.PIPE, timeout=30)
    finally:
        os.close(write_end)
    assert done.returncode == 1, done.returncode
