"""The office work records through the office_record harness: every payload fixture read from text
and from a parsed tree, each canonical text checked against Python's json module, written forms
read back; the task's compact form against Python's field-order dump and hashlib; the chat task of
the projection and the report facts entries against models written here."""

import hashlib
import json
import subprocess
import unicodedata

import pytest
from office_fixtures import (HARNESS, SOURCE, check_every_kind_has_both, check_fixture, fixture_names as shared_fixture_names,
                             kind_of, run)

FIXTURES = SOURCE / "tests" / "fixtures" / "office" / "work"

KINDS = ["job", "task", "acceptance", "meeting_draft", "meeting", "review", "approval", "source", "artifact"]
TASK_KEYS = ["id", "team_id", "meeting_id", "workday_id", "title", "instruction", "member_id", "status", "due_at",
             "result", "verified", "created_at", "updated_at", "acceptance", "dependencies", "priority"]
ACCEPTANCE_KEYS = ["criteria", "evidence_ids", "check_status", "review_status", "reviewer", "note", "reviewed_at"]


def run_json(*args, stdin):
    status, out = run(*args, stdin=stdin if isinstance(stdin, bytes) else json.dumps(stdin).encode())
    assert status == 0, out
    return json.loads(out)


def fixture_names():
    return shared_fixture_names(FIXTURES)


def written(name):
    return json.loads((FIXTURES / (name + ".out")).read_text(encoding="utf-8"))


@pytest.mark.parametrize("name", fixture_names())
def test_fixture(name):
    check_fixture(FIXTURES, KINDS, name)


def test_every_kind_has_payloads_that_read_and_payloads_that_fail():
    check_every_kind_has_both(FIXTURES, KINDS)


# ---------------------------------------------------------------------------------------------
# Compact form


def field_order(task):
    ordered = {k: task[k] for k in TASK_KEYS}
    ordered["acceptance"] = {k: task["acceptance"][k] for k in ACCEPTANCE_KEYS}
    return json.dumps(ordered, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


@pytest.mark.parametrize("name", [n for n in fixture_names()
                                  if kind_of(n) == "task" and (FIXTURES / (n + ".out")).exists()])
def test_compact_form_is_the_field_order_dump(name):
    payload = (FIXTURES / (name + ".json")).read_bytes()
    expected = field_order(written(name))
    assert run("compact", "task", stdin=payload) == (0, expected)
    assert run("hash", "task", stdin=payload) == (0, (hashlib.sha256(expected).hexdigest() + "\n").encode())


def test_compact_form_escapes():
    task = written("task-full")
    task["title"] = "a\tb\u0001c\u007f/\u00e9\"\\"
    status, out = run("compact", "task", stdin=json.dumps(task).encode())
    assert status == 0
    assert b'"title":"a\\tb\\u0001c\x7f/\xc3\xa9\\"\\\\"' in out
    assert out == field_order(task)


def test_compact_refuses_what_the_reader_refuses():
    status, out = run("hash", "task", stdin=json.dumps({**written("task-full"), "acceptance": None}).encode())
    assert status == 1
    assert out.startswith(b"invalid type: null, expected struct Acceptance at line 1 column ")


# ---------------------------------------------------------------------------------------------
# Projection

DEBUG_ESCAPES = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}


def debug_form(text):
    if text is None:
        return "None"
    out = []
    for c in text:
        if c in DEBUG_ESCAPES:
            out.append(DEBUG_ESCAPES[c])
        elif unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp", "Co", "Cn") or (
                unicodedata.category(c) == "Zs" and c != " "):
            out.append("\\u{%x}" % ord(c))
        else:
            out.append(c)
    return 'Some("' + "".join(out) + '")'


def projection(task, role, attempts):
    status = {"open": "Open", "in_progress": "InProgress", "reported_done": "Done"}.get(task["status"], "Blocked")
    blocked = None
    if task["status"] == "blocked":
        blocked = task["result"] if task["result"] is not None else "Office blocker; inspect records"
    note = (f"Office team {task['team_id']} / workday {debug_form(task['workday_id'])} / meeting "
            f"{debug_form(task['meeting_id'])}; worker submission={task['status']}, deterministic checking="
            f"{task['acceptance']['check_status']}, acceptance={task['acceptance']['review_status']}; "
            "authenticated Office controls required")
    chat = {"task_id": task["id"], "title": task["title"], "description": task["instruction"], "owner_role": role,
            "status": status, "claimed_by": task["member_id"] if task["status"] == "in_progress" else None,
            "attempts": attempts, "blocked_reason": blocked, "result": task["result"],
            "history": [{"timestamp": task["updated_at"], "status": status, "owner_role": role, "note": note}]}
    return json.dumps(chat, separators=(",", ":"), ensure_ascii=False) + "\n"


