"""The office routes of the real server: owner key and storage, bearer authentication, the
freeze gate, the dashboard, the identity proof, receipts over HTTP, the event feed and the
one-time workspace import; and the office harness for what the gate keeps from the network."""

import asyncio
import hashlib
import hmac
import json
import os
import pathlib
import secrets
import sqlite3
import stat
import subprocess
import time

import pytest
import websockets

from server_harness import BUILD_DIR, Server, curl

HARNESS = BUILD_DIR / "support" / "office_harness"
LABEL = b"quillmarsh-office-identity-proof-v1:"
FREEZE = ("Office automation is frozen in this build while the local-first runtime is rebuilt. "
          "Local chat and task agents are available.")
OWNER_REQUIRED = ("Office owner authentication is required. Chat roles and server admission tokens "
                  "do not grant CEO authority.")

RETAINED = ["dashboard", "schedule_preview", "pause_schedule", "stop_all", "events", "task_detail",
            "cancel_task", "export_team", "backup", "team_detail", "meeting_detail", "items", "records",
            "record_detail", "cancel", "artifact", "profile_revision"]
# One well-formed request of every frozen action.
FROZEN = {
    "readiness": {"team_id": "t"},
    "provider_smoke": {"team_id": "t", "member_id": "m"},
    "activate_schedule": {"team_id": "t", "revision": 1, "preview_hash": "h"},
    "resume_host": {},
    "source": {"team_id": "t", "title": "a", "content": "b", "synthetic": True},
    "task_update": {"task_id": "t", "note": "n"},
    "approval_request": {"team_id": "t", "operation": "o", "payload": None, "rationale": "r",
                         "evidence_ids": [], "expires_at": 1},
    "approval_decision": {"approval_id": "a", "team_id": "t", "payload_hash": "h", "decision": "d", "note": "n"},
    "retain": {"team_id": "t"},
    "save_team": {"team": {}},
    "team_state": {"team_id": "t", "state": "paused"},
    "meeting": {"team_id": "t", "meeting": {}},
    "meeting_message": {"meeting_id": "m", "content": "c"},
    "standup": {"team_id": "t", "after_hours": False},
    "assign": {"team_id": "t", "member_id": "m", "title": "a", "instruction": "b"},
    "review": {"review_id": "r", "decision": "approved", "feedback": ""},
    "direction": {"team_id": "t", "content": "c"},
    "retry": {"job_id": "j"},
    "verify_task": {"task_id": "t", "verified": True, "note": "n"},
    "purge": {"team_id": "t", "confirmation": "c"},
}


def post(server, body, key=None, auth=None, identity=None, extra=()):
    args = ["-X", "POST", "-H", "content-type: application/json", "--data-binary", body if isinstance(body, str)
            else json.dumps(body)]
    if auth is not None:
        args += ["-H", f"Authorization: {auth}"]
    elif key is not None:
        args += ["-H", f"Authorization: Bearer {key}"]
    if identity is not None:
        args += ["-H", f"Idempotency-Key: {identity}"]
    args += list(extra)
    return curl(*args, server.http + "/office/v1/command")


def owner_key(data_dir):
    return (pathlib.Path(data_dir) / "office" / "owner.key").read_text().strip()


def harness(*args, stdin=None, env=None):
    return subprocess.run([str(HARNESS), *args], input=stdin, capture_output=True, text=True, timeout=30, env=env)


def seed(data_dir, tasks=2):
    out = harness("seed", "--data-dir", str(data_dir), "--tasks", str(tasks))
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def rows(data_dir, sql):
    with sqlite3.connect(pathlib.Path(data_dir) / "office" / "office.sqlite3") as db:
        return db.execute(sql).fetchall()


def test_storage_modes_key_and_principal(tmp_path):
    with Server(tmp_path):
        pass
    office = tmp_path / "office"
    assert stat.S_IMODE(office.stat().st_mode) == 0o700
    assert (office / "artifacts").is_dir()
    for name in ("owner.key", "office.sqlite3"):
        assert stat.S_IMODE((office / name).stat().st_mode) == 0o600
    key = (office / "owner.key").read_text()
    assert len(key) == 64 and all(c in "0123456789abcdef" for c in key)
    digest = subprocess.run(["sha256sum", str(office / "owner.key")], capture_output=True, text=True).stdout.split()[0]
    assert rows(tmp_path, "select value from metadata where key='owner_principal'") == [("local-owner:" + digest,)]
    # A second start keeps the key.
    with Server(tmp_path):
        pass
    assert (office / "owner.key").read_text() == key


