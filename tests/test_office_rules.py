"""The office work rules through the office_store harness: the provider probe against coreutils
peers and a real terminal, the coordinator's clock helpers against Python's zoneinfo, the fallback
report against a text built here from the facts, and meeting creation with row counts read by
Debian's sqlite3 shell."""

import json
import os
import pty
import subprocess
import time
from datetime import datetime
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
HARNESS = BUILD / "support" / "office_store"

CHECK_FAILED = "CLI readiness/authentication check failed; login interactively before activation"
TIMED_OUT = "CLI readiness check timed out; interactive login was not attempted"


def harness(*args, stdin="", timeout=60):
    done = subprocess.run([str(HARNESS), *args], input=stdin, capture_output=True, text=True, timeout=timeout)
    assert done.returncode in (0, 1), done.stderr
    return done.returncode, done.stdout.rstrip("\n")


def shell(db, sql):
    return subprocess.run(["sqlite3", str(db), sql], capture_output=True, text=True, check=True).stdout.strip()


def living(token):
    """Processes (not zombies) whose command line holds `token` as one argument."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            args = (entry / "cmdline").read_bytes().split(b"\0")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if token.encode() in args and state != "Z":
            found.append(entry.name)
    return found


def ms(zone, text):
    return int(datetime.strptime(text, "%Y-%m-%d %H:%M").replace(tzinfo=ZoneInfo(zone)).timestamp() * 1000)


# ---- provider probe -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "command, code, out",
    [
        (["/bin/sh", "-c", "printf '  2.1.309 (Claude Code)\\n\\n'"], 0, "2.1.309 (Claude Code)"),
        (["/bin/sh", "-c", "echo v; exit 1"], 1, CHECK_FAILED),
        (["/bin/sh", "-c", "head -c 16385 /dev/zero"], 1, CHECK_FAILED),
        (["/nonexistent/claude", "--version"], 1, "CLI unavailable: No such file or directory"),
    ],
)
def test_probe_answers(command, code, out):
    assert harness("probe", *command) == (code, out)


def test_probe_of_exactly_16384_bytes_passes():
    done = subprocess.run([str(HARNESS), "probe", "/usr/bin/head", "-c", "16384", "/dev/zero"],
                          capture_output=True, timeout=60)
    assert done.returncode == 0
    assert done.stdout == b"\0" * 16384 + b"\n"


def test_probe_time_limit_leaves_no_process_of_the_group():
    # Sleepers that outlast any wait of the test: the probe ends only by its own time limit.
    token = f"3600.000{os.getpid()}"
    start = time.monotonic()
    assert harness("probe", "/bin/sh", "-c", f"/bin/sleep {token} & /bin/sleep {token}") == (1, TIMED_OUT)
    assert time.monotonic() - start >= 5.0
    assert living(token) == []


def test_probe_gives_the_provider_no_terminal_even_when_the_caller_has_one():
    # The harness runs on a pseudo-terminal as its controlling terminal; the probed shell reports
    # its own controlling terminal (field 7 of its stat) and whether it can open /dev/tty.
    script = "cut -d' ' -f7 /proc/$$/stat; if (: </dev/tty) 2>/dev/null; then echo tty; else echo none; fi"
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(str(HARNESS), [str(HARNESS), "probe", "/bin/sh", "-c", script])
    output = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    assert os.waitstatus_to_exitcode(status) == 0
    assert output.decode().replace("\r\n", "\n").strip() == "0\nnone"


# ---- clock helpers --------------------------------------------------------------------------


def night_team(zone):
    return json.dumps({"id": "t", "schedule": {"timezone": zone, "weekdays": [1, 2, 3, 4, 5, 6, 7],
                                               "start": "22:00", "end": "06:00", "end_day_offset": 1}})


@pytest.mark.parametrize("zone", ["America/Toronto", "Europe/Berlin", "Asia/Kolkata"])
def test_budget_dates_of_an_overnight_shift(zone):
    team = night_team(zone)
    cases = [
        ("2026-10-06 02:00", "2026-10-05"),
        ("2026-10-06 07:00", "2026-10-06"),
        ("2026-10-06 23:00", "2026-10-06"),
        ("2026-10-06 21:59", "2026-10-06"),
        ("2026-10-06 05:59", "2026-10-05"),
    ]
    for local, day in cases:
        assert harness("budget-date", str(ms(zone, local)), stdin=team) == (0, day), local


def test_budget_date_across_the_autumn_change():
    # Toronto falls back at 02:00 on 2026-11-01: the night of the 31st lasts nine hours, and
    # 05:30 after the change still belongs to it.
    team = night_team("America/Toronto")
    at = ms("America/Toronto", "2026-11-01 05:30")
    assert harness("budget-date", str(at), stdin=team) == (0, "2026-10-31")


def test_next_open_inside_after_and_never():
    zone = "America/Toronto"
    team = night_team(zone)
    inside = ms(zone, "2026-10-06 02:00")  # opened the evening before
    assert harness("next-open", str(inside), stdin=team) == (0, str(inside))
    assert harness("next-open", str(ms(zone, "2026-10-06 07:00")), stdin=team) == (0, str(ms(zone, "2026-10-06 22:00")))
    closed = json.dumps({"id": "t", "schedule": {"timezone": zone, "weekdays": []}})
    assert harness("next-open", str(inside), stdin=closed) == (0, "none")
    assert harness("next-open", "5", stdin='{"schedule":{"timezone":"Mars/Base"}}') == (
        1, "Timezone is not supported by this host.")


# ---- stored work ----------------------------------------------------------------------------


def seeded(tmp_path):
    """An office file with team t (leader t-lead, employees t-a, t-b, open all day in UTC), one open
    task, one failed job and one meeting, written by the sqlite3 shell."""
    db = tmp_path / "office.sqlite3"
    assert harness("open", str(db)) == (0, "")
    team = {"id": "t", "leader_id": "t-lead", "state": "active",
            "members": [{"id": "t-lead"}, {"id": "t-a"}, {"id": "t-b"}],
            "schedule": {"timezone": "UTC", "weekdays": [1, 2, 3, 4, 5, 6, 7], "start": "00:00", "end": "00:00",
                         "end_day_offset": 1, "report_minutes_before_close": 0},
            "limits": {"meetings_per_day": 2}}
    task = {"id": "task-1", "team_id": "t", "meeting_id": None, "workday_id": None, "title": "Draft — plan",
            "instruction": "Write", "member_id": "t-a", "status": "open", "due_at": None, "result": None,
            "verified": False, "created_at": 5, "updated_at": 5}
    job = {"id": "job-1", "occurrence_key": "occ-1", "team_id": "t", "member_id": "t-a", "workday_id": "day:t:2026-10-05",
           "meeting_id": None, "task_id": "task-1", "kind": "task", "ordinal": 0, "instruction": "Write",
           "status": "failed", "due_at": 5, "created_at": 5, "started_at": None, "finished_at": 9, "lease_id": None,
           "lease_until": 0, "attempts": 1, "result": None, "error": "Provider exited", "profile_revision": None,
           "duration_ms": None, "usage": None}
    rows = [("team", "t", "active", team), ("task", "task-1", "open", task), ("job", "job-1", "failed", job)]
    for kind, id_, status, payload in rows:
        text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False).replace("'", "''")
        shell(db, f"INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) "
                  f"VALUES('{kind}','{id_}','t','{status}',5,'{id_}','{text}')")
    return db


def test_fallback_report_matches_its_lines_and_is_written_once(tmp_path):
    db = seeded(tmp_path)
    now = "1791201600000"
    code, out = harness("fallback-report", str(db), "t", "day:t:2026-10-05", "Failure circuit breaker opened", now)
    assert code == 0, out
    review = json.loads(out)
    code, facts = harness("report-facts", str(db), "t", "day:t:2026-10-05")
    assert code == 0, facts
    expected = "\n".join([
        "Coordinator report \u2014 no model synthesis available.",
        "Reason: Failure circuit breaker opened",
        "",
        "Assignments:",
        "Draft \u2014 plan [task-1]: open (verified: false)",
        "",
        "Meetings:",
        "",
        "",
        "Worker failures:",
        "job-1: Provider exited",
        "",
        "Source records are available in Meetings and Activity. Completion claims remain unverified until the "
        "CEO checks them. Token and monetary billing may be unavailable.",
        "",
        "Authoritative record facts:",
        "```json",
        json.dumps(json.loads(facts), indent=2, sort_keys=True, ensure_ascii=False),
        "```",
    ])
    assert review["content"] == expected
    assert review["id"] == "fallback-report:t:day:t:2026-10-05"
    assert (review["kind"], review["status"], review["workday_id"]) == ("report", "pending", "day:t:2026-10-05")

    outbox = shell(db, "SELECT count(*) FROM outbox")
    stored = shell(db, "SELECT payload FROM entities WHERE kind='review'")
    assert harness("fallback-report", str(db), "t", "day:t:2026-10-05", "Again", now)[0] == 0
    assert shell(db, "SELECT count(*) FROM outbox") == outbox
    assert shell(db, "SELECT payload FROM entities WHERE kind='review'") == stored

    code, manual = harness("fallback-report", str(db), "t", "-", "Owner asked", now)
    assert code == 0
    assert json.loads(manual)["id"] == "fallback-report:t:manual"
    assert shell(db, "SELECT count(*) FROM entities WHERE kind='review'") == "2"


def test_meeting_creation_and_refusals_leave_rows_only_for_success(tmp_path):
    db = seeded(tmp_path)
    now = "1791201600000"
    draft = {"kind": "standup", "title": "Standup", "agenda": "Plans", "invitation_reason": "Daily",
             "attendees": ["t-a"]}
    code, out = harness("meeting", str(db), "t", "owner", now, stdin=json.dumps(draft))
    assert code == 0, out
    meeting = json.loads(out)
    assert meeting["draft"]["attendees"] == ["t-lead", "t-a"]
    jobs = shell(db, f"SELECT occurrence||' '||json_extract(payload,'$.member_id')||' '||json_extract(payload,'$.ordinal') "
                     f"FROM entities WHERE kind='job' AND parent_id='{meeting['id']}' ORDER BY occurrence")
    mid = meeting["id"]
    assert jobs.split("\n") == [f"{mid}:summary t-lead 2", f"{mid}:turn:0 t-lead 0", f"{mid}:turn:1 t-a 1"]
    assert shell(db, f"SELECT content FROM records WHERE meeting_id='{mid}'") == (
        "owner convened Standup with t-lead, t-a. Reason: Daily. Office meeting review scope: participants and human CEO.")

    before = shell(db, "SELECT count(*) FROM entities") + "/" + shell(db, "SELECT count(*) FROM records")
    refusals = [
        ("member:t-a", {**draft}, "Only the appointed leader or CEO can convene meetings"),
        ("member:owner", {**draft}, "Only the appointed leader or CEO can convene meetings"),
        ("member:t-lead", {**draft, "after_hours": True}, "Only the CEO can authorize after-hours exceptions"),
        ("owner", {**draft, "context_meeting_ids": ["a", "b", "c", "d", "e", "f"]}, "Select at most five source meetings"),
        ("owner", {**draft, "priority": 5}, None),  # the draft reader refuses unknown keys
    ]
    for actor, body, error in refusals:
        code, out = harness("meeting", str(db), "t", actor, now, stdin=json.dumps(body))
        assert code == 1
        if error is not None:
            assert out == error
    assert shell(db, "SELECT count(*) FROM entities") + "/" + shell(db, "SELECT count(*) FROM records") == before

    # Two meetings a day: the second passes, the third is refused and writes nothing.
    assert harness("meeting", str(db), "t", "member:t-lead", now, stdin=json.dumps(draft))[0] == 0
    assert harness("meeting", str(db), "t", "owner", now, stdin=json.dumps(draft)) == (
        1, "The team's daily meeting limit is reached")
    assert shell(db, "SELECT count(*) FROM entities WHERE kind='meeting'") == "2"
    assert shell(db, "SELECT count(*) FROM entities WHERE kind='job'") == "7"


def test_meeting_follow_up_over_the_allowance_leaves_no_meeting_job_or_lineage(tmp_path):
    db = seeded(tmp_path)
    now = "1791201600000"
    team = json.loads(shell(db, "SELECT payload FROM entities WHERE kind='team' AND id='t'"))
    team["policy"] = {"max_child_jobs": 3}
    text = json.dumps(team, sort_keys=True, separators=(",", ":")).replace("'", "''")
    shell(db, f"UPDATE entities SET payload='{text}' WHERE kind='team' AND id='t'")
    shell(db, "INSERT INTO metadata(key,value) VALUES('descendants:t:job-1','1')")
    draft = {"kind": "review", "title": "Sync", "agenda": "Plans", "invitation_reason": "Follow-up",
             "attendees": ["t-lead", "t-a", "t-b"]}

    def counts():
        return shell(db, "SELECT (SELECT count(*) FROM entities WHERE kind='meeting')||' '||"
                         "(SELECT count(*) FROM entities WHERE kind='job')||' '||"
                         "(SELECT count(*) FROM entities WHERE kind='lineage')||' '||(SELECT count(*) FROM records)||' '||"
                         "(SELECT value FROM metadata WHERE key='descendants:t:job-1')")

    before = counts()
    assert before == "0 1 0 0 1"
    assert harness("meeting", str(db), "t", "owner", now, "job-1", stdin=json.dumps(draft)) == (
        1, "Proposed work exceeds the initiating run's descendant allowance")
    assert counts() == before

    # One employee, the leader added and the summary: three jobs fit a count of 0 under 3.
    shell(db, "UPDATE metadata SET value='0' WHERE key='descendants:t:job-1'")
    code, out = harness("meeting", str(db), "t", "owner", now, "job-1",
                        stdin=json.dumps({**draft, "attendees": ["t-a"]}))
    assert code == 0, out
    assert counts() == "1 4 3 1 3"
    links = shell(db, "SELECT DISTINCT json_extract(payload,'$.depth')||' '||json_extract(payload,'$.root_job_id')||' '||"
                      "json_extract(payload,'$.parent_job_id') FROM entities WHERE kind='lineage'")
    assert links == "1 job-1 job-1"
