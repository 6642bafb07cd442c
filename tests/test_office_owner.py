"""The owner's commands over a real office through the owner_harness, checked against Python's own
JSON writer and hashing and against Debian's sqlite3 shell: team saving, a search page equal to
the shell's SELECT, an approval's hash recomputed, the backup's manifest and database digest, and
the offline restore with its refusals of tampered backups."""

import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from office_tampering import TAMPERING

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
HARNESS = BUILD / "support" / "owner_harness"


def run(data_dir, request):
    done = subprocess.run([str(HARNESS), "command", "--data-dir", str(data_dir)], input=json.dumps(request),
                          capture_output=True, text=True, timeout=60)
    return done


def ok(data_dir, request):
    done = run(data_dir, request)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def refused(data_dir, request):
    done = run(data_dir, request)
    assert done.returncode == 1, done.stdout
    return done.stderr.strip().removeprefix("Error: ")


def shell(db, sql):
    return subprocess.run(["sqlite3", str(db), sql], capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def office(tmp_path_factory):
    data = tmp_path_factory.mktemp("owner") / "data"
    (data / "agent-profiles").mkdir(parents=True)
    (data / "agent-profiles" / "worker.toml").write_text(
        'backend = "cli"\ncommand = "office-test-cli"\nmodel = "m"\n')
    (data / "workspace").mkdir()
    team = {"name": "Research", "mission": "Find out", "leader_id": "m1", "workspace": str(data / "workspace"),
            "members": [{"id": "m1", "name": "Ada", "role": "Lead", "profile_path": "worker.toml"}],
            "schedule": {"timezone": "UTC"}}
    saved = ok(data, {"action": "save_team", "team": team})
    tasks = [ok(data, {"action": "assign", "team_id": saved["id"], "member_id": "m1", "title": title,
                       "instruction": "Look"}) for title in ("50%_x", "50ab_x", "plain")]
    return {"data": data, "team": saved, "tasks": tasks, "db": data / "office" / "office.sqlite3"}


def test_save_team_answer_and_refusal_leaves_the_dump(office):
    assert office["team"]["revision"] == 1 and office["team"]["state"] == "active"
    assert office["team"]["workspace"] == str((office["data"] / "workspace").resolve())
    before = shell(office["db"], ".dump")
    stale = dict(office["team"], name="Other", revision=0)
    assert refused(office["data"], {"action": "save_team", "team": stale}) == \
        "Team changed in another window; refresh before saving"
    assert shell(office["db"], ".dump") == before


def test_items_search_is_literal_and_matches_the_shell(office):
    team_id = office["team"]["id"]
    page = ok(office["data"], {"action": "items", "team_id": team_id, "kind": "task", "query": "50%_x",
                               "limit": 10})
    assert [item["title"] for item in page["items"]] == ["50%_x"]
    full = ok(office["data"], {"action": "items", "team_id": team_id, "kind": "task", "query": "", "limit": 2})
    rows = shell(office["db"], "SELECT payload FROM entities WHERE kind='task' AND team_id='%s' "
                               "ORDER BY at DESC,id DESC LIMIT 2" % team_id).splitlines()
    assert full["items"] == [json.loads(row) for row in rows]
    rest = ok(office["data"], {"action": "items", "team_id": team_id, "kind": "task", "query": "", "limit": 2,
                               "before": full["next_before"]})
    assert len(rest["items"]) == 1
    last = ok(office["data"], {"action": "items", "team_id": team_id, "kind": "task", "query": "", "limit": 2,
                               "before": rest["next_before"]})
    assert last == {"items": [], "next_before": None}


def test_approval_hash_is_the_canonical_proposal_digest(office):
    team_id = office["team"]["id"]
    task = office["tasks"][2]
    expires = int(shell(office["db"], "SELECT max(at) FROM entities").strip()) + 86_400_000 * 365 * 10
    # The expiry is bounded by the office clock; the request is refused when far away.
    assert refused(office["data"], {"action": "approval_request", "team_id": team_id,
                                    "operation": "reprioritize_task",
                                    "payload": {"task_id": task["id"], "priority": 3}, "rationale": "r",
                                    "evidence_ids": [], "expires_at": expires}) == \
        "Approval payload/expiry is outside the permitted bounds"
    approval = ok(office["data"], {"action": "approval_request", "team_id": team_id,
                                   "operation": "reprioritize_task",
                                   "payload": {"task_id": task["id"], "priority": 3}, "rationale": "r",
                                   "evidence_ids": [], "expires_at": int(time.time() * 1000) + 3_600_000})
    stored_task = shell(office["db"], "SELECT payload FROM entities WHERE kind='task' AND id='%s'" % task["id"])
    assert approval["status"] == "pending"
    proposal = {"team_id": team_id, "operation": "reprioritize_task",
                "payload": {"task_id": task["id"], "priority": 3}, "target_hash": approval["target_hash"],
                "revision": office["team"]["revision"]}
    text = json.dumps(proposal, sort_keys=True, separators=(",", ":"))
    assert approval["payload_hash"] == hashlib.sha256(text.encode()).hexdigest()
    assert json.loads(stored_task)["id"] == task["id"]


def add_artifact(office, content):
    sha = hashlib.sha256(content).hexdigest()
    (office["data"] / "office" / "artifacts" / sha).write_bytes(content)
    artifact = {"id": "artifact-" + sha[:8], "team_id": office["team"]["id"], "member_id": "m1", "job_id": "j",
                "meeting_id": None, "relative_path": "out.txt", "sha256": sha, "bytes": len(content),
                "version": 1, "created_at": 1}
    with sqlite3.connect(office["db"]) as db:
        db.execute("INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) VALUES('artifact',?,?,"
                   "'archived',1,?,?)", (artifact["id"], artifact["team_id"], artifact["id"],
                                         json.dumps(artifact, sort_keys=True, separators=(",", ":"))))
    return sha


@pytest.fixture(scope="module")
def backup(office):
    sha = add_artifact(office, b"archived bytes\n")
    answer = ok(office["data"], {"action": "backup"})
    return {"folder": Path(answer["path"]), "manifest": answer["manifest"], "sha": sha}


def test_backup_folder_checks_itself(office, backup):
    folder = backup["folder"]
    assert sorted(p.name for p in folder.iterdir()) == ["artifacts", "manifest.json", "office.sqlite3"]
    digest = subprocess.run(["sha256sum", str(folder / "office.sqlite3")], capture_output=True, text=True,
                            check=True).stdout.split()[0]
    assert digest == backup["manifest"]["database_sha256"]
    assert shell(folder / "office.sqlite3", "PRAGMA integrity_check").strip() == "ok"
    text = (folder / "manifest.json").read_text()
    assert text == json.dumps(json.loads(text), indent=2, sort_keys=True)
    assert backup["manifest"]["artifacts"] == {backup["sha"]: 15}
    key = (office["data"] / "office" / "owner.key").read_text().strip()
    for path in folder.rglob("*"):
        if path.is_file():
            assert key.encode() not in path.read_bytes()


def test_changed_artifact_fails_the_backup_without_manifest(office, backup, tmp_path):
    sha = add_artifact(office, b"second file\n")
    (office["data"] / "office" / "artifacts" / sha).write_bytes(b"second filE\n")
    assert refused(office["data"], {"action": "backup"}) == "Artifact integrity failure during backup"
    unfinished = [p for p in (office["data"] / "office" / "backups").iterdir() if p != backup["folder"]]
    assert len(unfinished) == 1 and not (unfinished[0] / "manifest.json").exists()
    with sqlite3.connect(office["db"]) as db:
        db.execute("DELETE FROM entities WHERE kind='artifact' AND json_extract(payload,'$.sha256')=?", (sha,))


def restore(backup_dir, target):
    return subprocess.run([str(HARNESS), "restore", "--backup", str(backup_dir), "--data-dir", str(target)],
                          capture_output=True, text=True, timeout=60)


def test_restore_publishes_a_paused_office(office, backup, tmp_path):
    target = tmp_path / "restored"
    done = restore(backup["folder"], target)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    assert done.stdout.strip() == json.dumps(answer, indent=2, sort_keys=False)
    assert answer["host_paused"] is True and answer["credentials_restored"] is False
    assert [(team["id"], team["state"]) for team in answer["teams"]] == [(office["team"]["id"], "paused")]
    assert answer["restored_to"] == str(target / "office")
    db = target / "office" / "office.sqlite3"
    assert shell(db, "SELECT value FROM metadata WHERE key='host_paused'").strip() == "true"
    team = json.loads(shell(db, "SELECT payload FROM entities WHERE kind='team'"))
    assert team["state"] == "paused" and team["schedule"]["enabled"] is False
    assert team["revision"] == office["team"]["revision"] + 1
    assert shell(db, "SELECT count(*) FROM records WHERE kind='restore'").strip() == "1"
    assert shell(db, "SELECT DISTINCT status FROM entities WHERE kind='approval'").strip() == "revoked_restore"
    assert (target / "office" / "owner.key").read_text() != (office["data"] / "office" / "owner.key").read_text()
    again = restore(backup["folder"], target)
    assert again.returncode == 1
    assert "Restore requires a fresh target data directory" in again.stderr




@pytest.mark.parametrize("label,tamper,sentence", TAMPERING, ids=[t[0] for t in TAMPERING])
def test_tampered_backup_is_refused(backup, tmp_path, label, tamper, sentence):
    copy = tmp_path / "copy"
    shutil.copytree(backup["folder"], copy)
    tamper(copy)
    target = tmp_path / "target"
    done = restore(copy, target)
    assert done.returncode == 1, done.stdout
    assert done.stderr.strip() == "Error: " + sentence
    assert not (target / "office").exists()