@pytest.mark.parametrize("case", ["short", "letter_g", "link", "hard_link", "newline"])
def test_owner_key_files(tmp_path, case):
    office = tmp_path / "office"
    office.mkdir(mode=0o700)
    good = secrets.token_hex(32)
    key = office / "owner.key"
    if case == "short":
        key.write_text(good[:63])
    elif case == "letter_g":
        key.write_text(good[:63] + "g")
    elif case == "link":
        (tmp_path / "elsewhere").write_text(good)
        key.symlink_to(tmp_path / "elsewhere")
    elif case == "hard_link":
        key.write_text(good)
        os.link(key, tmp_path / "second")
    else:
        key.write_text(good + "\n")
    proc = subprocess.run([str(BUILD_DIR / "server"), "--bind", "127.0.0.1:0", "--data-dir", str(tmp_path)],
                          capture_output=True, text=True, timeout=3) if case != "newline" else None
    if case in ("short", "letter_g"):
        assert proc.returncode == 1
        assert proc.stderr == "Could not start persistent office: Invalid office owner credential; restore its backup\n"
    elif case in ("link", "hard_link"):
        assert proc.returncode == 1
        assert proc.stderr == ("Could not start persistent office: Cannot protect owner credential: Private storage "
                               "must be owned by this user and cannot be a link.\n")
    else:
        with Server(tmp_path) as server:
            assert post(server, {"action": "dashboard"}, key=good)[0] == 200
        assert key.read_text() == good + "\n"


def test_freeze_gate_before_office_and_authentication(tmp_path):
    with Server(tmp_path) as server:
        key = owner_key(tmp_path)
        for action, fields in FROZEN.items():
            for auth in (None, key):
                status, _, body = post(server, {"action": action, **fields}, key=auth)
                assert (status, json.loads(body)) == (403, {"error": FREEZE}), action
        assert len(FROZEN) + len(RETAINED) == 37
    # Without an office (a non-loopback bind) the gate still answers first; the rest get 503.
    with Server(tmp_path / "wide", bind_host="0.0.0.0", token="t0k") as server:
        for action, fields in FROZEN.items():
            status, _, body = post(server, {"action": action, **fields}, key="x" * 64)
            assert (status, json.loads(body)) == (403, {"error": FREEZE}), action
        status, head, body = post(server, {"action": "dashboard"})
        assert (status, body) == (503, b"Office coordinator is unavailable")
        assert curl(server.http + "/office/v1/identity?nonce=" + "a" * 64)[0] == 400


def test_bearer_forms_and_empty_dashboard(tmp_path):
    with Server(tmp_path) as server:
        key = owner_key(tmp_path)
        for auth in (f"bearer {key}", f"Bearer  {key}", f"Basic {key}", "Bearer", f"Bearer {key[:-1]}"):
            status, _, body = post(server, {"action": "dashboard"}, auth=auth)
            assert (status, json.loads(body)) == (401, {"error": OWNER_REQUIRED}), auth
        status, _, body = post(server, {"action": "dashboard"})
        assert status == 401
        status, _, body = post(server, {"action": "dashboard"}, key=key)
        assert status == 200
        size = (tmp_path / "office" / "office.sqlite3").stat().st_size
        import sqlite3 as lib
        expected = ('{"approvals":[],"execution_host":"local CLI host; remote runner not configured","host":null,'
                    '"host_paused":false,"progress":{},"protocol":2,"queued":[],"reviews":[],"running":[],'
                    f'"sqlite_version":"{lib.sqlite_version}","storage":"{tmp_path}/office","storage_bytes":{size},'
                    '"storage_warnings":[],"teams":[],"upcoming":[],"usage_note":"Execution ceilings and runtime are '
                    'measured. Reported tokens have provider provenance. Monetary cost is unknown, not zero; no '
                    'monetary cap is claimed."}')
        assert body.decode() == expected


