"""What scripts/run-server and scripts/test install on a machine that lacks packages: the first
start installs what building and running the programs needs and nothing that only the tests use,
and never runs npm; the test script installs everything, the npm test peers included.

The machine is faked as tests/test_build_jobs.py fakes it, on a PATH that holds only the fakes and
a few ordinary tools: dpkg-query answers from a list of installed packages, apt-get adds to that
list (and installing nodejs or npm puts a `node` or `npm` on PATH), npm ci makes the installed
tree, and every call is written to a log. cmake, ctest and the server are fakes too."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from test_build_jobs import FAKE_TOOL, machine

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))

FAKE_DPKG_QUERY = """#!/usr/bin/env bash
# dpkg-query -W -f='${Status}' PACKAGE
printf '%s\\n' "dpkg-query $*" >>"$QM_TOOL_LOG"
if grep -qx -- "${!#}" "$QM_INSTALLED"; then printf 'install ok installed'; else printf 'unknown ok not-installed'; fi
"""

FAKE_APT_GET = """#!/usr/bin/env bash
printf '%s\\n' "apt-get $*" >>"$QM_TOOL_LOG"
[ "$1" = install ] || exit 0
shift
for p in "$@"; do
  case $p in
    -*) ;;
    *)
      echo "$p" >>"$QM_INSTALLED"
      case $p in nodejs) cp "$QM_FAKES/node.in" "$QM_FAKES/node" ;; npm) cp "$QM_FAKES/npm.in" "$QM_FAKES/npm" ;; esac
      ;;
  esac
