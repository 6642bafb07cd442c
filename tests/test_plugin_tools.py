"""The plugin tool server end to end: the test harness starts it as an agent backend would, over
a registry fixture in a temporary data directory, and the MCP SDK's stdio client reaches it
through `client --plugin-tools`. The one plugin that can run answers from an HTTPS fixture on
127.0.0.1 that the harness's stand-ins point its public name at."""

import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import threading
import time

import pytest

from tool_support import CLIENT, HARNESS

TESTS = pathlib.Path(__file__).resolve().parent
SCRIPT = TESTS / "support" / "mcp_plan_client.mjs"
FIXTURE = TESTS / "support" / "https_fixture.py"
GOLDEN = TESTS / "fixtures" / "plugins" / "plugin_list.json"

pytestmark = pytest.mark.skipif(shutil.which("node") is None or shutil.which("openssl") is None,
                                reason="Node and openssl are needed (scripts/install-deps installs them)")

CHANGED = "The plugin changed during the call; its result was withheld."
NOT_READY = ("This plugin is not installed and enabled on this computer. Call plugin_list_actions for its "
             "current state.")
PUBLIC = "93.184.216.34"


def action(action_id, method, path, effect="read", properties=None, mode="json"):
    props = properties or {}
    return {
        "id": action_id, "name": action_id.title(), "description": f"The {action_id} action.", "effect": effect,
        "http": {"method": method, "path": path, "query": {}, "headers": {}, "responseMode": mode},
        "inputSchema": {"type": "object", "additionalProperties": False,
                        "properties": {p: {"type": "string"} for p in props}},
        "outputSchema": {}, "maxResponseBytes": 65536,
    }


def manifest(plugin_id, actions, credentials=()):
    return {
        "schemaVersion": 1, "id": plugin_id, "name": plugin_id.split(".")[-1].title(), "version": "1.0.0",
        "description": f"The {plugin_id} plugin.", "category": "testing",
        "publisher": {"name": "Tests", "verified": False}, "type": "rest", "visibility": "private",
        "minimumHostApiVersion": "1.0.0", "network": {"allowedOrigins": ["https://api.example.com"]},
        "credentials": list(credentials), "actions": actions,
        "runtime": {"timeoutMs": 10000, "maxInputBytes": 4096, "maxConcurrent": 2, "requestsPerMinute": 60},
    }


def manifest_hash(value):
    # The manifests hold no floats, so Python's sorted compact text is the hashed text.
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


READY = manifest("dev.example.ready", [
    action("echo", "GET", "/echo"),
    action("slow", "GET", "/slow/{ms}", properties=["ms"]),
    action("post", "POST", "/echo", effect="write"),
    action("page", "GET", "/{page}", properties=["page"], mode="http"),
])
OFF = manifest("dev.example.off", [action("echo", "GET", "/echo")])
CREDENTIAL = manifest("dev.example.keyed", [action("echo", "GET", "/echo")],
                      [{"name": "token", "type": "bearer", "required": True, "header": "authorization",
                        "prefix": "Bearer "}])
WRITE_ONLY = manifest("dev.example.writer", [action("post", "POST", "/echo", effect="write")])


def installation(m, index, **changes):
    record = {"contractVersion": 1, "id": f"inst-{index}", "pluginId": m["id"], "pluginVersion": m["version"],
              "manifestHash": manifest_hash(m), "ownerId": "local-owner", "workspaceId": "local",
              "enabled": True, "revision": 1, "uninstalled": False}
    record.update(changes)
    return record


def registry(ready_revision=1):
    installs = [
        # Another owner's copy and an uninstalled one come first and are passed over.
        installation(READY, 1, ownerId="someone-else", enabled=False),
        installation(READY, 2, uninstalled=True, enabled=False),
        installation(READY, 3, revision=ready_revision),
        installation(OFF, 4, enabled=False),
        installation(OFF, 5),  # after a switched-off one: the plugin still counts as switched off
        installation(CREDENTIAL, 6),
        installation(WRITE_ONLY, 7),
    ]
    return {"contractVersion": 1, "revision": 1, "definitions": [READY, OFF, CREDENTIAL, WRITE_ONLY],
            "installations": installs, "connections": [], "grants": [], "audit": []}