def test_bad_bodies_write_nothing(tmp_path):
    with Server(tmp_path) as server:
        key = owner_key(tmp_path)
        before = rows(tmp_path, "select count(*) from outbox")
        big = tmp_path / "big.json"
        big.write_text('{"action":"dashboard","pad":"' + "x" * 1048576 + '"}')
        assert post(server, "@" + str(big), key=key)[0] == 413
        assert post(server, "{", key=key)[0] == 400
        assert post(server, {"action": "nope"}, key=key)[0] == 422
        assert curl("-X", "POST", "-H", "content-type: text/plain", "--data-binary", "{}",
                    server.http + "/office/v1/command")[0] == 415
        for identity in ("a b", "a/b"):
            status, _, body = post(server, {"action": "stop_all"}, key=key, identity=identity)
            assert (status, json.loads(body)) == (400, {"error": "Invalid office request identity"})
        for nonce in ("a" * 63, "a" * 65, "g" * 64, ""):
            status, _, body = curl(server.http + "/office/v1/identity?nonce=" + nonce)
            assert (status, body) == (400, b"")
        assert curl(server.http + "/office/v1/identity")[:3:2] == (400, b"")
        assert rows(tmp_path, "select count(*) from outbox") == before
        assert rows(tmp_path, "select count(*) from entities where kind='receipt'") == [(0,)]


def test_identity_proof_recomputed(tmp_path):
    with Server(tmp_path) as server:
        key = owner_key(tmp_path)
        nonce = secrets.token_hex(32).upper()
        status, _, body = curl(server.http + "/office/v1/identity?nonce=" + nonce)
        answer = json.loads(body)
        assert status == 200 and answer["nonce"] == nonce and answer["protocol"] == 1
        message = LABEL + b"\n" + nonce.encode() + b"\n" + answer["host_id"].encode()
        assert answer["proof"] == hmac.new(key.encode(), message, hashlib.sha256).hexdigest()
        first_host = answer["host_id"]
        server.restart()
        again = json.loads(curl(server.http + "/office/v1/identity?nonce=" + nonce)[2])
        assert again["host_id"] != first_host and again["proof"] != answer["proof"]


def test_receipts_over_http_on_a_seeded_office(tmp_path):
    seeded = seed(tmp_path)
    with Server(tmp_path) as server:
        key = owner_key(tmp_path)
        pause = {"action": "pause_schedule", "team_id": seeded["team_id"]}
        first = post(server, pause, key=key, identity="pause-1")
        assert first[0] == 200
        outbox = rows(tmp_path, "select count(*) from outbox")
        again = post(server, pause, key=key, identity="pause-1")
        assert again[0] == 200 and again[2] == first[2]
        assert rows(tmp_path, "select count(*) from outbox") == outbox
        assert json.loads(first[2])["revision"] == 2 and json.loads(first[2])["schedule"]["enabled"] is False
        conflict = post(server, {"action": "stop_all"}, key=key, identity="pause-1")
        assert (conflict[0], json.loads(conflict[2])) == (400, {"error": "Request identity was already used for different work"})
        stop = post(server, {"action": "stop_all"}, key=key, identity="stop-1")
        assert json.loads(stop[2]) == {"cancellation": "requested; verify running jobs and host heartbeat", "host_paused": True}
        assert rows(tmp_path, "select id, team_id, status from entities where kind='receipt' order by id") == [
            ("pause-1", seeded["team_id"], "completed"), ("stop-1", "_owner", "completed")]
        assert rows(tmp_path, "select count(*) from outbox where kind='receipt'") == [(0,)]
        # Every seeded job was cancelled by Stop All, and the dashboard says the host is paused.
        statuses = rows(tmp_path, "select distinct status from entities where kind='job'")
        assert statuses == [("cancelled",)]
        dash = json.loads(post(server, {"action": "dashboard"}, key=key, identity="x" * 200)[2])
        assert dash["host_paused"] is True and dash["queued"] == []
        assert rows(tmp_path, "select count(*) from entities where kind='receipt'") == [(2,)]


@pytest.mark.parametrize("length,refused", [(8, True), (7, False)])
def test_secret_environment_values(tmp_path, length, refused):
    value = "s" * length
    env = dict(os.environ, X_API_KEY=value)
    seeded = seed(tmp_path)
    request = json.dumps({"action": "items", "team_id": seeded["team_id"], "kind": "task",
                          "query": "has " + value + " inside", "limit": 1})
    out = harness("command", "--data-dir", str(tmp_path), stdin=request, env=env)
    if refused:
        assert out.returncode == 1
        assert out.stderr == ("Error: Known credential values cannot be saved in Office inputs. Use credential "
                              "references through the provider's existing authentication workflow.\n")
    else:
        assert out.stderr != ("Error: Known credential values cannot be saved in Office inputs. Use credential "
                              "references through the provider's existing authentication workflow.\n")
        assert value not in out.stderr


