"""A stored office row whose payload cannot be read, on a seeded office: start-up still fails as a
whole, and every read-out that meets such a row still fails, but each says which row it was (its
entity kind and id before the reader's text), so the owner can find it; nothing is written."""

import json
import pathlib
import subprocess

import pytest

from server_harness import BUILD_DIR, SERVER, Server, curl, free_port

HARNESS = BUILD_DIR / "support" / "office_harness"
BROKEN = "{not json"
READER = "key must be a string at line 1 column 2"


def seed(data_dir):
    done = subprocess.run([str(HARNESS), "seed", "--data-dir", str(data_dir)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def database(data_dir):
    return pathlib.Path(data_dir) / "office" / "office.sqlite3"


def sql(data_dir, statement):
    done = subprocess.run(["sqlite3", str(database(data_dir))], input=statement, capture_output=True, text=True,
                          check=True)
    return done.stdout


def text(value):
    return "'" + str(value).replace("'", "''") + "'"


def damage(data_dir, kind, entity_id, parent=None):
    """Replaces the row's payload with text that is not JSON; `parent` (when given) sets the parent
    column, so that the opening back-fill of parents has nothing to read in it."""
    parent_clause = f", parent_id={text(parent)}" if parent is not None else ""
    sql(data_dir, f"UPDATE entities SET payload={text(BROKEN)}{parent_clause} "
                  f"WHERE kind={text(kind)} AND id={text(entity_id)};")
    assert sql(data_dir, f"SELECT count(*) FROM entities WHERE payload={text(BROKEN)};").strip() == "1"


def test_an_unreadable_task_row_stops_start_up_and_names_the_row(tmp_path):
    seeded = seed(tmp_path)
    task = seeded["task_ids"][0]
    damage(tmp_path, "task", task)
    before = database(tmp_path).read_bytes()
    dump = sql(tmp_path, ".dump")
    done = subprocess.run([str(SERVER), "--bind", f"127.0.0.1:{free_port()}", "--data-dir", str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr == f"Could not start persistent office: task {task}: {READER}\n"
    # The open is undone whole: the file keeps every byte.
    assert database(tmp_path).read_bytes() == before
    assert sql(tmp_path, ".dump") == dump


# Each read-out that meets the damaged row: (kind of the row, which seeded row, the request).
READ_OUTS = [
    ("meeting", "meeting_id", lambda s: {"action": "team_detail", "team_id": s["team_id"]}),
    ("meeting", "meeting_id", lambda s: {"action": "meeting_detail", "meeting_id": s["meeting_id"]}),
    ("task", "task", lambda s: {"action": "task_detail", "task_id": s["task_ids"][0]}),
    ("task", "task", lambda s: {"action": "team_detail", "team_id": s["team_id"]}),
    ("job", "job", lambda s: {"action": "dashboard"}),
    ("artifact", "artifact_id", lambda s: {"action": "dashboard"}),
    # A change that meets the row is refused the same way and leaves every row as it was.
    ("job", "job", lambda s: {"action": "pause_schedule", "team_id": s["team_id"]}),
    ("job", "job", lambda s: {"action": "export_team", "team_id": s["team_id"]}),
    ("artifact", "artifact_id", lambda s: {"action": "items", "team_id": s["team_id"], "kind": "artifact",
                                           "query": "", "limit": 10}),
    ("artifact", "artifact_id", lambda s: {"action": "artifact", "artifact_id": s["artifact_id"]}),
    ("team", "team_id", lambda s: {"action": "team_detail", "team_id": s["team_id"]}),
]


def seeded_id(seeded, which):
    return {"task": lambda: seeded["task_ids"][0], "job": lambda: seeded["job_ids"][0]}.get(
        which, lambda: seeded[which])()


@pytest.mark.parametrize("kind,which,request_of", READ_OUTS,
                         ids=[f"{kind}-{request_of({'team_id': 't', 'meeting_id': 'm', 'task_ids': ['t'], 'artifact_id': 'a'})['action']}"
                              for kind, _, request_of in READ_OUTS])
def test_a_read_out_names_the_unreadable_row(tmp_path, kind, which, request_of):
    seeded = seed(tmp_path)
    entity_id = seeded_id(seeded, which)
    damage(tmp_path, kind, entity_id, parent="parent-kept")
    dump = sql(tmp_path, ".dump")
    key = (pathlib.Path(tmp_path) / "office" / "owner.key").read_text().strip()
    with Server(tmp_path) as server:
        status, _, body = curl("-X", "POST", "-H", "content-type: application/json", "-H",
                               f"Authorization: Bearer {key}", "--data-binary", json.dumps(request_of(seeded)),
                               server.http + "/office/v1/command")
    assert (status, json.loads(body)) == (400, {"error": f"{kind} {entity_id}: {READER}"})
    assert sql(tmp_path, ".dump") == dump


def test_an_unreadable_attribution_names_its_record(tmp_path):
    seeded = seed(tmp_path)
    record = sql(tmp_path, f"SELECT id FROM records WHERE team_id={text(seeded['team_id'])} "
                           "ORDER BY seq DESC LIMIT 1;").strip()
    damage(tmp_path, "record_attribution", record)
    key = (pathlib.Path(tmp_path) / "office" / "owner.key").read_text().strip()
    with Server(tmp_path) as server:
        status, _, body = curl("-X", "POST", "-H", "content-type: application/json", "-H",
                               f"Authorization: Bearer {key}", "--data-binary",
                               json.dumps({"action": "records", "team_id": seeded["team_id"], "query": "",
                                           "limit": 5}),
                               server.http + "/office/v1/command")
    assert (status, json.loads(body)) == (400, {"error": f"record_attribution {record}: {READER}"})


def test_of_two_unreadable_jobs_the_one_the_change_read_is_named(tmp_path):
    # Another team's job, cancelled and stored before any job of the team that is paused: both
    # rows are broken, and only the paused team's queued job is one the pause reads.
    other = seed(tmp_path)
    seeded = seed(tmp_path)
    assert other["team_id"] != seeded["team_id"]
    foreign, own = other["job_ids"][0], seeded["job_ids"][0]
    for entity_id, status in ((foreign, "cancelled"), (own, "queued")):
        sql(tmp_path, f"UPDATE entities SET payload={text(BROKEN)}, status={text(status)}, parent_id='parent-kept' "
                      f"WHERE kind='job' AND id={text(entity_id)};")
    assert sql(tmp_path, "SELECT id FROM entities WHERE kind='job' AND NOT json_valid(payload) ORDER BY rowid;") \
        .split() == [foreign, own]
    dump = sql(tmp_path, ".dump")
    key = (pathlib.Path(tmp_path) / "office" / "owner.key").read_text().strip()
    with Server(tmp_path) as server:
        status, _, body = curl("-X", "POST", "-H", "content-type: application/json", "-H",
                               f"Authorization: Bearer {key}", "--data-binary",
                               json.dumps({"action": "pause_schedule", "team_id": seeded["team_id"]}),
                               server.http + "/office/v1/command")
    assert (status, json.loads(body)) == (400, {"error": f"job {own}: {READER}"})
    assert sql(tmp_path, ".dump") == dump


STORE = BUILD_DIR / "support" / "office_store"


@pytest.mark.parametrize("instruction", [b"caf\xe9", b"\xc3", b"ok \xf0\x9f\x98 cut", b"\xed\xa0\x80 surrogate",
                                         b"\xff"], ids=["latin-1", "lone-lead", "truncated", "surrogate", "ff"])
def test_a_job_whose_text_would_not_read_back_is_refused_and_nothing_stored(tmp_path, instruction):
    db = tmp_path / "office.sqlite3"
    done = subprocess.run([str(STORE), "put-job", str(db), "job-fine", "Summarise the notes."], capture_output=True)
    assert done.returncode == 0, done.stdout
    before = subprocess.run(["sqlite3", str(db), ".dump"], capture_output=True, check=True).stdout
    for entity_id in ("job-new", "job-fine"):  # a new row, and a change of a stored one
        done = subprocess.run([str(STORE), "put-job", str(db), entity_id, instruction], capture_output=True)
        assert done.returncode == 1
        assert done.stdout.decode().startswith(f"job {entity_id}: invalid unicode code point at line 1 column ")
        assert subprocess.run(["sqlite3", str(db), ".dump"], capture_output=True, check=True).stdout == before
