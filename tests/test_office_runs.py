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


def grown_reply(length, bad):
    """A reply of `length` bytes whose summary is `bad` bytes 0xFF, padded with a file's content:
    kept readable, each byte becomes three."""
    head = b'{"summary": "' + b"\xff" * bad + b'", "status": "reported_done", "files": [{"name": "pad.md", "content": "'
    tail = b'"}]}'
    return head + b"p" * (length - len(head) - len(tail)) + tail


# Texts from the provider with bytes that are not UTF-8, in each place a run takes one from: the
# stored job (and every later read of it) keeps each maximal ill-formed part as U+FFFD. The reply
# limit counts the provider's own bytes, not what the replacements grow the text to.
INVALID_TEXTS = [
    ("reply-grown-past-the-limit", grown_reply(100000, 20000), "\ufffd" * 20000),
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
    """The office's dump after the run: its database rows, a team export, the owner's views of the
    team and its jobs and tasks, a fresh backup (database and archived files), the office's
    archived files and the files published into the workspace."""
    texts = [dump(data_dir).encode()]
    team = seeded["team_id"]
    for request in ({"action": "export_team", "team_id": team}, {"action": "team_detail", "team_id": team},
                    {"action": "items", "team_id": team, "kind": "job", "query": "", "limit": 100},
                    {"action": "items", "team_id": team, "kind": "task", "query": "", "limit": 100},
                    {"action": "backup"}):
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


# ---- every text a run takes from its provider, with a credential in every form ----------------
#
# A scripted turn (harness "runs") hands the run's progress callback a progress text, a session id
# or a usage object, then replies or fails; each case puts one credential in one form into one of
# those places. Each credential kind is one office, whose cases run in one harness call; every text
# of a case carries its tag ("case-N") right before the credential, so that a credential found
# anywhere in what the office keeps names the case that put it there.

SECRET_KINDS = {
    "owner key": None,  # the office's own
    "provider key": ("ANTHROPIC_API_KEY", "sk-ant/e2e/provider-6161"),
    "secret-named variable": ("GITHUB_TOKEN", "ghp/e2e/other-secret-5150"),
}
REDACTED = "[credential redacted]"
HEALTHY = '{"summary": "Done.", "status": "reported_done"}'


def every_escaped(value):
    return "".join("\\u%04X" % ord(c) for c in value)


def as_written(value):
    return value


def solidus_escaped(value):
    return value.replace("/", "\\/")


def reply_with(summary, extra=""):
    return '{"summary": "%s", "status": "reported_done"%s}' % (summary, extra)


# A form: how the credential is written (`w`, the credential written so) in a text tagged `t`.
# Texts that read as JSON are replies the office applies; the others are the bodies that are not
# read as JSON.
FORMS = {
    "plain": (as_written, lambda t, w: reply_with(f"{t} key {w} kept")),
    "one escape": (escaped_one, lambda t, w: reply_with(f"{t} key {w} kept")),
    "every character escaped": (every_escaped, lambda t, w: reply_with(f"{t} key {w}")),
    "escaped solidus": (solidus_escaped, lambda t, w: reply_with(f"{t} key {w}")),
    "in a key": (escaped_one, lambda t, w: reply_with("s", f', "{t} {w}": 1')),
    "lone surrogate elsewhere": (escaped_one, lambda t, w: reply_with(f"{t} key {w}", ', "public_summary": "\\ud800"')),
    "NaN elsewhere": (escaped_one, lambda t, w: reply_with(f"{t} key {w}", ', "n": NaN')),
    "fenced after prose": (escaped_one, lambda t, w: "Here is the result:\n```json\n" + reply_with(f"{t} key {w}") +
                           "\n```"),
    "tilde fence": (escaped_one, lambda t, w: "Result:\n~~~json\n" + reply_with(f"{t} key {w}") + "\n~~~"),
    "followed by text": (escaped_one, lambda t, w: reply_with(f"{t} key {w}") + "\nThat is all."),
    "prose": (escaped_one, lambda t, w: f"I finished the notes; {t} the key was {w}."),
    "JSON error body": (escaped_one, lambda t, w: '{"error": {"message": "%s bad key %s"}}' % (t, w)),
    "JSON text in the summary": (escaped_one, lambda t, w: '{"summary": %s, "status": "reported_done"}' % json.dumps(
        '{"note": "%s %s"}' % (t, w))),
}
RUN_PLACES = ("reply", "error", "progress", "session id", "usage")


def already_covered(secret, place, form):
    """Rows that every build before these mends already passed, tested above: the owner key and a
    provider key as they are in an error, a progress text or a session id, and in the strings of a
    reply that reads as JSON; any secret-named variable as it is in an error, which failure texts
    were always scrubbed of."""
    if place == "usage":
        return False
    if secret == "secret-named variable":
        return place == "error" and form == "plain"
    if place == "reply":
        return form in ("plain", "one escape", "every character escaped", "escaped solidus", "in a key",
                        "JSON error body")
    return form == "plain"


def value_of(secret, owner_key):
    return owner_key if SECRET_KINDS[secret] is None else SECRET_KINDS[secret][1]


RUN_CASES = [(secret, place, form) for secret in SECRET_KINDS for place in RUN_PLACES for form in FORMS
             if not (form == "escaped solidus" and SECRET_KINDS[secret] is None)  # the owner key holds no "/"
             and not already_covered(secret, place, form)]

UNESCAPE = re.compile(r"\\(u[0-9a-fA-F]{4}|.)", re.S)


def unescape(text):
    """One reading of every escape wherever it stands: \\uXXXX, \\/, \\" and the other JSON escapes.
    It reads at least what a JSON reader reads of the JSON strings in the text."""
    def one(match):
        escape = match.group(1)
        if escape[0] == "u" and len(escape) == 5:
            return chr(int(escape[1:], 16))
        return {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}.get(escape, escape)
    return UNESCAPE.sub(one, text)


def json_strings(text):
    """Every string and key that a JSON reader reads of `text`, or nothing when it is not JSON."""
    try:
        stack, strings = [json.loads(text)], []
    except ValueError:
        return []
    while stack:
        value = stack.pop()
        if isinstance(value, str):
            strings.append(value)
        elif isinstance(value, list):
            stack.extend(value)
        elif isinstance(value, dict):
            strings.extend(value)
            stack.extend(value.values())
    return strings


def leaks(texts, value):
    """The tags of the cases whose credential `value` some reading of `texts` gives back: the text
    itself or, for a JSON text, what a JSON reader reads of it, each raw and after one to four
    unescapes; "untagged" for one found with no tag before it."""
    found = set()
    for text in texts:
        text = text.decode("utf-8", errors="replace")
        for reading in [text, *json_strings(text)]:
            for _ in range(5):
                for at in (m.start() for m in re.finditer(re.escape(value), reading)):
                    tags = re.findall(r"case-\d+", reading[max(0, at - 200):at])
                    found.add(tags[-1] if tags else "untagged")
                reading = unescape(reading)
    return found


def form_text(form, tag, value):
    write, body = FORMS[form]
    return body(tag, write(value))


def expected_kept(place, form, tag):
    """What the office keeps of the text of case `tag` in `place`: the credential replaced, the
    rest as the provider wrote it."""
    text = FORMS[form][1](tag, REDACTED)
    return {"progress": "activity: " + text, "session id": text[:128], "usage": text[:2000]}.get(place, text)


@pytest.fixture(scope="module")
def credential_runs(tmp_path_factory):
    """Every case run, each credential kind in an office of its own: what each case's job and
    records kept, and the cases whose credential some reading of the office's texts gives back."""
    outcome = {}
    for secret in SECRET_KINDS:
        cases = [(place, form) for s, place, form in RUN_CASES if s == secret]
        data_dir = tmp_path_factory.mktemp("credentials")
        out = harness("seed", "--data-dir", str(data_dir), "--tasks", str(len(cases)), timeout=300)
        assert out.returncode == 0, out.stderr
        seeded = json.loads(out.stdout)
        owner_key = (data_dir / "office" / "owner.key").read_text().strip()
        value = value_of(secret, owner_key)
        env = dict(os.environ, **{name: v for name, v in filter(None, SECRET_KINDS.values())})
        script, tags = [], {}
        for n, ((place, form), job) in enumerate(zip(cases, seeded["job_ids"])):
            tag = f"case-{n}"
            tags[(place, form)] = (tag, job)
            text = form_text(form, tag, value)
            entry = {"job": job, "reports": [], "reply": HEALTHY}
            if place == "reply":
                entry["reply"] = text
            elif place == "error":
                del entry["reply"]
                entry["error"] = text
            else:
                entry["reports"] = [[{"progress": "activity", "session id": "session", "usage": "usage"}[place], text]]
            script.append(entry)
        script_file = data_dir / "script.json"
        script_file.write_text(json.dumps(script))
        out = harness("runs", "--data-dir", str(data_dir), "--script", str(script_file), "--fixtures", "--apply",
                      env=env, timeout=600)
        assert out.returncode == 0, out.stderr
        jobs = {job["id"]: job for job in json.loads(out.stdout)}
        found = leaks(everything_kept(data_dir, seeded), value)
        for (place, form), (tag, job) in tags.items():
            kept = {"job": jobs[job], "apply": f"apply {job}:" in out.stderr, "leaked": tag in found,
                    "untagged": "untagged" in found}
            kept["progress"] = [c for c, in rows(data_dir, "SELECT content FROM records WHERE kind='progress' AND "
                                                           "job_id=?", (job,))]
            kept["session"] = [json.loads(p)["provider_session_id"] for p, in rows(
                data_dir, "SELECT payload FROM entities WHERE kind='session_association' AND id=?", (f"{job}:1",))]
            kept["attempt"] = json.loads(rows(data_dir, "SELECT payload FROM entities WHERE kind='attempt' AND id=?",
                                              (f"{job}:1",))[0][0])
            outcome[(secret, place, form)] = (tag, kept)
    return outcome


@pytest.mark.parametrize("secret,place,form", RUN_CASES, ids=[f"{p}-{f}-{s}" for s, p, f in RUN_CASES])
def test_a_credential_from_the_provider_is_kept_nowhere_in_any_form(credential_runs, secret, place, form):
    tag, kept = credential_runs[(secret, place, form)]
    job = kept["job"]
    # The text was kept, with the credential replaced and the rest as the provider wrote it.
    text = expected_kept(place, form, tag)
    assert not kept["apply"], "applying the reply failed"
    if place == "reply":
        assert job["status"] in ("completed", "blocked")
        assert job["result"] == text
    elif place == "error":
        assert job["status"] == "blocked"
        assert job["error"] == text
    else:
        assert job["status"] == "completed", job.get("error")
        if place == "progress":
            assert kept["progress"] == [text]
        elif place == "session id":
            assert kept["session"] == [text]
        else:
            assert job["usage"] == text and kept["attempt"]["raw_usage"] == text
    # And no reading of anything the office keeps gives the credential back.
    assert not kept["leaked"], "the credential is kept"
    assert not kept["untagged"], "a credential of this office is kept where no case can be named"


def test_a_reply_saved_by_an_earlier_build_is_cleaned_in_every_copy(tmp_path):
    """A saved reply as an earlier build kept it: the owner key escaped in the reply (the job's
    result and the "response" record) and a provider key as it is in the usage (the job's and the
    attempt's), written in with sqlite3 over a reply saved here. Applying it leaves none of them."""
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    reply_file = tmp_path / "reply.json"
    reply_file.write_text(HEALTHY)
    stored, _ = run(tmp_path, job, f"reply:{reply_file}")
    assert stored["status"] == "response_saved"
    owner_key = (tmp_path / "office" / "owner.key").read_text().strip()
    name, provider_key = SECRET_KINDS["provider key"]
    old_reply = reply_with("case-0 key " + escaped_one(owner_key))
    old_usage = '{"input_tokens": 3, "note": "case-0 %s"}' % provider_key
    with sqlite3.connect(tmp_path / "office" / "office.sqlite3") as db:
        db.execute("UPDATE entities SET payload=json_set(payload,'$.result',?,'$.usage',?) WHERE kind='job' AND id=?",
                   (old_reply, old_usage, job))
        db.execute("UPDATE entities SET payload=json_set(payload,'$.raw_usage',?) WHERE kind='attempt' AND id=?",
                   (old_usage, f"{job}:1"))
        db.execute("UPDATE records SET content=? WHERE id=?", (old_reply, f"response:{job}"))
    applied = harness("apply", "--data-dir", str(tmp_path), "--job", job, "--fixtures",
                      env=dict(os.environ, **{name: provider_key}))
    assert applied.returncode == 0, applied.stderr
    assert json.loads(applied.stdout)["status"] == "completed"
    kept = reply_with("case-0 key " + REDACTED)
    assert rows(tmp_path, "SELECT content FROM records WHERE id=?", (f"response:{job}",)) == [(kept,)]
    assert json.loads(applied.stdout)["result"] == kept
    texts = everything_kept(tmp_path, seeded)
    assert leaks(texts, owner_key) == set() and leaks(texts, provider_key) == set()


# A NUL character, which no statement of the store takes, in each field of a reply that the office
# looks up or keeps as a column: the reply is set aside for review and the tick goes on to the next.
NUL_FIELDS = {
    "artifact path": ("any", {"artifacts": ["notes/a\u0000b.md"]}),
    "file name": ("any", {"files": [{"name": "a\u0000b.md", "content": "x"}]}),
    "decision evidence id": ("any", {"decisions": [{"title": "t", "proposal": "p", "evidence": ["task\u0000x"]}]}),
    "approval evidence id": ("any", {"approvals": [{"operation": "accept_task", "payload": {}, "rationale": "r",
                                                     "evidence_ids": ["task\u0000x"], "expires_at": 4102444800000}]}),
    "reviewed task id": ("any", {"reviews": [{"task_id": "task\u0000x", "conclusion": "c"}]}),
    "assignment evidence id": ("leader", {"assignments": [{"member_id": "member-bo", "title": "t", "instruction": "i",
                                                           "evidence_ids": ["task\u0000x"]}]}),
    "assignment dependency": ("leader", {"assignments": [{"member_id": "member-bo", "title": "t", "instruction": "i",
                                                          "dependencies": ["task\u0000x"]}]}),
    "reassigned task id": ("leader", {"reassignments": [{"task_id": "task\u0000x", "member_id": "member-bo",
                                                         "reason": "r"}]}),
    "unknown key": ("any", {"a\u0000b": 1}),
}


@pytest.fixture(scope="module")
def nul_tick(tmp_path_factory):
    """Every NUL reply saved for a job of its own (the leader's where the field is leadership
    work), then a healthy reply last, and one coordinator tick over them all."""
    data_dir = tmp_path_factory.mktemp("nul")
    out = harness("seed", "--data-dir", str(data_dir), "--tasks", str(2 * len(NUL_FIELDS) + 2), timeout=300)
    assert out.returncode == 0, out.stderr
    seeded = json.loads(out.stdout)
    leader_jobs, other_jobs = seeded["job_ids"][0::2], seeded["job_ids"][1::2]
    script, jobs = [], {}
    for field, (who, extra) in NUL_FIELDS.items():
        job = (leader_jobs if who == "leader" else other_jobs).pop(0)
        jobs[field] = job
        script.append({"job": job, "reply": json.dumps({"summary": "s", "status": "reported_done", **extra})})
    healthy = other_jobs.pop(0)
    script.append({"job": healthy, "reply": HEALTHY})
    script_file = data_dir / "script.json"
    script_file.write_text(json.dumps(script))
    out = harness("runs", "--data-dir", str(data_dir), "--script", str(script_file), "--fixtures", timeout=300)
    assert out.returncode == 0, out.stderr
    assert {job["status"] for job in json.loads(out.stdout)} == {"response_saved"}
    tick = harness("tick", "--data-dir", str(data_dir), "--now", str(int(time.time() * 1000)), "--fixtures",
                   timeout=300)
    status = dict(rows(data_dir, "SELECT id, status FROM entities WHERE kind='job'"))
    reviews = {r for r, in rows(data_dir, "SELECT id FROM entities WHERE kind='review' AND id LIKE 'output-review:%'")}
    return {"tick": tick, "status": status, "reviews": reviews, "jobs": jobs, "healthy": healthy}


@pytest.mark.parametrize("field", NUL_FIELDS)
def test_a_reply_with_a_nul_character_is_set_aside_and_the_next_applies(nul_tick, field):
    assert nul_tick["tick"].returncode == 0, nul_tick["tick"].stderr
    job = nul_tick["jobs"][field]
    assert nul_tick["status"][job] == "blocked"
    assert f"output-review:{job}" in nul_tick["reviews"]
    assert nul_tick["status"][nul_tick["healthy"]] == "completed"


def test_a_provider_error_or_progress_with_a_nul_character_is_kept_readable(tmp_path):
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    script_file = tmp_path / "script.json"
    script_file.write_text(json.dumps([{"job": job, "reports": [["activity", "reading a\u0000b"]],
                                        "error": "provider said a\u0000b"}]))
    out = harness("runs", "--data-dir", str(tmp_path), "--script", str(script_file), "--fixtures")
    assert out.returncode == 0, out.stderr
    [stored] = json.loads(out.stdout)
    # Failed at once with its sentence, not left running until its lease runs out.
    assert stored["status"] == "blocked"
    assert stored["error"] == "provider said a\ufffdb"
    assert rows(tmp_path, "SELECT content FROM records WHERE kind='failure' AND job_id=?", (job,)) == \
        [("provider said a\ufffdb",)]
    assert rows(tmp_path, "SELECT content FROM records WHERE kind='progress' AND job_id=?", (job,)) == \
        [("activity: reading a\ufffdb",)]


def test_cleaning_a_reply_keeps_every_other_byte_as_the_provider_wrote_it(tmp_path):
    """An escaped credential in a reply whose numbers no 64-bit or double reading keeps: the kept
    reply is the provider's text with the credential replaced, its numbers, spacing and fence
    untouched."""
    seeded = seed(tmp_path)
    job = seeded["job_ids"][1]
    owner_key = (tmp_path / "office" / "owner.key").read_text().strip()
    numbers = '"payload": {"n": 123456789012345678901234567890, "tiny": 1e-400, "x": 1.50}'
    template = ('```json\n{"summary": "key %s",  "status": "reported_done",\n "approvals": [{"operation": '
                '"reprioritize_task", %s, "rationale": "r", "expires_at": 4102444800000}]}\n```')
    reply_file = tmp_path / "reply.json"
    reply_file.write_text(template % (escaped_one(owner_key), numbers))
    stored, _ = run(tmp_path, job, f"reply:{reply_file}")
    assert stored["status"] == "response_saved"
    assert stored["result"] == template % (REDACTED, numbers)
    assert rows(tmp_path, "SELECT content FROM records WHERE kind='response' AND job_id=?", (job,)) == \
        [(template % (REDACTED, numbers),)]