@pytest.mark.parametrize("variable,value,identity,accepted", [
    # A secret-named value shorter than 8 bytes is no known credential: it blocks no identity.
    ("CI_JOB_TOKEN", "1", "k-1", True),
    ("CI_JOB_TOKEN", "1234567", "k-1234567", True),
    # From 8 bytes on it is one, wherever it stands in the identity.
    ("CI_JOB_TOKEN", "12345678", "k-12345678", False),
    ("DEPLOY_PASSWORD", "hunter22", "hunter22:stop", False),
])
def test_short_environment_values_leave_identities_alone(tmp_path, monkeypatch, variable, value, identity,
                                                         accepted):
    monkeypatch.setenv(variable, value)
    with Server(tmp_path) as server:
        key = owner_key(tmp_path)
        first = post(server, {"action": "stop_all"}, key=key, identity=identity)
        if not accepted:
            assert (first[0], json.loads(first[2])) == (
                400, {"error": "Credential values cannot be used as request identities"})
            assert rows(tmp_path, "select count(*) from entities where kind='receipt'") == [(0,)]
            return
        assert first[0] == 200, first[2]
        outbox = rows(tmp_path, "select count(*) from outbox")
        # The same identity again replays the stored answer without running anything.
        again = post(server, {"action": "stop_all"}, key=key, identity=identity)
        assert again[0] == 200 and again[2] == first[2]
        assert rows(tmp_path, "select count(*) from outbox") == outbox
        assert rows(tmp_path, "select id, team_id from entities where kind='receipt'") == [(identity, "_owner")]
        conflict = post(server, {"action": "cancel", "job_id": "job-x"}, key=key, identity=identity)
        assert (conflict[0], json.loads(conflict[2])) == (
            400, {"error": "Request identity was already used for different work"})


def test_harness_reaches_frozen_handlers_and_activation(tmp_path):
    seeded = seed(tmp_path)
    team = seeded["team_id"]
    ready = harness("command", "--data-dir", str(tmp_path), "--fixtures",
                    stdin=json.dumps({"action": "readiness", "team_id": team}))
    assert ready.returncode == 0, ready.stderr
    assert json.loads(ready.stdout)["ready"] is True
    # Activation needs the revision and the hash the owner previewed; the hash ignores `enabled`.
    paused = json.loads(harness("command", "--data-dir", str(tmp_path),
                                stdin=json.dumps({"action": "pause_schedule", "team_id": team})).stdout)
    preview = json.loads(harness("command", "--data-dir", str(tmp_path), stdin=json.dumps(
        {"action": "schedule_preview", "schedule": dict(paused["schedule"], enabled=True)})).stdout)
    stale = harness("command", "--data-dir", str(tmp_path), "--fixtures", stdin=json.dumps(
        {"action": "activate_schedule", "team_id": team, "revision": 1, "preview_hash": preview["configuration_hash"]}))
    assert stale.stderr == "Error: Schedule preview changed; review it again before activation\n"
    not_ready = harness("command", "--data-dir", str(tmp_path), stdin=json.dumps(
        {"action": "activate_schedule", "team_id": team, "revision": paused["revision"],
         "preview_hash": preview["configuration_hash"]}))
    assert not_ready.stderr == ("Error: Some employees are not unattended-ready; inspect Provider readiness "
                                "before activation\n")
    done = harness("command", "--data-dir", str(tmp_path), "--fixtures", "--identity", "act-1", stdin=json.dumps(
        {"action": "activate_schedule", "team_id": team, "revision": paused["revision"],
         "preview_hash": preview["configuration_hash"]}))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["schedule"]["enabled"] is True
    assert rows(tmp_path, "select count(*) from records where kind='activation'") == [(1,)]


def feed_frames(server, key, query="", count=3, send=None):
    """The feed's first `count` frames, each with the seconds from just before the connection was
    asked for until it arrived: no frame can be sent before that moment."""
    async def go():
        frames = []
        headers = {"Authorization": f"Bearer {key}"}
        started = time.monotonic()
        async with websockets.connect(server.ws_url(path="/office/v1/events") + query,
                                      extra_headers=headers) as ws:
            for _ in range(count):
                frames.append((time.monotonic() - started, json.loads(await asyncio.wait_for(ws.recv(), 60))))
                if send is not None:
                    await ws.send(send)
                    if isinstance(send, bytes):
                        with pytest.raises(websockets.ConnectionClosed):
                            await asyncio.wait_for(ws.recv(), 3)
                        return frames
        return frames
    return asyncio.run(go())


