"""The office store through the office_store harness, against Debian's sqlite3 shell and Python's
sqlite3 module: the schema a new file gets, the refused and upgraded version stamps (fixtures are
SQL scripts in tests/fixtures/office/store), the write lock of another process, the journal search
and the read-outs, and a writer killed at random moments."""

import json
import os
import random
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
HARNESS = BUILD / "support" / "office_store"
FIXTURES = SOURCE / "tests" / "fixtures" / "office" / "store"

NEWER = "This Office database needs a newer host; no downgrade was performed"
REVOKED = "Office contract upgrade requires explicit schedule preview and provider validation"
MIGRATION = ("Office schema 3: history retained; old automatic authority revoked. Preview hours and pass "
             "explicit provider smoke before reactivation.")

# The schema statements in the order a new file receives them, the parent column added by ALTER.
SCHEMA_STATEMENTS = [
    "CREATE TABLE IF NOT EXISTS entities(kind TEXT NOT NULL,id TEXT NOT NULL,team_id TEXT NOT NULL,status TEXT "
    "NOT NULL,at INTEGER NOT NULL,occurrence TEXT NOT NULL,payload TEXT NOT NULL,PRIMARY KEY(kind,id),"
    "UNIQUE(kind,occurrence))",
    "ALTER TABLE entities ADD COLUMN parent_id TEXT NOT NULL DEFAULT ''",
    "CREATE INDEX IF NOT EXISTS entity_parent ON entities(kind,parent_id,at)",
    "CREATE INDEX IF NOT EXISTS entity_team ON entities(kind,team_id,at)",
    "CREATE INDEX IF NOT EXISTS entity_jobs ON entities(kind,status,at)",
    "CREATE TABLE IF NOT EXISTS records(seq INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL UNIQUE,team_id "
    "TEXT NOT NULL,meeting_id TEXT,member_id TEXT,job_id TEXT,kind TEXT NOT NULL,at INTEGER,content TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS record_team ON records(team_id,seq)",
    "CREATE INDEX IF NOT EXISTS record_meeting ON records(meeting_id,seq)",
    "CREATE INDEX IF NOT EXISTS record_job ON records(job_id,seq)",
    "CREATE TABLE IF NOT EXISTS metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS outbox(seq INTEGER PRIMARY KEY AUTOINCREMENT,team_id TEXT NOT NULL,kind TEXT NOT "
    "NULL,entity_id TEXT NOT NULL,at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS outbox_team ON outbox(team_id,seq)",
    "CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY,applied_at INTEGER NOT NULL)",
]

# The store's statements that read by a filter, with a sample binding for each placeholder.
QUERIES = [
    ("SELECT payload FROM entities WHERE kind=? AND id=?", ["job", "j"]),
    ("SELECT id,payload FROM entities WHERE kind=? ORDER BY at DESC,id DESC LIMIT ?", ["job", 5]),
    ("SELECT id,payload FROM entities WHERE kind=? AND team_id=? ORDER BY at DESC,id DESC LIMIT ?", ["job", "t", 5]),
    ("SELECT id,payload FROM entities WHERE kind=? AND parent_id=? ORDER BY at,id", ["job", "p"]),
    ("SELECT id,payload FROM entities WHERE kind=? AND status=? ORDER BY at,rowid", ["job", "queued"]),
    ("SELECT id FROM entities WHERE kind=? AND occurrence=?", ["job", "o"]),
    ("SELECT id,payload FROM entities WHERE kind=? AND occurrence>=? AND occurrence<? ORDER BY at,id",
     ["job", "a", "a~"]),
    ("SELECT id,payload FROM entities WHERE kind='task' AND team_id=? ORDER BY CASE WHEN status IN "
     "('open','in_progress','blocked') THEN 0 ELSE 1 END,CASE WHEN status IN ('open','in_progress','blocked') THEN "
     "at END,at DESC,id DESC LIMIT ?", ["t", 5]),
    ("SELECT seq,id,team_id,meeting_id,member_id,job_id,kind,at,content FROM records WHERE team_id=? AND (?='' OR "
     "meeting_id=?) AND (?='' OR kind=?) AND content LIKE ? ESCAPE '\\' AND seq<? ORDER BY seq DESC LIMIT ?",
     ["t", "", "", "", "", "%x%", 9, 200]),
    ("SELECT seq,team_id,kind,entity_id,at FROM outbox WHERE seq>? ORDER BY seq LIMIT ?", [0, 200]),
    ("SELECT COALESCE(MAX(seq),0) FROM outbox", []),
    ("SELECT seq,id,meeting_id,member_id,job_id,kind,at,content FROM records WHERE team_id=? ORDER BY seq", ["t"]),
    ("SELECT id FROM entities WHERE team_id=? AND kind IN ('review','approval') AND status='pending' LIMIT 1", ["t"]),
    ("UPDATE records SET content='x' WHERE team_id=? AND at<? AND kind IN ('progress','attempt') AND content NOT "
     "LIKE '[Retention gap:%'", ["t", 5]),
    ("SELECT at,content FROM records WHERE job_id=? AND kind='progress' ORDER BY seq DESC LIMIT 1", ["j"]),
]


