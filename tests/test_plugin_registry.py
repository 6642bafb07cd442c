"""The local plugin registry from outside the process: plugin_probe reads the registry of a
temporary data directory while flock(1), a killed lock holder and a writer that follows the
registry's writer protocol (plugins/README.md) and is killed at random points get in its way.
Node's Buffer and URLSearchParams check the credential forms of plugin_probe secrets."""

import hashlib
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
PROBE = BUILD / "support" / "plugin_probe"
FIXTURES = SOURCE / "tests" / "fixtures" / "plugins"
MAX_BYTES = 16 * 1024 * 1024

needs_node = pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")


def probe(data_dir, *args, timeout=60):
    env = dict(os.environ, TARNWELL_DATA_DIR=str(data_dir))
    return subprocess.run([str(PROBE), *args], env=env, capture_output=True, text=True, timeout=timeout)


def read(data_dir):
    return probe(data_dir, "registry", "read").stdout.strip()


def manifest():
    return json.loads((FIXTURES / "rest_manifest.json").read_text())


def manifest_hash(value):
    # The fixture holds no floats, so Python's sorted compact text is the hashed text.
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


def registry_text(installs):
    m = manifest()
    h = manifest_hash(m)
    return json.dumps({
        "contractVersion": 1, "revision": installs + 1, "definitions": [m],
        "installations": [{
            "contractVersion": 1, "id": f"inst-{i}", "pluginId": m["id"], "pluginVersion": m["version"],
            "manifestHash": h, "ownerId": "local-owner", "workspaceId": "local", "enabled": True,
            "revision": 1, "uninstalled": False} for i in range(installs)],
        "connections": [], "grants": [], "audit": []})


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_missing_registry_is_empty_and_creates_the_private_folder(tmp_path):
    assert read(tmp_path) == "ok definitions=0 installations=0 connections=0 grants=0 audit=0"
    assert mode(tmp_path / "plugins") == 0o700
    assert mode(tmp_path / "plugins" / "registry-v1.lock") == 0o600
    assert not (tmp_path / "plugins" / "registry-v1.json").exists()


def test_reads_leave_the_file_unchanged(tmp_path):
    (tmp_path / "plugins").mkdir(mode=0o700)
    path = tmp_path / "plugins" / "registry-v1.json"
    path.write_text(registry_text(3))
    before = (path.read_bytes(), os.stat(path).st_mtime_ns)
    for _ in range(3):
        assert read(tmp_path) == "ok definitions=1 installations=3 connections=0 grants=0 audit=0"
    assert (path.read_bytes(), os.stat(path).st_mtime_ns) == before


def test_lock_held_by_flock_is_busy_at_once_then_free(tmp_path):
    assert read(tmp_path).startswith("ok")
    lock = tmp_path / "plugins" / "registry-v1.lock"
    # The holder says when it holds the lock, so a slow start on a busy machine is waited for; it
    # holds it until it is ended, so a read that waited for the lock would never answer.
    holder = subprocess.Popen(["flock", "-n", str(lock), "sh", "-c", "echo held; exec sleep 3600"],
                              stdout=subprocess.PIPE, start_new_session=True)
    try:
        assert holder.stdout.readline() == b"held\n", "flock never took the lock"
        assert [read(tmp_path) for _ in range(3)] == ["busy"] * 3
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait(timeout=60)
        holder.stdout.close()
    assert read(tmp_path).startswith("ok")


