"""A backup made by the running server and its offline restore by the server's --office-restore:
the backup folder checked with sha256sum, the sqlite3 shell and Python's JSON writer; the restored
office checked in the shell and by a server started on it; tampered backups refused with nothing
published."""

import hashlib
import json
import pathlib
import shutil
import subprocess
import time

import pytest

from office_tampering import TAMPERING
from server_harness import BUILD_DIR, Server, curl, run_server

HARNESS = BUILD_DIR / "support" / "office_harness"
REFUSED = "Office restore refused: "


def harness(data_dir, request, *flags):
    done = subprocess.run([str(HARNESS), "command", "--data-dir", str(data_dir), *flags],
                          input=json.dumps(request), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def shell(db, sql):
    return subprocess.run(["sqlite3", str(db), sql], capture_output=True, text=True, check=True).stdout.strip()


def owner_post(server, data_dir, body):
    key = (pathlib.Path(data_dir) / "office" / "owner.key").read_text().strip()
    status, _, answer = curl("-X", "POST", "-H", "content-type: application/json", "-H", f"Authorization: Bearer {key}",
                             "--data-binary", json.dumps(body), server.http + "/office/v1/command")
    return status, json.loads(answer)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """A seeded office with a second, draft team and a pending approval, and one backup of it made
    by the running server."""
    data = tmp_path_factory.mktemp("backup") / "data"
    done = subprocess.run([str(HARNESS), "seed", "--data-dir", str(data)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seeded = json.loads(done.stdout)
    draft = harness(data, {"action": "save_team", "team": {
        "name": "Drafts", "mission": "Wait", "leader_id": "member-bo", "state": "draft",
        "workspace": seeded["workspace"], "schedule": {"timezone": "UTC"},
        "members": [{"id": "member-bo", "name": "Bo", "role": "Analyst", "profile_path": "member-bo.toml"}]}})
    approval = harness(data, {"action": "approval_request", "team_id": seeded["team_id"],
                              "operation": "reprioritize_task",
                              "payload": {"task_id": seeded["task_ids"][0], "priority": 2}, "rationale": "Urgent",
                              "evidence_ids": [], "expires_at": int(time.time() * 1000) + 3_600_000})
    assert approval["status"] == "pending"
    with Server(data, extra=["--office-test-fixtures"]) as server:
        status, answer = owner_post(server, data, {"action": "backup"})
        assert status == 200, answer
        # A changed archived file fails the next backup, which then has no manifest.
        artifact = owner_post(server, data, {"action": "artifact", "artifact_id": seeded["artifact_id"]})[1]
        archive = pathlib.Path(artifact["archive_path"])
        original = archive.read_bytes()
        archive.write_bytes(original.replace(b"real", b"REAL"))
        failed = owner_post(server, data, {"action": "backup"})
        archive.write_bytes(original)
    teams = {seeded["team_id"]: "active", draft["id"]: "draft"}
    return {"data": data, "seeded": seeded, "teams": teams, "folder": pathlib.Path(answer["path"]),
            "manifest": answer["manifest"], "failed": failed}


def test_backup_folder_checks_itself(source):
    folder, manifest = source["folder"], source["manifest"]
    assert folder.parent == source["data"] / "office" / "backups"
    assert sorted(p.name for p in folder.iterdir()) == ["artifacts", "manifest.json", "office.sqlite3"]
    digest = subprocess.run(["sha256sum", str(folder / "office.sqlite3")], capture_output=True, text=True,
                            check=True).stdout.split()[0]
    assert digest == manifest["database_sha256"]
    assert shell(folder / "office.sqlite3", "PRAGMA integrity_check") == "ok"
    text = (folder / "manifest.json").read_text()
    assert text == json.dumps(manifest, indent=2, sort_keys=True)
    assert not text.endswith("\n")
    assert manifest["schema"] == 3 and manifest["credentials_included"] is False
    (name, size), = manifest["artifacts"].items()
    stored = (folder / "artifacts" / name).read_bytes()
    assert hashlib.sha256(stored).hexdigest() == name and len(stored) == size
    key = (source["data"] / "office" / "owner.key").read_text().strip().encode()
    for path in folder.rglob("*"):
        if path.is_file():
            assert key not in path.read_bytes(), path


def test_changed_artifact_fails_the_backup_without_manifest(source):
    assert source["failed"] == (400, {"error": "Artifact integrity failure during backup"})
    others = [p for p in (source["data"] / "office" / "backups").iterdir() if p != source["folder"]]
    assert len(others) == 1 and not (others[0] / "manifest.json").exists()


def test_server_restores_a_paused_office(source, tmp_path):
    target = tmp_path / "restored"
    done = run_server(["--office-restore", str(source["folder"]), "--data-dir", str(target)], timeout=60)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    assert done.stdout == json.dumps(answer, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    assert answer["restored_to"] == str(target / "office")
    assert (answer["host_paused"], answer["credentials_restored"]) == (True, False)
    assert answer["owner_key"] == "new local credential; not exported"
    assert {team["id"] for team in answer["teams"]} == set(source["teams"])

    db = target / "office" / "office.sqlite3"
    assert shell(db, "SELECT value FROM metadata WHERE key='host_paused'") == "true"
    assert shell(db, "SELECT value FROM metadata WHERE key='heartbeat'") == "null"
    original = source["folder"] / "office.sqlite3"
    for team_id, state in source["teams"].items():
        team = json.loads(shell(db, f"SELECT payload FROM entities WHERE kind='team' AND id='{team_id}'"))
        before = json.loads(shell(original, f"SELECT payload FROM entities WHERE kind='team' AND id='{team_id}'"))
        assert team["state"] == {"active": "paused"}.get(state, state)
        assert team["schedule"]["enabled"] is False
        assert team["revision"] == before["revision"] + 1
        assert shell(db, f"SELECT count(*) FROM records WHERE kind='restore' AND team_id='{team_id}'") == "1"
    assert shell(db, "SELECT DISTINCT status FROM entities WHERE kind='approval'") == "revoked_restore"
    assert shell(db, "SELECT count(*) FROM entities WHERE kind='job' AND status IN ('queued','running')") == "0"
    new_key = (target / "office" / "owner.key").read_text()
    assert len(new_key) == 64 and new_key != (source["data"] / "office" / "owner.key").read_text()
    assert shell(db, "SELECT value FROM metadata WHERE key='owner_principal'") == \
        "local-owner:" + hashlib.sha256(new_key.encode()).hexdigest()
    # The restore read and wrote no workspace file.
    assert not (target / "workspace.json").exists()

    again = run_server(["--office-restore", str(source["folder"]), "--data-dir", str(target)], timeout=60)
    assert again.returncode == 1 and again.stdout == ""
    assert again.stderr == (REFUSED + "Restore requires a fresh target data directory without office storage; the "
                            "running or original database is never overwritten\n")

    with Server(target) as server:
        status, dashboard = owner_post(server, target, {"action": "dashboard"})
        assert status == 200 and dashboard["host_paused"] is True
        assert dashboard["upcoming"] == [] and dashboard["queued"] == []




@pytest.mark.parametrize("label,tamper,sentence", TAMPERING, ids=[t[0] for t in TAMPERING])
def test_tampered_backup_is_refused_and_nothing_published(source, tmp_path, label, tamper, sentence):
    copy = tmp_path / "copy"
    shutil.copytree(source["folder"], copy)
    tamper(copy)
    target = tmp_path / "target"
    done = run_server(["--office-restore", str(copy), "--data-dir", str(target)], timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", REFUSED + sentence + "\n")
    assert not (target / "office").exists()
    if target.exists():
        # Whatever a late refusal left is an owner-only staging folder, never an office.
        assert all(p.name.startswith("office-restore-") for p in target.iterdir())
