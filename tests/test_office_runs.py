"""Office runs through the office harness: a seeded job leased as dispatch leases it, run through the
job runtime with the real provider turn (which ends at the launch gate) or with fake turns (a
reply, an error, a provider that never answers), and its saved reply applied as the tick applies
it. The coordinator that would do this in the server is kept closed by the office gate."""

import json
import os
import pathlib
import re
import sqlite3
import subprocess
import time

import pytest

from server_harness import BUILD_DIR

HARNESS = BUILD_DIR / "support" / "office_harness"
NATIVE_TOOLS = ("Mac agents use native file and desktop tools. Provider shells, external MCP and browser "
                "automation adapters are unavailable; review this agent's access on this Mac.")
DEADLINE = ("Provider response deadline reached; worker stopped. Check any external side effects before "
            "retry.")


def harness(*args, env=None, timeout=60):
    return subprocess.run([str(HARNESS), *args], capture_output=True, text=True, timeout=timeout, env=env)


def seed(data_dir):
    out = harness("seed", "--data-dir", str(data_dir))
    assert out.returncode == 0, out.stderr
    seeded = json.loads(out.stdout)
    # A generic command-line agent manages its own permissions: its profile is "external".
    for profile in (pathlib.Path(data_dir) / "agent-profiles").glob("*.toml"):
        profile.write_text(re.sub(r'capability = "\w+"', 'capability = "external"', profile.read_text()))
    return seeded


def run(data_dir, job, provider, *extra, env=None):
    out = harness("run", "--data-dir", str(data_dir), "--job", job, "--provider", provider, "--fixtures", *extra,
                  env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout), out.stderr


def apply(data_dir, job):
    out = harness("apply", "--data-dir", str(data_dir), "--job", job, "--fixtures")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def rows(data_dir, sql, params=()):
    with sqlite3.connect(pathlib.Path(data_dir) / "office" / "office.sqlite3") as db:
        return db.execute(sql, params).fetchall()


def dump(data_dir):
    shown = subprocess.run(["sqlite3", str(pathlib.Path(data_dir) / "office" / "office.sqlite3"), ".dump"],
                           capture_output=True, text=True, check=True)
    return shown.stdout


def test_the_real_provider_turn_ends_at_the_launch_gate(tmp_path):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    stored, _ = run(tmp_path, job, "real")
    assert stored["status"] == "blocked"
    assert stored["error"] == NATIVE_TOOLS
    task = json.loads(rows(tmp_path, "SELECT payload FROM entities WHERE kind='task' AND id=?",
                           (stored["task_id"],))[0][0])
    assert task["status"] == "blocked" and task["result"] == NATIVE_TOOLS
    assert rows(tmp_path, "SELECT content FROM records WHERE kind='failure' AND job_id=?", (job,)) == [(NATIVE_TOOLS,)]
    # The run was prepared (its snapshot and pinned profile) and its folder lies outside the office folder.
    assert rows(tmp_path, "SELECT status FROM entities WHERE kind='run_snapshot'") == [("prepared",)]
    assert (tmp_path / "office-runs" / job / "1").is_dir()
    assert oct((tmp_path / "office-runs" / job / "1").stat().st_mode & 0o777) == "0o700"


def test_a_saved_reply_is_applied_with_its_published_file(tmp_path):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    reply = {"summary": "Summarised the notes.", "status": "reported_done",
             "files": [{"name": "summary.md", "content": "# Notes\n"}, {"name": "../escape.md", "content": "x"},
                       {"name": "x:y.md", "content": "x"}],
             "artifacts": ["/etc/passwd", "../office/owner.key"],
             "decisions": [{"title": "Keep weekly notes", "proposal": "Summarise every Friday."}]}
    reply_file = tmp_path / "reply.json"
    reply_file.write_text("```json\n" + json.dumps(reply) + "\n```")
    stored, _ = run(tmp_path, job, f"reply:{reply_file}")
    assert stored["status"] == "response_saved"
    assert stored["result"] == reply_file.read_text()

    applied = apply(tmp_path, job)
    assert applied["status"] == "completed"
    task = json.loads(rows(tmp_path, "SELECT payload FROM entities WHERE kind='task' AND id=?",
                           (stored["task_id"],))[0][0])
    assert task["status"] == "reported_done" and task["result"] == "Summarised the notes."
    workspace = pathlib.Path(seeded["workspace"])
    published = workspace / "quillmarsh-output" / seeded["team_id"] / job / "summary.md"
    assert published.read_text() == "# Notes\n"
    assert not (workspace.parent / "escape.md").exists() and not (workspace / "escape.md").exists()
    failures = [r[0] for r in rows(tmp_path, "SELECT content FROM records WHERE kind='artifact_failure' AND job_id=?",
                                   (job,))]
    assert len(failures) == 4
    reviews = sorted(r[0] for r in rows(tmp_path, "SELECT id FROM entities WHERE kind='review' AND "
                                                  "json_extract(payload,'$.job_id')=?", (job,)))
    assert reviews == [f"artifact-review:{job}:0", f"artifact-review:{job}:1", f"decision:{job}:0",
                       f"file-review:{job}:1", f"file-review:{job}:2"]
    # Applied once: a second apply leaves the completed job alone.
    assert apply(tmp_path, job) == applied