def test_killed_lock_holder_leaves_the_next_read_ok(tmp_path):
    env = dict(os.environ, TARNWELL_DATA_DIR=str(tmp_path))
    holder = subprocess.Popen([str(PROBE), "registry", "hold", "30"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        assert read(tmp_path) == "busy"
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=10)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    assert read(tmp_path).startswith("ok")


def test_size_limit_is_16_mib(tmp_path):
    (tmp_path / "plugins").mkdir(mode=0o700)
    path = tmp_path / "plugins" / "registry-v1.json"
    text = registry_text(1)
    path.write_text(text + " " * (MAX_BYTES - len(text)))
    assert os.path.getsize(path) == MAX_BYTES
    assert read(tmp_path) == "ok definitions=1 installations=1 connections=0 grants=0 audit=0"
    with open(path, "a") as f:
        f.write(" ")
    assert read(tmp_path) == "oversized"


# A writer that follows the protocol: the registry lock, a new file in the folder, written and
# synced, renamed over the registry, the folder synced. It installs one plugin after another from
# what the file holds, until it holds `target` installations.
WRITER = r"""
import fcntl, hashlib, json, os, sys, time
folder, target = sys.argv[1], int(sys.argv[2])
with open(sys.argv[3]) as f:
    m = json.load(f)
h = hashlib.sha256(json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()).hexdigest()
def registry_text(installs):
    return json.dumps({
        "contractVersion": 1, "revision": installs + 1, "definitions": [m],
        "installations": [{
            "contractVersion": 1, "id": f"inst-{i}", "pluginId": m["id"], "pluginVersion": m["version"],
            "manifestHash": h, "ownerId": "local-owner", "workspaceId": "local", "enabled": True,
            "revision": 1, "uninstalled": False} for i in range(installs)],
        "connections": [], "grants": [], "audit": []})
path = os.path.join(folder, "registry-v1.json")
print("ready", flush=True)
while True:
    lock = os.open(os.path.join(folder, "registry-v1.lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            time.sleep(0.001)
    try:
        with open(path) as f:
            have = len(json.load(f)["installations"])
    except FileNotFoundError:
        have = 0
    if have >= target:
        break
    temporary = os.path.join(folder, f".registry-{os.getpid()}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    data = registry_text(have + 1).encode()
    for at in range(0, len(data), 4096):
        os.write(fd, data[at:at + 4096])
    os.fsync(fd)
    os.close(fd)
    os.rename(temporary, path)
    directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(directory)
    os.close(directory)
    os.close(lock)
"""


def test_writer_killed_at_random_points_never_leaves_a_broken_registry(tmp_path):
    assert read(tmp_path).startswith("ok")
    folder = tmp_path / "plugins"
    target = 200
    rng = random.Random(21)
    outcomes = []
    stop = threading.Event()

    def lookups():
        while not stop.is_set():
            outcomes.append(read(tmp_path))

    readers = [threading.Thread(target=lookups) for _ in range(2)]
    for t in readers:
        t.start()
    kills = 0
    try:
        def writer_started():
            writer = subprocess.Popen([sys.executable, "-c", WRITER, str(folder), str(target),
                                       str(FIXTURES / "rest_manifest.json")], stdout=subprocess.PIPE, text=True)
            # Kills are timed from the writer's first step, not from the interpreter's start-up,
            # which a busy machine can stretch past the whole window.
            assert writer.stdout.readline() == "ready\n"
            return writer

        finished = False
        for _ in range(150):
            writer = writer_started()
            time.sleep(rng.uniform(0.0, 0.12))
            if writer.poll() is None:
                writer.send_signal(signal.SIGKILL)
                kills += 1
            writer.wait()
            writer.stdout.close()
            if writer.returncode == 0:
                finished = True
                break
        if not finished:
            # The rest of the installs, left to run to their end.
            writer = writer_started()
            assert writer.wait(timeout=300) == 0
            writer.stdout.close()
    finally:
        stop.set()
        for t in readers:
            t.join()
    assert kills > 0
    assert outcomes
    bad = [o for o in outcomes if o != "busy" and not o.startswith("ok definitions=1 ")
           and o != "ok definitions=0 installations=0 connections=0 grants=0 audit=0"]
    assert bad == []
    assert read(tmp_path) == f"ok definitions=1 installations={target} connections=0 grants=0 audit=0"
    assert json.loads((folder / "registry-v1.json").read_text())["revision"] == target + 1


NODE_FORMS = r"""
const values = JSON.parse(process.argv[1]);
console.log(JSON.stringify(values.map((v) => {
  const b = Buffer.from(v, "latin1");
  return [v, b.toString("base64"), b.toString("base64url"), new URLSearchParams({ v }).toString().slice(2)];
})));
"""


@needs_node
def test_secrets_agree_with_node():
    rng = random.Random(8)
    printable = [chr(c) for c in range(0x20, 0x7F)] + ["\t"]
    tokens = ["abc", "abc def/", "a+b=c", "~!*'()", "x" * 100, "Bearer", " lead", "trail ", "%41"]
    tokens += ["".join(rng.choice(printable) for _ in range(rng.randint(1, 40))) for _ in range(40)]
    expected = json.loads(subprocess.run(["node", "-e", NODE_FORMS, json.dumps(tokens)], capture_output=True,
                                         text=True, check=True).stdout)
    for token, forms in zip(tokens, expected):
        out = subprocess.run([str(PROBE), "secrets", "Bearer " + token], capture_output=True, text=True,
                             check=True).stdout
        assert out.split("\n")[:-1] == forms, token
    # Values that add nothing.
    for value in ["Bearer ", "", "caf\u00e9", "a\nb", "a\x7fb"]:
        out = subprocess.run([str(PROBE), "secrets", value], capture_output=True, text=True, check=True).stdout
        assert out == "", repr(value)


def test_review_through_the_probe():
    m = json.loads((FIXTURES / "mcp_manifest.json").read_text())
    action = m["actions"][0]
    tool = {"name": action["mcpTool"], "description": action["description"], "inputSchema": action["inputSchema"]}
    path = str(FIXTURES / "mcp_manifest.json")
    assert subprocess.run([str(PROBE), "review", path, json.dumps({"tools": [tool]})],
                          capture_output=True, text=True).stdout == "ok\n"
    cases = [({"tools": [tool], "nextCursor": None}, "review_required"),
             ({"tools": [dict(tool, annotations={})]}, "review_required"),
             ({"tools": [dict(tool, name=1)]}, "protocol"),
             ({"tools": "none"}, "protocol")]
    for result, expected in cases:
        out = subprocess.run([str(PROBE), "review", path, json.dumps(result)], capture_output=True, text=True)
        assert (out.stdout.strip(), out.returncode) == (expected, 1), result