def harness(*args, timeout=60):
    done = subprocess.run([str(HARNESS), *map(str, args)], capture_output=True, text=True, timeout=timeout)
    assert done.returncode in (0, 1), done.stderr
    return done.returncode, done.stdout.rstrip("\n")


def shell(db, sql):
    done = subprocess.run(["sqlite3", str(db)], input=sql, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def from_fixture(tmp_path, name):
    db = tmp_path / (name + ".sqlite3")
    shell(db, (FIXTURES / (name + ".sql")).read_text())
    return db


def rows(db, sql, params=()):
    with sqlite3.connect(db) as conn:
        return conn.execute(sql, params).fetchall()


def payload(db, kind, id):
    (text,), = rows(db, "SELECT payload FROM entities WHERE kind=? AND id=?", (kind, id))
    return json.loads(text)


def test_new_file_schema_is_the_reference_byte_for_byte(tmp_path):
    made = tmp_path / "made.sqlite3"
    assert harness("open", made) == (0, "")
    reference = tmp_path / "reference.sqlite3"
    shell(reference, "".join(s + ";\n" for s in SCHEMA_STATEMENTS))
    assert shell(made, ".schema") == shell(reference, ".schema")
    assert rows(made, "PRAGMA table_info(entities)")[-1][1] == "parent_id"
    assert rows(made, "PRAGMA user_version") == [(3,)]
    assert rows(made, "PRAGMA integrity_check") == [("ok",)]
    (version, applied), = rows(made, "SELECT version,applied_at FROM schema_migrations")
    assert version == 3 and abs(applied - time.time() * 1000) < 60_000
    assert os.stat(made).st_mode & 0o777 == 0o600
    # A second open keeps the stamp row and creates nothing.
    assert harness("open", made) == (0, "")
    assert rows(made, "SELECT version,applied_at FROM schema_migrations") == [(3, applied)]
    assert shell(made, ".schema") == shell(reference, ".schema")


def test_every_filtered_query_uses_an_index(tmp_path):
    db = tmp_path / "plans.sqlite3"
    assert harness("open", db) == (0, "")
    with sqlite3.connect(db) as conn:
        for sql, params in QUERIES:
            plan = [row[-1] for row in conn.execute("EXPLAIN QUERY PLAN " + sql, params)]
            assert plan, sql
            # Every table read is a search by key (SEARCH) or a walk of an index, never a plain scan.
            assert any(step.startswith(("SCAN", "SEARCH")) for step in plan), (sql, plan)
            for step in plan:
                if step.startswith("SCAN"):
                    assert "INDEX" in step, (sql, plan)


@pytest.mark.parametrize("name,error,stamp", [
    ("stamp-4", NEWER, 4),
    ("stamp-2147483647", NEWER, 2147483647),
    ("stamp-negative", "Invalid Office schema version", -1),
])
def test_unknown_stamps_are_refused_without_writing(tmp_path, name, error, stamp):
    db = from_fixture(tmp_path, name)
    before = db.read_bytes()
    assert harness("open", db) == (1, error)
    assert rows(db, "PRAGMA user_version") == [(stamp,)]
    assert rows(db, "SELECT count(*) FROM sqlite_master") == [(0,)]
    assert db.read_bytes() == before


def test_schema_1_is_upgraded_like_a_new_file(tmp_path):
    db = from_fixture(tmp_path, "v1-enabled-team")
    team_before = payload(db, "team", "team-1")
    assert harness("open", db) == (0, "")
    fresh = tmp_path / "fresh.sqlite3"
    harness("open", fresh)
    # The same statements, in the order the old file had its tables.
    assert sorted(shell(db, ".schema").splitlines()) == sorted(shell(fresh, ".schema").splitlines())
    assert rows(db, "PRAGMA user_version") == [(3,)]
    assert payload(db, "team", "team-1") == team_before and team_before["schedule"]["enabled"] is True
    assert rows(db, "SELECT status,parent_id FROM entities WHERE kind='job'") == [("queued", "day:team-1:2026-09-28")]
    assert rows(db, "SELECT count(*) FROM records") == [(0,)]
    assert rows(db, "SELECT count(*) FROM entities WHERE kind='team_revision'") == [(0,)]


def test_schema_2_revokes_only_enabled_teams(tmp_path):
    db = from_fixture(tmp_path, "v2-teams")
    other_before = rows(db, "SELECT kind,id,status,payload FROM entities WHERE team_id='team-2' ORDER BY kind,id")
    started = int(time.time() * 1000)
    assert harness("open", db) == (0, "")
    assert rows(db, "PRAGMA user_version") == [(3,)]
    assert rows(db, "SELECT version FROM schema_migrations ORDER BY version") == [(2,), (3,)]

    team = payload(db, "team", "team-1")
    assert team["schedule"]["enabled"] is False and team["revision"] == 8 and team["updated_at"] >= started
    assert payload(db, "team_revision", "team-1:8") == team
    assert rows(db, "SELECT id,status,occurrence FROM entities WHERE kind='team_revision'") == [
        ("team-1:8", "saved", "team-1:8")]

    jobs = dict(rows(db, "SELECT id,status FROM entities WHERE kind='job'"))
    assert jobs == {"job-queued": "cancelled", "job-running": "cancelled", "job-done": "completed",
                    "job-other-team": "queued"}
    assert payload(db, "job", "job-queued")["error"] == REVOKED
    assert payload(db, "job", "job-done")["result"] == "kept"
    attempt = payload(db, "attempt", "job-running:2")
    assert (attempt["attempt"], attempt["ownership_fence"], attempt["reason"]) == (2, "lease-9", REVOKED)
    assert rows(db, "SELECT count(*) FROM entities WHERE kind='attempt'") == [(1,)]
    assert payload(db, "task", "task-1")["status"] == "blocked"
    meeting = payload(db, "meeting", "meeting-1")
    assert (meeting["status"], meeting["minutes"]) == ("cancelled", REVOKED)

    days = dict(rows(db, "SELECT id,status FROM entities WHERE kind='workday'"))
    assert days == {"day:team-1:2026-09-28": "interrupted", "day:team-1:2026-09-29": "interrupted",
                    "day:team-1:2026-09-27": "closed", "day:team-2:2026-09-28": "open"}
    assert payload(db, "workday", "day:team-1:2026-09-29")["phase"] == "interrupted"
    assert payload(db, "workday", "day:team-1:2026-09-27")["phase"] == "working"

    journal = rows(db, "SELECT team_id,kind,content,job_id FROM records ORDER BY seq")
    assert journal == [("team-1", "owner", "kept history", ""),
                       ("team-1", "cancellation", REVOKED, "job-queued"),
                       ("team-1", "cancellation", REVOKED, "job-running"),
                       ("team-1", "migration", MIGRATION, "")]
    # The disabled team and its work are exactly as they were.
    assert rows(db, "SELECT kind,id,status,payload FROM entities WHERE team_id='team-2' ORDER BY kind,id") == other_before
    assert rows(db, "SELECT count(*) FROM outbox WHERE team_id='team-2'") == [(0,)]
    # Opening again changes nothing more.
    snapshot = shell(db, ".dump")
    assert harness("open", db) == (0, "")
    assert shell(db, ".dump") == snapshot


@pytest.mark.parametrize("name,error", [
    ("v2-unreadable-task", "task task-bad: key must be a string at line 1 column 2"),
    ("v2-unreadable-job", "job job-bad: missing field `occurrence_key` at line 1 column 55"),
])
def test_failed_schema_2_open_leaves_the_file_at_stamp_2(tmp_path, name, error):
    db = from_fixture(tmp_path, name)
    before = shell(db, ".dump")
    for _ in range(2):
        assert harness("open", db) == (1, error)
    assert rows(db, "PRAGMA user_version") == [(2,)]
    assert shell(db, ".dump") == before
    assert "parent_id" not in before


def test_open_waits_for_another_writer_then_fails_busy(tmp_path):
    db = tmp_path / "busy.sqlite3"
    harness("open", db)
    # The lock is held until the test lets go, so the open can only end by its own wait giving up.
    holder = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import sqlite3,sys\n"
         f"c=sqlite3.connect({str(db)!r},isolation_level=None)\n"
         "c.execute('BEGIN IMMEDIATE')\nprint('held',flush=True)\nsys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        started = time.monotonic()
        assert harness("open", db) == (1, "database is locked")
        assert time.monotonic() - started > 4.5
    finally:
        holder.kill()
        holder.wait()


SEARCH_TEXTS = ["%", "_", "\\", "'", "50%", "a_b", "\\%", "\\_", "''", "'; DROP TABLE records;--", "ABC", "", "zzz",
                "É", "%_\\'"]
CONTENTS = ["50% done", "a_b c", "axb", "back\\slash", "it's", "'; DROP TABLE records;--", "abc", "ABC def",
            "100%_\\' all", "\\%", "ÉCOLE", "école", "plain"]


def test_journal_search_matches_the_shell_literally(tmp_path):
    db = tmp_path / "search.sqlite3"
    harness("open", db)
    with sqlite3.connect(db) as conn:
        for i, content in enumerate(CONTENTS):
            conn.execute("INSERT INTO records(id,team_id,kind,at,content) VALUES(?,?,?,?,?)",
                         (f"r{i}", "team-1", "note", i, content))
        conn.execute("INSERT INTO records(id,team_id,kind,at,content) VALUES('other','team-2','note',1,'50% done')")
    for text in SEARCH_TEXTS:
        status, out = harness("records", db, "team-1", text)
        assert status == 0, out
        found = [r["seq"] for r in json.loads(out)]
        expected = [seq for (seq,) in rows(
            db, "SELECT seq FROM records WHERE team_id='team-1' AND instr(lower(content),lower(?))>0 "
                "ORDER BY seq DESC", (text,))]
        assert found == expected, text
    assert rows(db, "SELECT count(*) FROM records") == [(len(CONTENTS) + 1,)]


def test_feed_pages_cover_the_outbox_and_export_holds_the_team(tmp_path):
    db = from_fixture(tmp_path, "v2-teams")
    harness("open", db)
    with sqlite3.connect(db) as conn:
        conn.execute("INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) "
                     "VALUES('receipt','rc','team-1','completed',1,'rc','{}')")
        conn.execute("INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) "
                     "VALUES('profile_revision','pr','team-1','saved',1,'pr','{}')")
        # A time that is no number reads as null (the column refuses NULL itself).
        conn.execute("INSERT INTO outbox(team_id,kind,entity_id,at) VALUES('team-9','job','no-time','')")
    outbox = [(seq, team, kind, entity, at if at != "" else None)
              for seq, team, kind, entity, at in rows(db, "SELECT seq,team_id,kind,entity_id,at FROM outbox ORDER BY seq")]
    seen, after = [], 0
    while True:
        status, out = harness("events", db, after, 3)
        assert status == 0, out
        page = json.loads(out)
        assert page["high_watermark"] == outbox[-1][0] and page["refresh_required"] is False
        if not page["events"]:
            assert page["cursor"] == after
            break
        assert len(page["events"]) <= 3
        seen += [(e["sequence"], e["team_id"], e["kind"], e["entity_id"], e["timestamp"]) for e in page["events"]]
        after = page["cursor"]
    assert seen == outbox
    assert json.loads(harness("events", db, outbox[-1][0] + 5, 10)[1])["refresh_required"] is True

    status, out = harness("export", db, "team-1")
    assert status == 0, out
    doc = json.loads(out)
    stored = rows(db, "SELECT kind,payload FROM entities WHERE team_id='team-1' ORDER BY kind,at,id")
    assert [(e["kind"], e["record"]) for e in doc["entities"]] == [
        (k, json.loads(p)) for k, p in stored if k not in ("receipt", "profile_revision")]
    with sqlite3.connect(db) as conn:
        journal = [[("" if v is None else str(v)) for v in row] for row in conn.execute(
            "SELECT seq,id,meeting_id,member_id,job_id,kind,at,content FROM records WHERE team_id='team-1' ORDER BY seq")]
    assert doc["records"] == journal
    assert (doc["schema"], doc["team_id"], doc["credentials_included"]) == (3, "team-1", False)
    assert harness("export", db, "team-404") == (1, "team not found")


def test_killed_writer_leaves_only_whole_commands(tmp_path):
    rng = random.Random(7)
    for trial in range(8):
        db = tmp_path / f"crash-{trial}.sqlite3"
        writer = subprocess.Popen([str(HARNESS), "write-loop", str(db), "100000"], stdout=subprocess.PIPE, text=True)
        committed = 0
        deadline = time.monotonic() + rng.uniform(0.3, 2.5)
        while time.monotonic() < deadline:
            line = writer.stdout.readline()
            assert line.startswith("committed "), line
            committed = int(line.split()[1])
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        assert writer.returncode == -signal.SIGKILL
        assert rows(db, "PRAGMA integrity_check") == [("ok",)]
        assert harness("open", db) == (0, "")
        commands = rows(db, "SELECT DISTINCT substr(id,5,instr(substr(id,5),'-')-1)+0 FROM entities WHERE kind='job'")
        stored = sorted(k for (k,) in commands)
        assert stored == list(range(1, len(stored) + 1))
        assert committed <= len(stored) <= committed + 1, (committed, len(stored))
        for k in stored:
            assert rows(db, "SELECT count(*) FROM entities WHERE kind='job' AND id LIKE ?", (f"job-{k}-%",)) == [(10,)]
            assert rows(db, "SELECT count(*) FROM records WHERE id LIKE ?", (f"rec-{k}-%",)) == [(2,)]
        orphans = rows(db, "SELECT r.id FROM records r WHERE NOT EXISTS (SELECT 1 FROM entities e WHERE "
                           "e.kind='record_attribution' AND e.id=r.id) OR (SELECT count(*) FROM outbox o WHERE "
                           "o.kind='record' AND o.entity_id=r.id)<>1")
        assert orphans == []
        assert rows(db, "SELECT count(*) FROM outbox WHERE kind='job'") == [(10 * len(stored),)]


def canonical(text):
    return json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_report_facts_and_retention_of_an_upgraded_file(tmp_path):
    db = from_fixture(tmp_path, "v2-teams")
    harness("open", db)
    status, out = harness("report-facts", db, "team-1")
    assert status == 0, out
    assert out == canonical(out)
    facts = json.loads(out)
    counts = {k: facts[k] for k in ("task_count", "blockers", "runs", "attempts", "completed_runs", "failure_count",
                                    "meeting_count", "pending_approval_count", "accepted", "submitted_unverified")}
    assert counts == {"task_count": 1, "blockers": 1, "runs": 3, "attempts": 3, "completed_runs": 1,
                      "failure_count": 2, "meeting_count": 1, "pending_approval_count": 0, "accepted": 1,
                      "submitted_unverified": 0}  # task-1 came human accepted
    assert {f["run_id"]: f["error"] for f in facts["failures"]} == {"job-queued": REVOKED, "job-running": REVOKED}
    assert facts["scope"]["workday_id"] is None and facts["no_work_occurred"] is False

    day = json.loads(harness("report-facts", db, "team-1", "day:team-1:2026-09-28")[1])
    assert (day["runs"], day["attempts"], day["meeting_count"], day["no_work_occurred"]) == (1, 0, 1, True)
    assert day["scope"]["workday_id"] == "day:team-1:2026-09-28"
    assert json.loads(harness("report-facts", db, "team-404")[1])["runs"] == 0

    # The blocked task protects the team's evidence until it is verified.
    later = 1790000002000 + 61 * 86_400_000
    assert json.loads(harness("retain", db, "team-1", later)[1]) == {
        "pruned": 0, "reason": "Unfinished work or pending review protects team evidence"}
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE entities SET payload=json_set(payload,'$.verified',json('true')) WHERE id='task-1'")
        conn.execute("INSERT INTO records(id,team_id,kind,at,content) VALUES('p-old','team-1','progress',5,'step')")
    status, out = harness("retain", db, "team-1", later)
    assert status == 0, out
    result = json.loads(out)
    assert (result["pruned"], result["terminal_copies_compacted"]) == (1, 1)
    assert payload(db, "job", "job-done")["result"].startswith("[Retention gap: terminal run response copy")
    assert rows(db, "SELECT content FROM records WHERE id='p-old'")[0][0].startswith("[Retention gap: routine")
    assert rows(db, "SELECT count(*) FROM records WHERE kind='retention'") == [(1,)]