def test_an_error_is_stored_without_the_owner_key_or_provider_keys(tmp_path):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    key = (tmp_path / "office" / "owner.key").read_text().strip()
    api_key = "sk-ant-e2e-secret-31337"
    env = dict(os.environ, ANTHROPIC_API_KEY=api_key)
    stored, _ = run(tmp_path, job, f"error:provider echoed {key} and {api_key}", env=env)
    assert stored["status"] == "blocked"
    assert stored["error"].startswith("provider echoed ")
    everything = dump(tmp_path)
    assert key not in everything
    assert api_key not in everything
    assert "provider echoed" in everything


def test_a_provider_that_never_answers_is_stopped_at_the_deadline(tmp_path):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    started = time.monotonic()
    stored, stderr = run(tmp_path, job, "hang", "--turn-seconds", "1")
    assert 1 <= time.monotonic() - started < 20
    assert stored["status"] == "blocked" and stored["error"] == DEADLINE
    group = int(re.search(r"provider-group (\d+)", stderr).group(1))
    deadline = time.monotonic() + 5
    while True:
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            break
        assert time.monotonic() < deadline, "the provider's process group outlived the run"
        time.sleep(0.05)


def test_an_unappliable_reply_is_set_aside_for_the_owner(tmp_path):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    reply_file = tmp_path / "reply.json"
    reply_file.write_text(json.dumps({"summary": "s", "status": "reported_done", "dissent": ["d" * 4001]}))
    run(tmp_path, job, f"reply:{reply_file}")
    applied = apply(tmp_path, job)
    assert applied["status"] == "blocked"
    assert applied["error"] == "Dissent must contain 1–4000 characters"
    assert applied["result"] == reply_file.read_text()
    review = json.loads(rows(tmp_path, "SELECT payload FROM entities WHERE kind='review' AND id=?",
                             (f"output-review:{job}",))[0][0])
    assert review["status"] == "pending" and review["content"].endswith(reply_file.read_text())
    # Nothing of the reply itself was applied.
    task = json.loads(rows(tmp_path, "SELECT payload FROM entities WHERE kind='task' AND id=?",
                           (applied["task_id"],))[0][0])
    assert task["status"] == "in_progress"
    assert rows(tmp_path, "SELECT count(*) FROM records WHERE kind='dissent'") == [(0,)]


def test_a_harness_run_is_leased_as_dispatch_starts_it(tmp_path):
    seeded = seed(tmp_path)
    team = seeded["team_id"]
    for job in seeded["job_ids"]:
        run(tmp_path, job, "error:provider unavailable")
    # Each start raised the team's daily counter and its member's, and wrote its attempt entity
    # and stop key, as a dispatch start does.
    counters = dict(rows(tmp_path, "SELECT key, value FROM metadata WHERE key LIKE 'budget:%' "
                                   "OR key LIKE 'member-budget:%'"))
    team_counters = [value for key, value in counters.items() if key.startswith(f"budget:{team}:")]
    assert team_counters == [str(len(seeded["job_ids"]))]
    member_counters = sorted(value for key, value in counters.items() if key.startswith(f"member-budget:{team}:"))
    assert member_counters == ["1"] * len(seeded["job_ids"])
    assert rows(tmp_path, "SELECT value FROM metadata WHERE key='last_dispatch_team'") == [(team,)]
    for job in seeded["job_ids"]:
        assert rows(tmp_path, "SELECT status FROM entities WHERE kind='attempt' AND id=?", (f"{job}:1",)) == \
            [("blocked",)]
        assert rows(tmp_path, "SELECT count(*) FROM metadata WHERE key=?", (f"stopped:{job}",)) == [(1,)]


def long_reply(length):
    """A valid reply of exactly `length` ASCII characters: a long summary and three long decisions."""
    reply = {"summary": "", "status": "reported_done",
             "decisions": [{"title": f"Decision {i}", "proposal": chr(ord("a") + i) * 12000} for i in range(4)]}
    reply["summary"] = "s" * (length - len(json.dumps(reply)))
    text = json.dumps(reply)
    assert len(text) == length and len(text.encode()) == length
    return text