def write_registry(data_dir, value):
    folder = data_dir / "plugins"
    folder.mkdir(parents=True, exist_ok=True, mode=0o700)
    temporary = folder / "registry-v1.json.tmp"
    temporary.write_text(json.dumps(value))
    os.replace(temporary, folder / "registry-v1.json")


PROFILE = """name = "Plugged"
[permissions]
plugins = [
  { plugin = "dev.example.absent", actions = [] },
  { plugin = "dev.example.off", actions = [] },
  { plugin = "dev.example.keyed", actions = [] },
  { plugin = "dev.example.writer", actions = [] },
  { plugin = "dev.example.ready", actions = ["echo", "slow", "post"] },
]
"""


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """The HTTPS fixture with a test CA made by the openssl command: (port, CA path, log path)."""
    d = tmp_path_factory.mktemp("https")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True, "cwd": d}
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                    "-subj", "/CN=Plugin Test CA"], **quiet)
    subprocess.run(["openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr",
                    "-subj", "/CN=api.example.com"], **quiet)
    (d / "ext").write_text("subjectAltName=DNS:api.example.com\n")
    subprocess.run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext"], **quiet)
    log = d / "requests.log"
    proc = subprocess.Popen(["python3", str(FIXTURE), str(d / "server.pem"), str(d / "server.key"), str(log)],
                            stdout=subprocess.PIPE)
    port = int(proc.stdout.readline())
    yield port, d / "ca.pem", log
    proc.kill()
    proc.wait()