done
"""

FAKE_NODE = """#!/usr/bin/env bash
printf '%s\\n' "node $*" >>"$QM_TOOL_LOG"
"""

# As the real one, it makes node_modules and speaks on standard error.
FAKE_NPM = """#!/usr/bin/env bash
printf '%s\\n' "npm $* in $(basename "$PWD")" >>"$QM_TOOL_LOG"
mkdir -p node_modules && cp package-lock.json node_modules/.package-lock.json
echo "npm notice New major version of npm available" >&2
"""

# The unprivileged account that scripts/test creates as root.
FAKE_ACCOUNT_TOOLS = {
    "id": '#!/usr/bin/env bash\nif [ "$*" = -u ]; then echo 0; else exit 1; fi\n',
    "useradd": '#!/usr/bin/env bash\nprintf \'%s\\n\' "useradd $*" >>"$QM_TOOL_LOG"\n',
    "getent": '#!/usr/bin/env bash\necho "quillmarsh-test:x:1001:1001::$QM_ACCOUNT_HOME:/usr/sbin/nologin"\n',
}

# The ordinary tools the scripts and the fakes call; nothing else of the machine is on PATH.
SYSTEM_TOOLS = ["bash", "env", "dirname", "basename", "grep", "nproc", "cut", "mkdir", "cp", "cat", "printf",
                "sed", "tr", "head", "tail", "rm", "ls"]

# What the programs' build needs (CMakeLists.txt with tests and benchmarks off), what they use as
# they run, and the owner's tools of the README's office lines.
BUILD_AND_RUN = {"build-essential", "cmake", "ninja-build", "pkg-config", "g++", "libboost1.81-dev", "libssl-dev",
                 "libtomlplusplus-dev", "libsqlite3-dev", "libspng-dev", "zlib1g-dev", "libicu-dev",
                 "libhowardhinnant-date-dev", "libfmt-dev", "libseccomp-dev", "tzdata", "chromium", "curl", "openssl"}
# What only the tests, the benchmarks and the fuzz targets use.
TEST_ONLY = {"libgtest-dev", "libgmock-dev", "libbenchmark-dev", "nlohmann-json3-dev", "libsimdjson-dev",
             "libpng-dev", "clang", "libclang-rt-14-dev", "python3", "python3-websockets", "python3-pytest",
             "python3-jsonschema", "sqlite3", "pngcheck", "tmux", "util-linux", "procps", "iproute2",
             "attr", "passwd", "nodejs", "npm", "ca-certificates"}


@pytest.fixture
def fresh_machine(tmp_path):
    """A copy of the scripts and the npm lock files on a fake machine where nothing is installed."""
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    for name in ("install-deps", "run-server", "test", "jobs"):
        if (SOURCE / "scripts" / name).exists():
            shutil.copy(SOURCE / "scripts" / name, repo / "scripts" / name)
    (repo / "scripts" / "include-cycles").write_text("#!/usr/bin/env python3\n")
    for lock in ("tests/package-lock.json", "tests/oracle/package-lock.json"):
        (repo / lock).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(SOURCE / lock, repo / lock)
    (repo / "build" / "release").mkdir(parents=True)
    (repo / "build" / "release" / "server").write_text(FAKE_TOOL)
    fakes = tmp_path / "fakes"
    fakes.mkdir()
    tools = {"cmake": FAKE_TOOL, "ctest": FAKE_TOOL, "dpkg-query": FAKE_DPKG_QUERY, "apt-get": FAKE_APT_GET,
             "node.in": FAKE_NODE, "npm.in": FAKE_NPM, **FAKE_ACCOUNT_TOOLS}
    for name, text in tools.items():
        (fakes / name).write_text(text)
    system = tmp_path / "system"
    system.mkdir()
    for name in SYSTEM_TOOLS:
        (system / name).symlink_to(shutil.which(name))
    for folder in (fakes, system, repo / "build" / "release"):
        for f in folder.iterdir():
            if not f.is_symlink():
                f.chmod(0o755)
    account_home = tmp_path / "account-home"
    account_home.mkdir()
    installed = tmp_path / "installed"
    installed.write_text("")
    log = tmp_path / "tools.log"
    env = {k: v for k, v in os.environ.items() if k not in ("QM_JOBS", "OMP_THREAD_LIMIT", "FUZZ_JOBS")}
    env.update(PATH=f"{fakes}:{system}", OMP_NUM_THREADS="8", QM_SYSTEM_ROOT=str(machine(tmp_path / "root", 8 << 20)),
               QM_TOOL_LOG=str(log), QM_INSTALLED=str(installed), QM_FAKES=str(fakes),
               QM_ACCOUNT_HOME=str(account_home))
    return repo, env, log


def run(repo, env, script):
    return subprocess.run(["bash", str(repo / "scripts" / script)], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def installs(log):
    """The packages asked of apt-get install, in order."""
    asked = []
    for line in log.read_text().splitlines():
        words = line.split()
        if words[:2] == ["apt-get", "install"]:
            asked += [w for w in words[2:] if not w.startswith("-")]
    return asked


def npm_calls(log):
    return [line for line in log.read_text().splitlines() if line.startswith("npm ")]


@pytest.mark.parametrize("script, wanted, npm", [
    ("run-server", BUILD_AND_RUN, []),
    ("test", BUILD_AND_RUN | TEST_ONLY,
     ["npm ci --no-audit --no-fund --loglevel=error in tests",
      "npm ci --no-audit --no-fund --loglevel=error in oracle"]),
])
def test_a_fresh_machine_gets_what_each_script_needs(fresh_machine, script, wanted, npm):
    repo, env, log = fresh_machine
    out = run(repo, env, script)
    assert out.returncode == 0, out.stderr
    asked = installs(log)
    assert len(asked) == len(set(asked)), asked
    assert set(asked) == wanted, (sorted(wanted - set(asked)), sorted(set(asked) - wanted))
    assert npm_calls(log) == npm
    if not npm:
        # Not a line of npm's, nor one about npm or Node.
        shown = (out.stdout + out.stderr).lower()
        assert "npm" not in shown and "node" not in shown, shown
    # The build still comes after the installing, and the program or the tests after the build.
    lines = log.read_text().splitlines()
    last_install = max(i for i, line in enumerate(lines) if line.startswith(("apt-get install", "npm ")))
    first_build = next(i for i, line in enumerate(lines) if line.startswith("cmake --build"))
    assert last_install < first_build

    # Run again, with all of that in place: nothing is asked of apt-get or npm, and nothing printed
    # but the scripts' own job notes.
    log.unlink()
    again = run(repo, env, script)
    assert again.returncode == 0, again.stderr
    assert installs(log) == [] and npm_calls(log) == []
    assert not [line for line in log.read_text().splitlines() if line.startswith("apt-get")]
    assert [line for line in again.stderr.splitlines() if not line.startswith("scripts: ")] == []


@pytest.mark.parametrize("script, named", [
    ("run-server", BUILD_AND_RUN),
    # npm is asked for only when Node brings none.
    ("test", BUILD_AND_RUN | (TEST_ONLY - {"npm"})),
])
def test_without_root_the_missing_packages_are_named_and_nothing_is_built(fresh_machine, script, named):
    repo, env, log = fresh_machine
    (Path(env["QM_FAKES"]) / "id").write_text('#!/usr/bin/env bash\n[ "$*" = -u ] && echo 1000\n')
    out = run(repo, env, script)
    assert out.returncode == 1
    prefix = "install-deps: missing packages: "
    assert out.stderr.startswith(prefix) and out.stderr.endswith(" (run as root to install them)\n"), out.stderr
    listed = set(out.stderr.removeprefix(prefix).split(" (run as root")[0].split())
    assert named == listed, (sorted(named - listed), sorted(listed - named))
    assert not [line for line in log.read_text().splitlines() if not line.startswith("dpkg-query ")]


def test_the_tests_after_a_first_start_install_the_rest(fresh_machine):
    repo, env, log = fresh_machine
    assert run(repo, env, "run-server").returncode == 0
    log.unlink()
    out = run(repo, env, "test")
    assert out.returncode == 0, out.stderr
    assert set(installs(log)) == TEST_ONLY
    assert len(npm_calls(log)) == 2


def test_install_deps_takes_run_or_all(fresh_machine):
    repo, env, log = fresh_machine
    out = subprocess.run(["bash", str(repo / "scripts" / "install-deps"), "tests"], env=env, capture_output=True,
                         text=True, timeout=60)
    assert (out.returncode, out.stdout) == (2, "")
    assert out.stderr.startswith("usage: scripts/install-deps [run|all]")
    assert not log.exists()