@pytest.mark.parametrize("status,result", [
    ("open", None), ("in_progress", None), ("in_progress", "half"), ("reported_done", "done"), ("blocked", None),
    ("blocked", "needs a key"), ("cancelled", None), ("cancelled", "stopped"), ("waiting", None), ("OPEN", None)])
def test_projection(status, result):
    task = {**written("task-full"), "status": status, "result": result}
    status_code, out = run("projection", "former employee", "18446744073709551615", stdin=json.dumps(task).encode())
    assert status_code == 0
    assert out.decode("utf-8") == projection(task, "former employee", 18446744073709551615)


def test_projection_note_of_an_open_task_without_meeting():
    task = {**written("task-stored-without-defaults"), "team_id": "team-1", "workday_id": "day-2",
            "status": "open"}
    chat = run_json("projection", "planner", "0", stdin=task)
    assert chat["history"][0]["note"] == (
        'Office team team-1 / workday Some("day-2") / meeting None; worker submission=open, deterministic checking=, '
        "acceptance=; authenticated Office controls required")


@pytest.mark.parametrize("workday", ['a"b', "a\\b", "a\tb", "a\u0001b", "\r\n\u0000", "\u200b\u00a0 \u2028\ue000",
                                     "\u00e9\u65e5\U0001f600", ""])
def test_projection_debugging_form(workday):
    task = {**written("task-full"), "workday_id": workday}
    status, out = run("projection", "r", "1", stdin=json.dumps(task).encode())
    assert status == 0
    assert out.decode("utf-8") == projection(task, "r", 1)
    assert f"/ workday {debug_form(workday)} / meeting" in json.loads(out)["history"][0]["note"]


# ---------------------------------------------------------------------------------------------
# Facts


def cut(text):
    return None if text is None else text[:600]


def failure_facts(jobs, cap):
    return [{"error": cut(j["error"]), "run_id": j["id"], "status": j["status"]} for j in jobs[:cap]]


def task_facts(tasks, cap):
    return [{"acceptance": {k: t["acceptance"][k] for k in ("check_status", "evidence_ids", "review_status")},
             "due_at": t["due_at"], "id": t["id"], "meeting_id": t["meeting_id"], "member_id": t["member_id"],
             "status": t["status"], "title": t["title"], "verified": t["verified"]} for t in tasks[:cap]]


def meeting_facts(meetings, cap):
    return [{"attendees": m["draft"]["attendees"], "id": m["id"], "minutes": cut(m["minutes"]),
             "required_attendees": m["draft"]["required_attendees"], "status": m["status"],
             "title": m["draft"]["title"]} for m in meetings[:cap]]


def dissent_facts(entries, jobs, cap):
    out = []
    for e in entries:
        if len(out) == cap:
            break
        if jobs is not None and e["job_id"] not in jobs:
            continue
        out.append({"at": e["timestamp"], "content": cut(e["content"]), "event": f"event:{e['seq']}",
                    "meeting_id": e["meeting_id"], "member_id": e["member_id"], "run_id": e["job_id"]})
    return out


def test_failure_facts():
    base = written("job-full")
    jobs = [{**base, "id": f"job-{i}", "status": ["blocked", "uncertain"][i % 2]} for i in range(70)]
    jobs[0]["error"] = "x" * 700
    jobs[1]["error"] = "\u65e5" * 600
    jobs[2]["error"] = "\U0001f600" * 601
    jobs[3]["error"] = None
    for cap in (64, 70, 100, 0):
        assert run_json("facts", "failures", str(cap), stdin=jobs) == failure_facts(jobs, cap)
    got = run_json("facts", "failures", "64", stdin=jobs)
    assert len(got) == 64 and got[0]["error"] == "x" * 600 and got[1]["error"] == "\u65e5" * 600
    assert run_json("facts", "failures", "64", stdin=[]) == []


