"""The office coordinator: closed in the shipped server by the office gate, and driven through the
office harness behind it (one tick at a chosen time, the loop for some seconds with a fake
provider turn): a loop killed while its jobs run leaves them to the next tick's recovery, and a
second loop on the same database is refused the lease."""

import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import time

from server_harness import Server
from test_office_runs import HARNESS, harness, rows, seed

LEASE_HELD = "Office coordinator: Another coordinator holds this database lease"


def queued_jobs(data_dir):
    return sorted(r[0] for r in rows(data_dir, "SELECT id FROM entities WHERE kind='job' AND status='queued'"))


def running_jobs(data_dir):
    return rows(data_dir, "SELECT id, json_extract(payload,'$.lease_until') FROM entities "
                          "WHERE kind='job' AND status='running'")


def children_named(parent, name):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == parent and comm == name:
            found.append(int(entry.name))
    return found


def start_loop(data_dir, seconds, provider="hang"):
    return subprocess.Popen([str(HARNESS), "loop", "--data-dir", str(data_dir), "--seconds", str(seconds),
                             "--provider", provider, "--fixtures"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for(predicate, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def test_the_shipped_server_never_starts_the_coordinator(tmp_path):
    seed(tmp_path)
    before = queued_jobs(tmp_path)
    assert before
    server = Server(tmp_path).start()
    try:
        time.sleep(6)
    finally:
        server.proc.kill()
        server.proc.wait()
        errors = server.proc.stderr.read()
        server.stop()
    assert "Office coordinator: " not in errors
    assert rows(tmp_path, "SELECT count(*) FROM metadata WHERE key='heartbeat'") == [(0,)]
    assert queued_jobs(tmp_path) == before
    assert rows(tmp_path, "SELECT count(*) FROM entities WHERE kind='job' AND status!='queued'") == [(0,)]


def test_a_killed_loop_leaves_its_runs_to_recovery(tmp_path):
    seed(tmp_path)
    loop = start_loop(tmp_path, 60)
    sleepers = []
    try:
        assert wait_for(lambda: len(running_jobs(tmp_path)) >= 2), loop.stderr.read() if loop.poll() else ""
        assert wait_for(lambda: len(children_named(loop.pid, "sleep")) >= 2)
        sleepers = children_named(loop.pid, "sleep")
        # A tick renews the leases of the live workers: the kill comes once one has.
        leased = dict(running_jobs(tmp_path))
        assert wait_for(lambda: all(dict(running_jobs(tmp_path)).get(job) not in (None, until)
                                    for job, until in leased.items()), timeout=60)
    finally:
        loop.send_signal(signal.SIGKILL)
        loop.wait()
        for pid in sleepers:  # the provider groups outlive a killed parent; they are ours to end
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    interrupted = running_jobs(tmp_path)
    assert len(interrupted) >= 2
    heartbeat = json.loads(rows(tmp_path, "SELECT value FROM metadata WHERE key='heartbeat'")[0][0])
    later = max([until for _, until in interrupted] + [heartbeat["lease_until"]]) + 1

    # Before the leases run out nothing may take over; after, one tick records every run uncertain.
    early = harness("tick", "--data-dir", str(tmp_path), "--now", str(later - 1000), "--fixtures")
    assert early.returncode == 1 and early.stderr == "Error: Another coordinator holds this database lease\n"
    out = harness("tick", "--data-dir", str(tmp_path), "--now", str(later), "--fixtures")
    assert out.returncode == 0, out.stderr
    json.loads(out.stdout)
    for job_id, _ in interrupted:
        status, attempts = rows(tmp_path, "SELECT status, json_extract(payload,'$.attempts') FROM entities "
                                          "WHERE kind='job' AND id=?", (job_id,))[0]
        assert status == "uncertain"
        run_key = f"{job_id}:{attempts}"
        assert rows(tmp_path, "SELECT status FROM entities WHERE kind='attempt' AND id=?", (run_key,)) == \
            [("uncertain",)]
        assert rows(tmp_path, "SELECT count(*) FROM entities WHERE kind='review' AND id=?",
                    ("recovery-review:" + run_key,)) == [(1,)]
        assert rows(tmp_path, "SELECT count(*) FROM records WHERE kind='recovery' AND job_id=?", (job_id,)) == [(1,)]
    assert rows(tmp_path, "PRAGMA integrity_check") == [("ok",)]


def test_a_second_loop_on_the_same_database_is_refused_the_lease(tmp_path):
    seed(tmp_path)
    # The first loop outlasts the second by far, however slowly either starts.
    first = start_loop(tmp_path, 40)
    try:
        assert wait_for(lambda: rows(tmp_path, "SELECT count(*) FROM metadata WHERE key='heartbeat'") == [(1,)],
                        timeout=60)
        holder = json.loads(rows(tmp_path, "SELECT value FROM metadata WHERE key='heartbeat'")[0][0])["host_id"]
        second = start_loop(tmp_path, 5)
        _, errors = second.communicate(timeout=60)
        assert second.returncode == 0
        lines = errors.splitlines()
        assert len(lines) >= 2
        assert set(lines) == {LEASE_HELD}
        leases = rows(tmp_path, "SELECT json_extract(payload,'$.lease_id') FROM entities WHERE kind='job' "
                                "AND json_extract(payload,'$.lease_id') IS NOT NULL")
        assert leases and all(lease.startswith(holder + ":") for (lease,) in leases)
        owner = json.loads(rows(tmp_path, "SELECT value FROM metadata WHERE key='heartbeat'")[0][0])["host_id"]
        assert owner == holder
    finally:
        _, errors = first.communicate(timeout=120)
    assert first.returncode == 0
    assert "Office coordinator: " not in errors