def test_feed_import_cursor_and_pace(tmp_path):
    def left(channel, user):
        return {"type": "UserLeft", "channel_id": channel, "user_id": user, "name": user}
    workspace = {"tasks": {}, "history": {"b": [left("b", "u0"), left("b", "u1")], "a": [left("a", "u2"), left("a", "u3")]}}
    (tmp_path / "workspace.json").write_text(json.dumps(workspace))
    with Server(tmp_path) as server:
        key = owner_key(tmp_path)
        assert (tmp_path / "office" / "workspace.before-office.json").read_bytes() == \
            (tmp_path / "workspace.json").read_bytes()
        frames = feed_frames(server, key, "?after=zz", count=5, send="ignored text")
        ids = [event["entity_id"] for event in frames[0][1]["events"]]
        assert ids == ["legacy:a:0", "legacy:a:1", "legacy:b:0", "legacy:b:1"]
        assert frames[1][1]["events"] == [] and frames[1][1]["cursor"] == 4
        # From the second frame on, one every 500 ms at most: the fifth cannot come before three
        # pauses have passed, however late the client reads (how close the pace keeps to that is
        # for a benchmark).
        assert frames[4][0] >= 1.45, [at for at, _ in frames]
        assert rows(tmp_path, "select team_id, status from entities where kind='legacy_event' order by id") == [
            ("legacy:a", "imported")] * 2 + [("legacy:b", "imported")] * 2
        assert feed_frames(server, key, "?after=%2B2", count=1)[0][1]["events"][0]["sequence"] == 3
        closed = feed_frames(server, key, count=1, send=b"\x00")
        assert len(closed) == 1
        outbox = rows(tmp_path, "select count(*) from outbox")
        server.restart()
        assert rows(tmp_path, "select count(*) from outbox") == outbox

        async def refused(headers):
            with pytest.raises(websockets.InvalidStatusCode) as info:
                async with websockets.connect(server.ws_url(path="/office/v1/events"), extra_headers=headers):
                    pass
            return info.value.status_code
        assert asyncio.run(refused({})) == 401
        assert asyncio.run(refused({"Authorization": f"bearer {owner_key(tmp_path)}"})) == 401


def test_nothing_echoes_the_key_or_secrets(tmp_path):
    secret = "topsecretvalue123"
    seeded = seed(tmp_path)
    server = Server(tmp_path)
    server_env = dict(os.environ, SERVICE_TOKEN=secret)
    old = os.environ.copy()
    os.environ.update(server_env)
    try:
        with server:
            key = owner_key(tmp_path)
            post(server, {"action": "items", "team_id": seeded["team_id"], "kind": "task", "query": secret,
                          "limit": 1}, key=key, identity=key)
            post(server, {"action": "stop_all"}, key=key, identity="id-" + key)
            post(server, {"action": "stop_all"}, auth="Bearer " + secret)
            status, _, body = post(server, {"action": "stop_all"}, key=key, identity="x" + secret)
            assert json.loads(body) == {"error": "Credential values cannot be used as request identities"}
            server.proc.kill()
            server.proc.wait()
            err = server.proc.stderr.read()
    finally:
        os.environ.clear()
        os.environ.update(old)
    dump = subprocess.run(["sqlite3", str(tmp_path / "office" / "office.sqlite3"), ".dump"],
                          capture_output=True, text=True).stdout
    assert "CREATE TABLE" in dump
    for text in (key, secret):
        assert text not in dump and text not in err


@pytest.mark.parametrize("marker,starts", [("synthetic only\n", True), ("synthetic only", False)])
def test_fixture_marker_with_and_without_its_line_feed(tmp_path, marker, starts):
    (tmp_path / "OFFICE-TEST-FIXTURE").write_text(marker)
    args = ["--bind", "127.0.0.1:0", "--data-dir", str(tmp_path), "--office-test-fixtures"]
    if starts:
        with Server(tmp_path, extra=["--office-test-fixtures"]) as server:
            assert post(server, {"action": "dashboard"}, key=owner_key(tmp_path))[0] == 200
    else:
        out = subprocess.run([str(BUILD_DIR / "server"), *args], capture_output=True, text=True, timeout=10)
        assert out.returncode == 1
        assert out.stderr == ("Test providers require an isolated data directory marked OFFICE-TEST-FIXTURE; "
                              "production Office never enables generic CLIs\n")
