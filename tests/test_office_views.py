"""The owner's read views and the allowed work commands on a seeded office, over the real server
started with --office-test-fixtures, checked with curl against Debian's sqlite3 shell: the paging
of `items` and `records`, `team_detail`, `task_detail`, `cancel`, `cancel_task` and `export_team`;
every frozen change answers 403. What the freeze keeps from the network (assigning work, saving
the team, changing its state) is done through the office harness."""

import json
import pathlib
import subprocess

import pytest

from server_harness import BUILD_DIR, Server, curl

HARNESS = BUILD_DIR / "support" / "office_harness"
FREEZE = ("Office automation is frozen in this build while the local-first runtime is rebuilt. "
          "Local chat and task agents are available.")


def harness(data_dir, request, *flags):
    done = subprocess.run([str(HARNESS), "command", "--data-dir", str(data_dir), *flags],
                          input=json.dumps(request), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def shell(data_dir, sql):
    db = pathlib.Path(data_dir) / "office" / "office.sqlite3"
    return subprocess.run(["sqlite3", "-json", str(db), sql], capture_output=True, text=True,
                          check=True).stdout


def shell_rows(data_dir, sql):
    text = shell(data_dir, sql)
    return json.loads(text) if text.strip() else []


def dump(data_dir):
    db = pathlib.Path(data_dir) / "office" / "office.sqlite3"
    return subprocess.run(["sqlite3", str(db), ".dump"], capture_output=True, text=True, check=True).stdout


def sql_text(value):
    return "'" + str(value).replace("'", "''") + "'"


class Owner:
    """The owner's HTTP client of one served office."""

    def __init__(self, server, data_dir):
        self.server = server
        self.key = (pathlib.Path(data_dir) / "office" / "owner.key").read_text().strip()

    def post(self, body, identity=None):
        args = ["-X", "POST", "-H", "content-type: application/json", "-H", f"Authorization: Bearer {self.key}",
                "--data-binary", json.dumps(body)]
        if identity is not None:
            args += ["-H", f"Idempotency-Key: {identity}"]
        status, _, answer = curl(*args, self.server.http + "/office/v1/command")
        return status, json.loads(answer)

    def ok(self, body, identity=None):
        status, answer = self.post(body, identity)
        assert status == 200, answer
        return answer

    def refused(self, body):
        status, answer = self.post(body)
        assert status == 400, answer
        return answer["error"]


@pytest.fixture(scope="module")
def office(tmp_path_factory):
    data = tmp_path_factory.mktemp("views") / "data"
    done = subprocess.run([str(HARNESS), "seed", "--data-dir", str(data), "--tasks", "120"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seeded = json.loads(done.stdout)
    team = seeded["team_id"]
    lead, analyst = seeded["member_ids"]
    # Two tasks whose titles tell a literal search from a LIKE pattern.
    literal = harness(data, {"action": "assign", "team_id": team, "member_id": lead, "title": "50%_x",
                             "instruction": "Look"})
    shaped = harness(data, {"action": "assign", "team_id": team, "member_id": lead, "title": "50ab_x",
                            "instruction": "Look"})
    server = Server(data, extra=["--office-test-fixtures"])
    with server:
        yield {"data": data, "seeded": seeded, "team": team, "lead": lead, "analyst": analyst,
               "literal": literal, "shaped": shaped, "owner": Owner(server, data), "server": server}


def items_select(data, team, kind, pattern, limit, before=None):
    at, ident = ("9223372036854775807", "~")
    if before is not None and "|" in before:
        at, ident = before.split("|", 1)
    rows = shell_rows(data, "SELECT at,id,payload FROM entities WHERE kind=%s AND team_id=%s AND payload LIKE %s "
                            "ESCAPE '\\' AND (at<%s OR (at=%s AND id<%s)) ORDER BY at DESC,id DESC LIMIT %d"
                      % (sql_text(kind), sql_text(team), sql_text(pattern), at, at, sql_text(ident), limit))
    return [json.loads(row["payload"]) for row in rows], (f"{rows[-1]['at']}|{rows[-1]['id']}" if rows else None)


def test_items_limits_and_cursor_chain_match_the_shell(office):
    owner, team, data = office["owner"], office["team"], office["data"]
    one = owner.ok({"action": "items", "team_id": team, "kind": "task", "query": "", "limit": 0})
    assert len(one["items"]) == 1
    capped = owner.ok({"action": "items", "team_id": team, "kind": "task", "query": "", "limit": 500})
    assert len(capped["items"]) == 100
    assert (capped["items"], capped["next_before"]) == items_select(data, team, "task", "%%", 100)

    # Pages of 50 over the 122 tasks: 50, 50, 22, then an empty page whose cursor is null.
    seen, before, sizes = [], None, []
    while True:
        request = {"action": "items", "team_id": team, "kind": "task", "query": "", "limit": 50}
        if before is not None:
            request["before"] = before
        page = owner.ok(request)
        assert (page["items"], page["next_before"]) == items_select(data, team, "task", "%%", 50, before)
        sizes.append(len(page["items"]))
        if not page["items"]:
            assert page["next_before"] is None
            break
        seen += [item["id"] for item in page["items"]]
        before = page["next_before"]
    assert sizes == [50, 50, 22, 0]
    assert sorted(seen) == sorted(row["id"] for row in shell_rows(
        data, "SELECT id FROM entities WHERE kind='task' AND team_id=%s" % sql_text(team)))
    # A cursor without a bar starts again from the newest.
    restart = owner.ok({"action": "items", "team_id": team, "kind": "task", "query": "", "limit": 3,
                        "before": "no bar"})
    assert restart["items"] == items_select(data, team, "task", "%%", 3)[0]


def test_items_search_is_literal(office):
    owner, team = office["owner"], office["team"]
    page = owner.ok({"action": "items", "team_id": team, "kind": "task", "query": "50%_x", "limit": 100})
    assert [item["id"] for item in page["items"]] == [office["literal"]["id"]]
    pattern = owner.ok({"action": "items", "team_id": team, "kind": "task", "query": "50", "limit": 100})
    assert {office["literal"]["id"], office["shaped"]["id"]} <= {item["id"] for item in pattern["items"]}
    assert owner.refused({"action": "items", "team_id": team, "kind": "receipt", "query": "", "limit": 1}) == \
        "Unsupported record category"
    assert owner.refused({"action": "items", "team_id": team, "kind": "task", "query": "q" * 201, "limit": 1}) == \
        "Search must contain 0–200 characters"


def test_records_pages_and_detail(office):
    owner, team, data = office["owner"], office["team"], office["data"]
    assert owner.ok({"action": "records", "team_id": team, "query": "", "before": 1, "limit": 10}) == \
        {"records": [], "next_before": None}
    page = owner.ok({"action": "records", "team_id": team, "query": "", "limit": 5})
    newest = shell_rows(data, "SELECT seq FROM records WHERE team_id=%s ORDER BY seq DESC LIMIT 5" % sql_text(team))
    assert [record["seq"] for record in page["records"]] == [row["seq"] for row in newest]
    assert page["next_before"] == newest[-1]["seq"]
    detail = owner.ok({"action": "record_detail", "sequence": newest[0]["seq"]})
    assert detail == page["records"][0]
    assert owner.refused({"action": "record_detail", "sequence": 10 ** 9}) == "Source event not found"


def test_team_meeting_artifact_views(office):
    owner, team, seeded = office["owner"], office["team"], office["seeded"]
    detail = owner.ok({"action": "team_detail", "team_id": team})
    assert detail["revoked"] is False and detail["team"]["id"] == team
    jobs = shell_rows(office["data"], "SELECT count(*) AS n FROM entities WHERE kind='job' AND team_id=%s"
                      % sql_text(team))[0]["n"]
    assert len(detail["tasks"]) == 122 and len(detail["jobs"]) == min(200, jobs)
    assert [a["id"] for a in detail["artifacts"]] == [seeded["artifact_id"]]
    meeting = owner.ok({"action": "meeting_detail", "meeting_id": seeded["meeting_id"]})
    assert meeting["meeting"]["id"] == seeded["meeting_id"]
    assert {job["meeting_id"] for job in meeting["jobs"]} == {seeded["meeting_id"]}
    artifact = owner.ok({"action": "artifact", "artifact_id": seeded["artifact_id"]})
    archive = pathlib.Path(artifact["archive_path"])
    assert archive.parent == office["data"] / "office" / "artifacts"
    content = (pathlib.Path(seeded["workspace"]) / artifact["artifact"]["relative_path"]).read_bytes()
    assert archive.read_bytes() == content
    digest = subprocess.run(["sha256sum", str(archive)], capture_output=True, text=True).stdout.split()[0]
    assert digest == archive.name == artifact["artifact"]["sha256"]
    # The archived file is the first task's evidence.
    task = owner.ok({"action": "task_detail", "task_id": seeded["task_ids"][0]})
    assert seeded["artifact_id"] in task["task"]["acceptance"]["evidence_ids"]


def test_task_detail_of_a_removed_assignee_and_cancel_task(office):
    owner, team, data, seeded = office["owner"], office["team"], office["data"], office["seeded"]
    task_id = seeded["task_ids"][1]  # assigned to the analyst
    detail = owner.ok({"action": "task_detail", "task_id": task_id})
    assert detail["projection"]["owner_role"] == "Analyst"
    assert [run["id"] for run in detail["runs"]] == [seeded["job_ids"][1]]

    cancelled = owner.ok({"action": "cancel_task", "task_id": task_id})
    assert cancelled["status"] == "cancelled"
    assert shell_rows(data, "SELECT status FROM entities WHERE kind='job' AND id=%s" % sql_text(seeded["job_ids"][1])) \
        == [{"status": "cancelled"}]
    assert shell_rows(data, "SELECT content FROM records WHERE kind='cancellation' AND content LIKE 'CEO cancelled%'") \
        == [{"content": "CEO cancelled the task; previously submitted effects remain recorded"}]


def test_cancel_forms(office):
    owner, data, seeded = office["owner"], office["data"], office["seeded"]
    before = dump(data)
    assert owner.ok({"action": "cancel"}) == {"cancelled": True}
    assert dump(data) == before
    assert owner.refused({"action": "cancel", "job_id": "job-unknown"}) == "job not found"
    assert owner.refused({"action": "cancel", "meeting_id": "meeting-unknown"}) == "meeting not found"
    assert dump(data) == before

    job = seeded["job_ids"][2]
    assert owner.ok({"action": "cancel", "job_id": job, "meeting_id": seeded["meeting_id"]}) == {"cancelled": True}
    assert shell_rows(data, "SELECT status FROM entities WHERE id IN (%s,%s) ORDER BY kind"
                      % (sql_text(job), sql_text(seeded["meeting_id"]))) == [{"status": "cancelled"}] * 2
    # A finished job stays as it is.
    finished = shell(data, "SELECT payload FROM entities WHERE id=%s" % sql_text(job))
    assert owner.ok({"action": "cancel", "job_id": job}) == {"cancelled": True}
    assert shell(data, "SELECT payload FROM entities WHERE id=%s" % sql_text(job)) == finished


def test_export_team_holds_the_shells_entities_less_receipts_and_revisions(office):
    owner, team, data = office["owner"], office["team"], office["data"]
    # A keyed command with the team's id files its receipt under the team.
    owner.ok({"action": "pause_schedule", "team_id": team}, identity="export-receipt")
    subprocess.run(["sqlite3", str(data / "office" / "office.sqlite3"),
                    "INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) VALUES('profile_revision',"
                    "%s,%s,'saved',1,'rev','{}')" % (sql_text(team + ":" + "a" * 64), sql_text(team))], check=True)
    kinds = {row["kind"] for row in shell_rows(data, "SELECT DISTINCT kind FROM entities WHERE team_id=%s"
                                                     % sql_text(team))}
    assert {"receipt", "profile_revision"} <= kinds
    exported = owner.ok({"action": "export_team", "team_id": team})
    assert exported["schema"] == 3 and exported["credentials_included"] is False and exported["team_id"] == team
    listed = shell_rows(data, "SELECT kind,id,payload FROM entities WHERE team_id=%s AND kind NOT IN "
                              "('receipt','profile_revision') ORDER BY kind,id" % sql_text(team))
    def canonical(kind, payload):
        return kind, json.dumps(payload, sort_keys=True)
    assert sorted(canonical(e["kind"], e["record"]) for e in exported["entities"]) == \
        sorted(canonical(r["kind"], json.loads(r["payload"])) for r in listed)
    assert not {"receipt", "profile_revision"} & {e["kind"] for e in exported["entities"]}
    # Records travel as rows of texts: seq, id, meeting, member, job, kind, at, content.
    journal = shell_rows(data, "SELECT seq,id,kind,content FROM records WHERE team_id=%s ORDER BY seq"
                         % sql_text(team))
    assert [[str(r["seq"]), r["id"], r["kind"], r["content"]] for r in journal] == \
        [[row[0], row[1], row[5], row[7]] for row in exported["records"]]


def test_removed_team_and_former_employee(office):
    owner, team, data, seeded = office["owner"], office["team"], office["data"], office["seeded"]
    saved = json.loads(shell(data, "SELECT payload FROM entities WHERE kind='team' AND id=%s" % sql_text(team))
                       )[0]["payload"]
    current = json.loads(saved)
    # Removing the analyst from the team (a frozen command: through the harness).
    current["members"] = [m for m in current["members"] if m["id"] != office["analyst"]]
    harness(data, {"action": "save_team", "team": current}, "--fixtures")
    detail = owner.ok({"action": "task_detail", "task_id": seeded["task_ids"][1]})
    assert detail["projection"]["owner_role"] == "former employee"

    harness(data, {"action": "team_state", "team_id": team, "state": "deleted"})
    removed = owner.ok({"action": "team_detail", "team_id": team})
    assert removed["revoked"] is True and removed["team"]["state"] == "deleted"


FROZEN = {
    "readiness": {"team_id": "T"},
    "provider_smoke": {"team_id": "T", "member_id": "M"},
    "activate_schedule": {"team_id": "T", "revision": 1, "preview_hash": "h"},
    "resume_host": {},
    "source": {"team_id": "T", "title": "a", "content": "b", "synthetic": True},
    "task_update": {"task_id": "K", "note": "n"},
    "approval_request": {"team_id": "T", "operation": "reprioritize_task", "payload": {"task_id": "K", "priority": 1},
                         "rationale": "r", "evidence_ids": [], "expires_at": 1},
    "approval_decision": {"approval_id": "a", "team_id": "T", "payload_hash": "h", "decision": "approve", "note": "n"},
    "retain": {"team_id": "T"},
    "save_team": {"team": {}},
    "team_state": {"team_id": "T", "state": "paused"},
    "meeting": {"team_id": "T", "meeting": {"title": "t", "agenda": "a", "attendees": ["M"]}},
    "meeting_message": {"meeting_id": "G", "content": "c"},
    "standup": {"team_id": "T", "after_hours": True},
    "assign": {"team_id": "T", "member_id": "M", "title": "a", "instruction": "b"},
    "review": {"review_id": "r", "decision": "approved", "feedback": ""},
    "direction": {"team_id": "T", "content": "c"},
    "retry": {"job_id": "J"},
    "verify_task": {"task_id": "K", "verified": True, "note": "n"},
    "purge": {"team_id": "T", "confirmation": "c"},
}


def test_every_frozen_change_is_refused_on_the_seeded_office(office):
    owner, data, seeded = office["owner"], office["data"], office["seeded"]
    names = {"T": seeded["team_id"], "M": office["lead"], "K": seeded["task_ids"][0], "J": seeded["job_ids"][0],
             "G": seeded["meeting_id"]}

    def real(value):
        if isinstance(value, dict):
            return {k: real(v) for k, v in value.items()}
        if isinstance(value, list):
            return [real(v) for v in value]
        return names.get(value, value) if isinstance(value, str) else value

    before = dump(data)
    for action, fields in FROZEN.items():
        status, answer = owner.post({"action": action, **real(fields)}, identity="frozen-" + action)
        assert (status, answer) == (403, {"error": FREEZE}), action
    assert dump(data) == before