class Server:
    """`tool_harness serve plugins` over a data directory, with the stand-ins for the service."""

    def __init__(self, tmp_path, service, env=None, profile=PROFILE):
        port, ca, _ = service
        (tmp_path / "profile.toml").write_text(profile)
        (tmp_path / "work").mkdir(exist_ok=True)
        self.data = tmp_path / "data"
        self.proc = subprocess.Popen(
            [str(HARNESS), "serve", "plugins", "--resolve", f"api.example.com={PUBLIC}",
             "--connect", f"{PUBLIC}=127.0.0.1:{port}", "--extra-root", str(ca),
             "--profile", str(tmp_path / "profile.toml"), "--workdir", str(tmp_path / "work")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={**os.environ, "TARNWELL_DATA_DIR": str(self.data), **(env or {})})
        pairs = [self.proc.stdout.readline().decode().strip() for _ in range(2)]
        self.env = dict(pair.split("=", 1) for pair in pairs if "=" in pair)
        assert list(self.env) == ["QUILLMARSH_PLUGIN_ADDRESS", "QUILLMARSH_PLUGIN_TOKEN"], pairs
        assert re.fullmatch(r"tools-[0-9a-f]{32}", self.env["QUILLMARSH_PLUGIN_TOKEN"]), pairs

    def run(self, plan, env=None):
        assert (TESTS / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir(), "run scripts/install-deps"
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **self.env, **(env or {})}
        done = subprocess.run(["node", str(SCRIPT), str(CLIENT), "--plugin-tools", json.dumps(plan)],
                              capture_output=True, env=full, timeout=120)
        assert done.returncode == 0, done.stderr
        seen = json.loads(done.stdout)
        assert "failure" not in seen, seen["failure"]
        return seen["steps"]

    def stop(self):
        out, err = self.proc.communicate(input=b"", timeout=30)
        assert self.proc.returncode == 0
        assert (out, err) == (b"", b""), "the server logs nothing"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def call(name="dev.example.ready", act="echo", arguments=None):
    step = {"plugin": name, "action": act}
    if arguments is not None:
        step["input"] = arguments
    return {"call": "plugin_call_action", "arguments": step}


LIST = {"call": "plugin_list_actions", "arguments": {}}


def text_of(step):
    assert "content" in step, step
    assert [item["type"] for item in step["content"]] == ["text"], step
    return step["content"][0]["text"]


def failure(step):
    assert step.get("isError") is True, step
    return text_of(step)


def test_listing_and_a_ready_call(tmp_path, service):
    write_registry(tmp_path / "data", registry())
    before = (tmp_path / "data" / "plugins" / "registry-v1.json").read_bytes()
    with Server(tmp_path, service) as server:
        tools, listing, echoed, empty = server.run([{"list": True}, LIST, call(), call(arguments={})])
        assert [t["name"] for t in tools["tools"]] == ["plugin_list_actions", "plugin_call_action"]
        assert listing.get("isError") is None
        assert text_of(listing) == GOLDEN.read_text().strip()
        text = text_of(echoed)
        assert text.startswith('{"action":"echo","data":{') and text.endswith(',"plugin":"dev.example.ready","untrusted":true}')
        data = json.loads(text)["data"]
        assert (data["method"], data["path"], data["body"]) == ("GET", "/echo", "")
        assert data["headers"] == {"accept": ["application/json"], "host": ["api.example.com"]}
        assert json.loads(text_of(empty))["data"]["path"] == "/echo"
        server.stop()
    assert (tmp_path / "data" / "plugins" / "registry-v1.json").read_bytes() == before, "the registry is only read"


def test_refusals_reach_the_agent_as_sentences_and_categories(tmp_path, service):
    write_registry(tmp_path / "data", registry())
    with Server(tmp_path, service) as server:
        steps = server.run([
            call("dev.example.unknown"),
            call(act="page"),
            call("dev.example.off"),
            call("dev.example.absent"),
            call("dev.example.keyed"),
            call("dev.example.writer", "post"),
            call(act="post"),
            call("dev.example.writer", "nope"),
            call(arguments={"extra": "x"}),
            call(act="slow", arguments={"ms": "x" * 5000}),
        ])
        assert [failure(s) for s in steps] == [
            "This plugin is not approved for this agent. Ask the human to add it in the profile.",
            "This action is not approved for this agent. Call plugin_list_actions for the approved actions.",
            NOT_READY,
            NOT_READY,
            "Plugin operation failed: CredentialsUnavailable",
            "Plugin operation failed: Unauthorized",
            "Plugin operation failed: Unauthorized",
            "Plugin operation failed: NotFound",
            "Plugin operation failed: InvalidInput",
            "Plugin operation failed: Oversized",
        ]
        server.stop()


def test_switches_turn_calls_off_but_not_the_listing(tmp_path, service):
    write_registry(tmp_path / "data", registry())
    for variable in ("QUILLMARSH_PLUGINS_FRAMEWORK_ENABLED", "QUILLMARSH_PLUGINS_REST_ENABLED"):
        with Server(tmp_path, service, env={variable: "true"}) as server:
            listing, called = server.run([LIST, call()])
            assert text_of(listing) == GOLDEN.read_text().strip()
            assert failure(called) == "Plugin operation failed: Disabled"
            server.stop()


def test_a_change_during_the_call_withholds_the_result(tmp_path, service):
    _, _, log = service
    data = tmp_path / "data"
    write_registry(data, registry())
    with Server(tmp_path, service) as server:
        def raise_revision():
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if log.exists() and '"/slow/4000"' in log.read_text():
                    write_registry(data, registry(ready_revision=2))
                    return
                time.sleep(0.02)

        changer = threading.Thread(target=raise_revision)
        changer.start()
        # Long enough for the change to land while it runs, however late a busy machine sees the
        # request in the log; well within the action's ten seconds.
        (step,) = server.run([call(act="slow", arguments={"ms": "4000"})])
        changer.join()
        assert failure(step) == CHANGED
        # With the registry left as it now is, the same call goes through.
        (again,) = server.run([call(act="slow", arguments={"ms": "10"})])
        assert json.loads(text_of(again))["data"] == {"slow": 10}
        server.stop()


def test_a_locked_registry_is_busy(tmp_path, service):
    write_registry(tmp_path / "data", registry())
    lock = tmp_path / "data" / "plugins" / "registry-v1.lock"
    with Server(tmp_path, service) as server:
        # flock(1) holds the lock for its command; both go in their own group, stopped together.
        holder = subprocess.Popen(["flock", str(lock), "sh", "-c", "echo held; exec sleep 3600"],
                                  start_new_session=True, stdout=subprocess.PIPE)
        try:
            # The holder says when it holds the lock, so a slow start on a busy machine is waited for.
            assert holder.stdout.readline() == b"held\n", "flock never took the lock"
            listed, called = server.run([LIST, call()])
            assert failure(listed) == "Plugin operation failed: Busy"
            assert failure(called) == "Plugin operation failed: Busy"
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            holder.stdout.close()
        (after,) = server.run([call()])
        assert json.loads(text_of(after))["untrusted"] is True
        server.stop()


def test_no_registry_is_not_installed_and_makes_the_private_folder(tmp_path, service):
    with Server(tmp_path, service) as server:
        listing, called = server.run([LIST, call()])
        items = json.loads(text_of(listing))["plugins"]
        assert [(i["plugin"], i["available"], i["reason"]) for i in items] == [
            (p, False, "This plugin is not installed on this computer.")
            for p in ["dev.example.absent", "dev.example.off", "dev.example.keyed", "dev.example.writer",
                      "dev.example.ready"]]
        assert failure(called) == NOT_READY
        server.stop()
    folder = tmp_path / "data" / "plugins"
    assert stat.S_IMODE(os.lstat(folder).st_mode) == 0o700
    assert stat.S_IMODE(os.lstat(folder / "registry-v1.lock").st_mode) == 0o600
    assert not (folder / "registry-v1.json").exists()


def test_a_damaged_registry_fails_every_lookup_with_its_category(tmp_path, service):
    folder = tmp_path / "data" / "plugins"
    cases = [
        ("{", "Storage"),
        (json.dumps({**registry(), "contractVersion": 2}), "UnsupportedVersion"),
        (json.dumps({**registry(), "definitions": [OFF, CREDENTIAL, WRITE_ONLY]}), "NotFound"),
        (json.dumps({**registry(), "extra": []}), "Storage"),
    ]
    with Server(tmp_path, service) as server:
        for text, category in cases:
            write_registry(tmp_path / "data", {})
            (folder / "registry-v1.json").write_text(text)
            listed, called = server.run([LIST, call()])
            assert failure(listed) == f"Plugin operation failed: {category}", text[:40]
            assert failure(called) == f"Plugin operation failed: {category}", text[:40]
            assert (folder / "registry-v1.json").read_text() == text
        server.stop()


LIBRARY_PROFILE = PROFILE.replace("[permissions]", """backend = "cli"
command = "claude"
capability = "inspect"
workdir = "WORKDIR"
[library]
schema_version = 1
profile_id = "prof.plugged-01"
revision = 1
group_id = "engineering"
work_mode = "interactive"
[permissions]""")


def test_a_profile_changed_during_the_call_withholds_the_result(tmp_path, service):
    _, _, log = service
    write_registry(tmp_path / "data", registry())
    (tmp_path / "work").mkdir()
    with Server(tmp_path, service, profile=LIBRARY_PROFILE.replace("WORKDIR", str(tmp_path / "work"))) as server:
        (before,) = server.run([call()])
        assert json.loads(text_of(before))["untrusted"] is True

        def edit_profile():
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                # Its own length, since the service's log is shared with the other tests.
                if log.exists() and '"/slow/4200"' in log.read_text():
                    with open(tmp_path / "profile.toml", "a") as profile:
                        profile.write("# edited while the call ran\n")
                    return
                time.sleep(0.02)

        editor = threading.Thread(target=edit_profile)
        editor.start()
        (during,) = server.run([call(act="slow", arguments={"ms": "4200"})])
        editor.join()
        assert failure(during) == "Profile source changed during execution; stop and restart after review"
        server.stop()
