"""Free JSON values hold one member per key, as a map does: where a payload, a schema or an
attribution gives a key twice, the later member replaces the earlier one for every reader, the
office's own rules and its hashes included, exactly as Python's json module reads the same text.
A key that a record declares, given twice, is still refused."""

import hashlib
import json
import pathlib
import subprocess
import time

import pytest

from server_harness import BUILD_DIR

SOURCE = pathlib.Path(__file__).resolve().parent.parent
RECORD = BUILD_DIR / "support" / "office_record"
REQUEST = BUILD_DIR / "support" / "office_probe"
PLUGIN = BUILD_DIR / "support" / "plugin_probe"
HARNESS = BUILD_DIR / "support" / "office_harness"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def run(program, *args, stdin=""):
    done = subprocess.run([str(program), *map(str, args)], input=stdin, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.rstrip("\n")


APPROVAL = ('{"id":"approval-1","team_id":"team-1","requesting_job_id":null,"operation":"accept_task",'
            '"payload":PAYLOAD,"payload_hash":"' + "a" * 64 + '","target_hash":null,"team_revision":3,'
            '"rationale":"r","evidence_ids":[],"status":"pending","expires_at":2,"created_at":1,"decided_by":null,'
            '"decided_at":null,"decision_note":null}')
APPROVAL_REQUEST = ('{"action":"approval_request","team_id":"team-1","operation":"accept_task","payload":PAYLOAD,'
                    '"rationale":"r","evidence_ids":[],"expires_at":2}')
ACTION = ('{"id":"issues.get","name":"Get issue","description":"Reads one issue.","effect":"read",'
          '"http":{"method":"GET","path":"/v1/issues/{issue_key}","query":{},"headers":{},"responseMode":"json"},'
          '"inputSchema":INPUT,"outputSchema":OUTPUT,"maxResponseBytes":65536,"resourceParameter":"issue_key"}')
REPEATED = '{"task_id":"task-A","b":[1,{"k":1,"k":{"deep":true}}],"task_id":"task-B"}'
REPEATED_SCHEMA = ('{"type":"object","additionalProperties":false,"required":["issue_key"],'
                   '"properties":{"issue_key":{"type":"string","type":"string"}},"additionalProperties":true}')


def from_text(program, *args):
    return lambda text: run(program, *args, stdin=text)


# Each free value read by the system: (name, what reads the text, the text).
FREE_VALUES = [
    ("approval payload", from_text(RECORD, "read", "approval"), APPROVAL.replace("PAYLOAD", REPEATED)),
    ("approval payload from a tree", from_text(RECORD, "read", "approval", "--tree"),
     APPROVAL.replace("PAYLOAD", REPEATED)),
    ("approval request payload", from_text(REQUEST, "request"), APPROVAL_REQUEST.replace("PAYLOAD", REPEATED)),
    ("action input schema", from_text(PLUGIN, "read", "action"),
     ACTION.replace("INPUT", REPEATED_SCHEMA).replace("OUTPUT", '{"type":"object"}')),
    ("action output schema", from_text(PLUGIN, "read", "action"),
     ACTION.replace("INPUT", '{"type":"object"}').replace("OUTPUT", '{"type":"array","type":"object"}')),
]


@pytest.mark.parametrize("name,read,text", FREE_VALUES, ids=[case[0] for case in FREE_VALUES])
def test_a_repeated_key_keeps_its_later_member(name, read, text):
    status, out = read(text)
    assert status == 0, out
    # Python's json keeps the later member of a repeated key, as a map does.
    assert out == canonical(json.loads(text))


@pytest.mark.parametrize("read,text,error", [
    (from_text(RECORD, "read", "approval"),
     APPROVAL.replace('"payload":PAYLOAD', '"payload":1,"payload":2'), "duplicate field `payload` at line 1 column "),
    (from_text(REQUEST, "request"), APPROVAL_REQUEST.replace("PAYLOAD", "1").replace('"rationale"', '"team_id":"t",'
                                                                                       '"rationale"'),
     "422 Failed to deserialize the JSON body into the target type: duplicate field `team_id`"),
    (from_text(PLUGIN, "read", "action"),
     ACTION.replace("INPUT", "{}").replace("OUTPUT", '{},"outputSchema":{}'), "invalid\nduplicate field `outputSchema`"),
], ids=["approval", "approval request", "action"])
def test_a_declared_key_given_twice_is_still_refused(read, text, error):
    status, out = read(text)
    assert status == 1
    assert out.startswith(error), out


def test_digests_and_the_manifest_hash_cover_the_later_member(tmp_path):
    assert run(PLUGIN, "digest", stdin='{"a":2,"a":1}') == (0, sha256('{"a":1}'))
    assert run(PLUGIN, "digest", stdin='[{"b":{"x":1,"x":[2]},"a":0}]') == (0, sha256('[{"a":0,"b":{"x":[2]}}]'))
    manifest = json.loads((SOURCE / "tests" / "fixtures" / "plugins" / "rest_manifest.json").read_text())
    schema = canonical(manifest["actions"][0]["inputSchema"])
    assert '"additionalProperties":false' in schema
    path = tmp_path / "manifest.json"
    # An input schema must stay closed: an open one is refused, and the later member is the one
    # that counts, for the checks and for the hash alike.
    closed_later = schema.replace('"additionalProperties":false', '"additionalProperties":true', 1)[:-1] + \
        ',"additionalProperties":false}'
    path.write_text(canonical(manifest).replace(schema, closed_later, 1))
    assert run(PLUGIN, "manifest", "hash", path) == (0, sha256(canonical(manifest)))
    assert run(PLUGIN, "manifest", "export", path) == (0, canonical(manifest))
    open_later = schema[:-1] + ',"additionalProperties":true}'
    path.write_text(canonical(manifest).replace(schema, open_later, 1))
    assert run(PLUGIN, "manifest", "hash", path) == (1, "invalid_manifest")
    open_manifest = json.loads(canonical(manifest).replace(schema, open_later, 1))
    assert open_manifest["actions"][0]["inputSchema"]["additionalProperties"] is True


def harness_command(data_dir, body):
    done = subprocess.run([str(HARNESS), "command", "--data-dir", str(data_dir), "--fixtures"], input=body,
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def stored(data_dir, sql):
    done = subprocess.run(["sqlite3", str(pathlib.Path(data_dir) / "office" / "office.sqlite3"), sql],
                          capture_output=True, text=True, check=True)
    return done.stdout.rstrip("\n")


def test_the_approval_rules_act_on_the_member_every_reader_sees(tmp_path):
    seeded = json.loads(subprocess.run([str(HARNESS), "seed", "--data-dir", str(tmp_path)], capture_output=True,
                                       text=True, timeout=120, check=True).stdout)
    team, task = seeded["team_id"], seeded["task_ids"][0]
    body = lambda payload: json.dumps({"action": "approval_request", "team_id": team, "operation": "accept_task",
                                       "payload": "PAYLOAD", "rationale": "Done", "evidence_ids": [],
                                       "expires_at": int(time.time() * 1000) + 3_600_000}).replace('"PAYLOAD"', payload)
    # The later member names a task that does not exist: refused, though the earlier one does.
    status, _, err = harness_command(tmp_path, body(f'{{"task_id":"{task}","task_id":"task-missing"}}'))
    assert (status, err) == (1, "Error: task not found\n")
    assert stored(tmp_path, "SELECT count(*) FROM entities WHERE kind='approval'") == "0"
    # The later member names the real task: the approval targets it and stores it alone.
    status, out, err = harness_command(tmp_path, body(f'{{"task_id":"task-missing","task_id":"{task}"}}'))
    assert status == 0, err
    answer = json.loads(out)
    assert answer["payload"] == {"task_id": task} and answer["target_hash"] is not None
    payload = json.loads(stored(tmp_path, "SELECT payload FROM entities WHERE kind='approval'"))
    assert payload["payload"] == {"task_id": task}
    assert stored(tmp_path, "SELECT json_extract(payload,'$.payload') FROM entities WHERE kind='approval'") == \
        canonical({"task_id": task})


def test_a_stored_attribution_is_read_with_its_later_member(tmp_path):
    seeded = json.loads(subprocess.run([str(HARNESS), "seed", "--data-dir", str(tmp_path)], capture_output=True,
                                       text=True, timeout=120, check=True).stdout)
    team = seeded["team_id"]
    record = stored(tmp_path, f"SELECT id FROM records WHERE team_id='{team}' ORDER BY seq DESC LIMIT 1")
    written = '{"source":"first","n":{"a":1,"a":2},"source":"second"}'
    stored(tmp_path, f"UPDATE entities SET payload='{written}' WHERE kind='record_attribution' AND id='{record}'")
    status, out, err = harness_command(tmp_path, json.dumps({"action": "records", "team_id": team, "query": "",
                                                             "limit": 1}))
    assert status == 0, err
    (entry,) = json.loads(out)["records"]
    assert entry["id"] == record
    assert canonical(entry["attribution"]) == canonical(json.loads(written))
    assert out.count('"source"') == 1
