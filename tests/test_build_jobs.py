"""scripts/jobs picks how many jobs run at once from the processors and the memory available
(QM_JOBS overrides it), and scripts/test and scripts/run-server pass its answers to the build and
to ctest. The machine is faked: nproc reads OMP_NUM_THREADS, and QM_SYSTEM_ROOT stands for "/"
(proc/meminfo, proc/self/cgroup, sys/fs/cgroup)."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
JOBS = SOURCE / "scripts" / "jobs"

GIB = 1024 * 1024  # in KiB, the unit of /proc/meminfo


def machine(root, available_kib=None, cgroup_line=None, groups=()):
    """A fake system root: MemAvailable (None: no meminfo), this process's cgroup line, and
    (folder, limit file, limit, used file, used) rows under sys/fs/cgroup."""
    (root / "proc" / "self").mkdir(parents=True)
    if available_kib is not None:
        (root / "proc" / "meminfo").write_text(
            f"MemTotal:       {64 * GIB} kB\nMemFree:        1024 kB\nMemAvailable:   {available_kib} kB\n")
    if cgroup_line is not None:
        (root / "proc" / "self" / "cgroup").write_text(cgroup_line + "\n")
    for folder, limit_file, limit, used_file, used in groups:
        where = root / "sys" / "fs" / "cgroup" / folder
        where.mkdir(parents=True, exist_ok=True)
        (where / limit_file).write_text(f"{limit}\n")
        (where / used_file).write_text(f"{used}\n")
    return root


def run_jobs(root, per_job, processors, qm_jobs=None):
    env = {k: v for k, v in os.environ.items() if k not in ("QM_JOBS", "OMP_THREAD_LIMIT")}
    env.update(OMP_NUM_THREADS=str(processors), QM_SYSTEM_ROOT=str(root))
    if qm_jobs is not None:
        env["QM_JOBS"] = qm_jobs
    return subprocess.run(["bash", str(JOBS), str(per_job), "compile jobs"], env=env, capture_output=True,
                          text=True, timeout=30)


V2 = ("memory.max", "memory.current")
V1 = ("memory.limit_in_bytes", "memory.usage_in_bytes")


def v2(folder, limit, used):
    return (folder, V2[0], limit, V2[1], used)


def v1(folder, limit, used):
    return (folder, V1[0], limit, V1[1], used)


@pytest.mark.parametrize("what, processors, available, cgroup, groups, per_job, expected", [
    ("the processors bound a roomy machine", 8, 24 * GIB, None, (), 1536, 8),
    ("the memory bounds a small one", 8, 4 * GIB, None, (), 1536, 2),
    ("never fewer than one", 8, GIB // 2, None, (), 1536, 1),
    ("another figure per job", 8, 5 * GIB, None, (), 1024, 5),
    ("a container's limit is tighter than MemAvailable", 8, 24 * GIB, "0::/",
     [v2("", 3 << 30, 0)], 1536, 2),
    ("what the group already uses is taken off", 8, 24 * GIB, "0::/",
     [v2("", 6 << 30, 3 << 30)], 1536, 2),
    ("the tightest of the nested groups counts", 16, 24 * GIB, "0::/ci/job",
     [v2("ci/job", "max", 1 << 30), v2("ci", 8 << 30, (3 << 30) + (1 << 29))], 1536, 3),
    ("a group with no limit changes nothing", 4, 24 * GIB, "0::/user.slice",
     [v2("user.slice", "max", 1 << 30)], 1536, 4),
    ("a cgroup v1 memory controller", 8, 24 * GIB, "4:memory:/docker/abc",
     [v1("memory", 3 << 30, 0)], 1536, 2),
    ("cgroup v1 without a limit", 8, 24 * GIB, "4:memory:/",
     [v1("memory", 9223372036854771712, 1 << 30)], 1536, 8),
    ("without a memory figure, one per processor", 6, None, None, (), 1536, 6),
])
def test_jobs_fit_the_processors_and_the_available_memory(tmp_path, what, processors, available, cgroup, groups,
                                                          per_job, expected):
    root = machine(tmp_path / "root", available, cgroup, groups)
    out = run_jobs(root, per_job, processors)
    assert out.returncode == 0, (what, out.stderr)
    assert out.stdout == f"{expected}\n", what
    assert out.stderr.startswith(f"scripts: {expected} compile jobs ("), what
    assert "QM_JOBS overrides" in out.stderr, what


def test_qm_jobs_overrides_and_must_be_a_count(tmp_path):
    root = machine(tmp_path / "root", GIB // 2)
    out = run_jobs(root, 1536, 8, qm_jobs="6")
    assert (out.returncode, out.stdout, out.stderr) == (0, "6\n", "scripts: 6 compile jobs (set by QM_JOBS)\n")
    # Empty counts as not set.
    assert run_jobs(root, 1536, 8, qm_jobs="").stdout == "1\n"
    for bad in ["0", "two", "-3", "2.5", " 4"]:
        out = run_jobs(root, 1536, 8, qm_jobs=bad)
        assert (out.returncode, out.stdout) == (1, ""), bad
        assert out.stderr == f"QM_JOBS must be a whole number of at least 1, not '{bad}'\n", bad


FAKE_TOOL = """#!/usr/bin/env bash
# Records how it was called; a configure step makes its build folder.
printf '%s\\n' "$(basename "$0") $*" >>"$QM_TOOL_LOG"
while [ $# -gt 0 ]; do
  if [ "$1" = "-B" ]; then mkdir -p "$2"; fi
  shift
done
"""


@pytest.fixture
def checkout(tmp_path):
    """A copy of the build scripts beside fake cmake, ctest and server programs, on a fake machine
    with 8 processors and 3.5 GiB available. Installing and the include check are no-ops here."""
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    for name in ("test", "run-server", "jobs"):
        if (SOURCE / "scripts" / name).exists():
            shutil.copy(SOURCE / "scripts" / name, repo / "scripts" / name)
    (repo / "scripts" / "install-deps").write_text("#!/usr/bin/env bash\n")
    (repo / "scripts" / "include-cycles").write_text("#!/usr/bin/env python3\n")
    tools = tmp_path / "bin"
    tools.mkdir()
    for name in ("cmake", "ctest"):
        (tools / name).write_text(FAKE_TOOL)
        (tools / name).chmod(0o755)
    # Not root, so the test script creates no account.
    (tools / "id").write_text('#!/usr/bin/env bash\n[ "$1" = -u ] && echo 1000 || exec /usr/bin/id "$@"\n')
    (tools / "id").chmod(0o755)
    (repo / "build" / "release").mkdir(parents=True)
    (repo / "build" / "release" / "server").write_text(FAKE_TOOL)
    (repo / "build" / "release" / "server").chmod(0o755)
    root = machine(tmp_path / "root", (3 << 20) + (1 << 19))
    log = tmp_path / "tools.log"
    env = {k: v for k, v in os.environ.items() if k not in ("QM_JOBS", "OMP_THREAD_LIMIT", "FUZZ_JOBS")}
    env.update(PATH=f"{tools}:{env['PATH']}", OMP_NUM_THREADS="8", QM_SYSTEM_ROOT=str(root), QM_TOOL_LOG=str(log))
    return repo, env, log


def build_lines(log):
    return [line for line in log.read_text().splitlines() if "--build" in line or line.startswith("ctest ")]


def test_the_scripts_build_and_test_with_the_chosen_jobs(checkout):
    repo, env, log = checkout
    out = subprocess.run(["bash", str(repo / "scripts" / "run-server"), "--bind", "127.0.0.1:8787"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # 3.5 GiB at 1.5 GiB a compile: two, though there are eight processors.
    assert build_lines(log) == ["cmake --build build/release -j 2 --target server client"]
    assert log.read_text().splitlines()[-1] == "server --bind 127.0.0.1:8787"
    assert "scripts: 2 compile jobs (8 processors, 3584 MiB available at 1536 MiB each; QM_JOBS overrides)\n" \
        in out.stderr

    log.unlink()
    out = subprocess.run(["bash", str(repo / "scripts" / "test")], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    # ctest's slots take about 1 GiB each: three.
    assert build_lines(log) == ["cmake --build build/test -j 2",
                                "ctest --test-dir build/test --output-on-failure -j 3"]

    log.unlink()
    out = subprocess.run(["bash", str(repo / "scripts" / "test")], env={**env, "QM_JOBS": "5"},
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert build_lines(log) == ["cmake --build build/test -j 5",
                                "ctest --test-dir build/test --output-on-failure -j 5"]