def test_a_long_reply_is_saved_and_applied_whole(tmp_path):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    reply_file = tmp_path / "reply.json"
    reply_file.write_text(long_reply(70000))
    stored, _ = run(tmp_path, job, f"reply:{reply_file}")
    assert stored["status"] == "response_saved"
    assert stored["result"] == reply_file.read_text()
    assert rows(tmp_path, "SELECT content FROM records WHERE kind='response' AND job_id=?", (job,)) == \
        [(reply_file.read_text(),)]

    applied = apply(tmp_path, job)
    assert applied["status"] == "completed", applied.get("error")
    reply = json.loads(reply_file.read_text())
    task = json.loads(rows(tmp_path, "SELECT payload FROM entities WHERE kind='task' AND id=?",
                           (stored["task_id"],))[0][0])
    assert task["status"] == "reported_done" and task["result"] == reply["summary"]
    proposals = sorted(json.loads(payload)["content"] for payload, in rows(
        tmp_path, "SELECT payload FROM entities WHERE kind='review' AND id LIKE ?", (f"decision:{job}:%",)))
    assert len(proposals) == 4
    for decision, content in zip(reply["decisions"], proposals):
        assert decision["proposal"] in content


def test_a_reply_over_the_output_limit_fails_the_job_and_saves_nothing(tmp_path):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    reply_file = tmp_path / "reply.json"
    reply_file.write_text("x" * 128001)
    before = rows(tmp_path, "SELECT count(*) FROM records WHERE kind='response'")
    stored, _ = run(tmp_path, job, f"reply:{reply_file}")
    sentence = "Response could not be committed: Worker response exceeds the Office output limit"
    assert stored["status"] == "blocked"
    assert stored["error"] == sentence
    assert stored["result"] is None
    assert rows(tmp_path, "SELECT count(*) FROM records WHERE kind='response'") == before
    assert rows(tmp_path, "SELECT content FROM records WHERE kind='failure' AND job_id=?", (job,)) == [(sentence,)]
    assert rows(tmp_path, "SELECT status FROM entities WHERE kind='attempt' AND id=?", (f"{job}:1",)) == \
        [("blocked",)]
    assert "x" * 1000 not in dump(tmp_path)