def test_task_facts():
    base = written("task-full")
    tasks = [{**base, "id": f"task-{i}", "title": "t" * 700, "due_at": None if i % 3 else i} for i in range(100)]
    tasks[5]["meeting_id"] = None
    assert run_json("facts", "tasks", "64", stdin=tasks) == task_facts(tasks, 64)
    assert run_json("facts", "tasks", "64", stdin=[]) == []


def test_meeting_facts():
    base = written("meeting-full")
    meetings = [{**base, "id": f"meeting-{i}"} for i in range(70)]
    meetings[0]["minutes"] = "\u00e9" * 601
    meetings[1]["minutes"] = None
    meetings[2]["minutes"] = "m" * 599
    got = run_json("facts", "meetings", "64", stdin=meetings)
    assert got == meeting_facts(meetings, 64)
    assert got[0]["minutes"] == "\u00e9" * 600 and got[1]["minutes"] is None
    assert run_json("facts", "meetings", "64", stdin=[]) == []


def log_entry(seq, job=None, content=None, at=None):
    return {"seq": seq, "id": f"event-{seq}", "team_id": "team-1", "meeting_id": "meeting-1" if seq % 5 == 0 else None,
            "member_id": "m-1" if seq % 2 else None, "job_id": job, "kind": "dissent", "timestamp": at,
            "content": f"dissent {seq}" if content is None else content, "attribution": {"type": "ai"}}


def test_dissent_facts_without_a_workday():
    entries = [log_entry(seq, job="job-1" if seq % 3 else None, at=seq * 1000 if seq % 4 else None)
               for seq in range(80, 0, -1)]
    entries[0]["content"] = "\u65e5" * 601
    entries[1]["content"] = ""
    got = run_json("facts", "dissent", "64", stdin=entries)
    assert got == dissent_facts(entries, None, 64)
    assert [e["event"] for e in got] == [f"event:{seq}" for seq in range(80, 16, -1)]
    assert all(sorted(e) == ["at", "content", "event", "meeting_id", "member_id", "run_id"] for e in got)
    assert got[0]["content"] == "\u65e5" * 600 and got[1]["content"] == ""
    assert run_json("facts", "dissent", "64", stdin=[]) == []


def test_dissent_facts_of_one_workday():
    entries = [log_entry(9), log_entry(8, job="job-other"), log_entry(7, job="job-a"), log_entry(6, job="job-b"),
               log_entry(5, job="JOB-A"), log_entry(4, job="job-a")]
    got = run_json("facts", "dissent", "64", "job-a", "job-b", stdin=entries)
    assert got == dissent_facts(entries, {"job-a", "job-b"}, 64)
    assert [e["event"] for e in got] == ["event:7", "event:6", "event:4"]
    assert [e["event"] for e in run_json("facts", "dissent", "1", "job-b", stdin=entries)] == ["event:6"]


def test_approval_and_source_facts():
    approval = {**written("approval-full"), "operation": "o" * 700}
    assert run_json("facts", "approval", stdin=approval) == {
        "expires_at": approval["expires_at"], "id": approval["id"], "operation": "o" * 700,
        "payload_hash": approval["payload_hash"]}
    for name in ("source-full", "source-stored-without-optionals"):
        source = written(name)
        got = run_json("facts", "source", stdin=source)
        assert got == {k: source[k] for k in ("data_at", "id", "retrieved_at", "sha256", "synthetic", "title",
                                              "valid_until")}
        assert source["content"] not in json.dumps(got)


def test_facts_refuse_a_payload_that_does_not_read():
    jobs = [written("job-full"), {**written("job-full"), "attempts": -1}]
    status, out = run("facts", "failures", "64", stdin=json.dumps(jobs).encode())
    assert (status, out) == (1, b"invalid value: integer `-1`, expected u64\n")


@pytest.mark.parametrize("args", [["read", "jobs"], ["read"], ["read", "job", "--text"], ["compact", "job"],
                                  ["hash", "task", "x"], ["projection", "r"], ["projection", "r", "-1"],
                                  ["projection", "r", "1x"], ["facts", "failures"], ["facts", "failures", "x"],
                                  ["facts", "approval", "1"], ["facts", "records", "1"], []])
def test_bad_usage(args):
    done = subprocess.run([str(HARNESS), *args], input=b"{}", capture_output=True, timeout=60)
    assert done.returncode == 2
    assert done.stdout == b""