def run_bytes(data_dir, job, provider, env=None):
    """A run whose provider argument is given as raw bytes (a reply file or an error text that is
    not UTF-8); the stored job as the harness prints it, or the harness's failure."""
    out = subprocess.run([str(HARNESS), "run", "--data-dir", str(data_dir), "--job", job, "--provider", provider,
                          "--fixtures"], capture_output=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    return json.loads(out.stdout)


def unreadable_entities(data_dir):
    """Every entity row that does not read back as the JSON it should be."""
    bad = []
    with sqlite3.connect(pathlib.Path(data_dir) / "office" / "office.sqlite3") as db:
        db.text_factory = bytes
        for kind, entity, payload in db.execute("SELECT kind, id, payload FROM entities"):
            try:
                json.loads(payload.decode("utf-8"))
            except (UnicodeDecodeError, json.JSONDecodeError):
                bad.append((kind, entity))
            else:
                if payload == b"{}":
                    bad.append((kind, entity))
    return bad


# Texts from the provider with bytes that are not UTF-8, in each place a run takes one from: the
# stored job (and every later read of it) keeps each maximal ill-formed part as U+FFFD.
INVALID_TEXTS = [
    ("reply-summary", b'{"summary": "caf\xe9 notes", "status": "reported_done"}', "caf\ufffd notes"),
    ("reply-truncated-sequence", b'{"summary": "smile \xf0\x9f then", "status": "reported_done"}',
     "smile \ufffd then"),
    ("reply-not-json", b"plain \xff\xfe prose", "plain \ufffd\ufffd prose"),
    ("error", b"provider said caf\xe9", "provider said caf\ufffd"),
]


@pytest.mark.parametrize("place,given,kept", INVALID_TEXTS, ids=[row[0] for row in INVALID_TEXTS])
def test_a_provider_text_that_is_not_utf8_is_stored_readable(tmp_path, place, given, kept):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    if place == "error":
        stored = run_bytes(tmp_path, job, b"error:" + given)
        assert stored["status"] == "blocked"
        assert stored["error"] == kept
    else:
        reply_file = tmp_path / "reply.json"
        reply_file.write_bytes(given)
        stored = run_bytes(tmp_path, job, b"reply:" + bytes(reply_file))
        assert stored["status"] == "response_saved"
        assert stored["result"] == given.decode("utf-8", errors="replace")
        applied = apply(tmp_path, job)
        task = json.loads(rows(tmp_path, "SELECT payload FROM entities WHERE kind='task' AND id=?",
                               (stored["task_id"],))[0][0])
        if place == "reply-not-json":
            assert applied["status"] == "blocked"
            assert task["result"] == stored["result"]
        else:
            assert applied["status"] == "completed", applied.get("error")
            assert task["result"] == kept
    assert unreadable_entities(tmp_path) == []
    with sqlite3.connect(pathlib.Path(tmp_path) / "office" / "office.sqlite3") as db:
        db.text_factory = bytes
        contents = [content for content, in db.execute("SELECT content FROM records WHERE job_id=?", (job,))]
    assert contents
    for content in contents:
        content.decode("utf-8")  # the journal too holds only UTF-8


PROVIDER_KEYS = {"OPENAI_API_KEY": "sk-openai-e2e-4242-value", "ANTHROPIC_API_KEY": "sk-ant-e2e-7777-value",
                 "CLAUDE_CODE_OAUTH_TOKEN": "oauth-e2e-9999-value"}
MARK = "@@SECRET@@"
# Where the worker writes the value in its reply, and how to find what was applied of it.
PLACES = {
    "summary": {"summary": f"Finished; key {MARK} kept", "status": "reported_done"},
    "proposal": {"summary": "Proposed a decision.", "status": "reported_done",
                 "decisions": [{"title": "Rotate keys", "proposal": f"Rotate {MARK} weekly"}]},
    "file content": {"summary": "Wrote notes.", "status": "reported_done",
                     "files": [{"name": "notes.md", "content": f"# Notes\nkey {MARK}\n"}]},
}


def escaped_one(value):
    """The value with its third character written as a JSON escape, as a worker may write it."""
    return value[:2] + "\\u%04x" % ord(value[2]) + value[3:]


def everything_kept(data_dir, seeded):
    """The office's dump after the run: its database rows, a team export, a fresh backup (database
    and archived files), the office's archived files and the files published into the workspace."""
    texts = [dump(data_dir).encode()]
    for request in ({"action": "export_team", "team_id": seeded["team_id"]}, {"action": "backup"}):
        done = subprocess.run([str(HARNESS), "command", "--data-dir", str(data_dir), "--fixtures"],
                              input=json.dumps(request), capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        texts.append(done.stdout.encode())
    backups = pathlib.Path(data_dir) / "office" / "backups"
    assert any(backups.iterdir())
    for root in (backups, pathlib.Path(data_dir) / "office" / "artifacts", pathlib.Path(seeded["workspace"])):
        for path in root.rglob("*"):
            if not path.is_file():
                continue
            texts.append(path.read_bytes())
            if path.name.endswith(".sqlite3"):
                texts.append(subprocess.run(["sqlite3", str(path), ".dump"], capture_output=True,
                                            check=True).stdout)
    return texts


SECRETS = ["owner key", *PROVIDER_KEYS]
CASES = [(secret, place, form) for secret in SECRETS for place in PLACES for form in ("plain", "escaped")]


@pytest.mark.parametrize("secret,place,form", CASES, ids=[f"{s}-{p}-{f}" for s, p, f in CASES])
def test_a_credential_in_a_reply_is_kept_nowhere_after_apply(tmp_path, secret, place, form):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    env = dict(os.environ, **PROVIDER_KEYS)
    value = (tmp_path / "office" / "owner.key").read_text().strip() if secret == "owner key" else PROVIDER_KEYS[secret]
    written = value if form == "plain" else escaped_one(value)
    reply_file = tmp_path / "reply.json"
    reply_file.write_text(json.dumps(PLACES[place]).replace(MARK, written))
    assert json.loads(reply_file.read_text()) == json.loads(json.dumps(PLACES[place]).replace(MARK, value))
    stored, _ = run(tmp_path, job, f"reply:{reply_file}", env=env)
    assert stored["status"] == "response_saved"
    applied = harness("apply", "--data-dir", str(tmp_path), "--job", job, "--fixtures", env=env)
    assert applied.returncode == 0, applied.stderr
    assert json.loads(applied.stdout)["status"] == "completed"

    # What the reply proposed was applied, with the value redacted in it.
    redacted = "[credential redacted]"
    if place == "summary":
        task = json.loads(rows(tmp_path, "SELECT payload FROM entities WHERE kind='task' AND id=?",
                               (stored["task_id"],))[0][0])
        assert task["result"] == f"Finished; key {redacted} kept"
    elif place == "proposal":
        review = json.loads(rows(tmp_path, "SELECT payload FROM entities WHERE kind='review' AND id=?",
                                 (f"decision:{job}:0",))[0][0])
        assert review["content"].startswith(f"Rotate {redacted} weekly")
    else:
        published = pathlib.Path(seeded["workspace"]) / "quillmarsh-output" / seeded["team_id"] / job / "notes.md"
        assert published.read_text() == f"# Notes\nkey {redacted}\n"

    for text in everything_kept(tmp_path, seeded):
        for form_kept in (value, escaped_one(value), escaped_one(value).replace("\\", "\\\\")):
            assert form_kept.encode() not in text
