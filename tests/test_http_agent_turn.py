"""Turns of an agent on an HTTP model provider, through the test-only agent harness (which admits
the launch): the backend's provider worker is a copy of the running program, started through the
supervised launch and its containment, and talks to a fake provider on loopback. The supervisor
and the provider image refuse root, so a root run uses the unprivileged test account that
scripts/test creates."""

import json
import os
import pwd
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from hub_support import Participant, run
from provider_support import FakeProvider, connection, text_answer
from server_harness import Server
from team_support import Program

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", "."))
ACCOUNT = "quillmarsh-test"
PROFILE = SOURCE / "tests" / "fixtures" / "client_profiles" / "ollama.toml"
MODEL = "llama3.1:8b"
WORKER = "--http-provider-worker"
SUPERVISOR = "--mac-owned-provider-supervisor"


class Account:
    """Where and as whom the harness runs: a copy of it (and of the profile) in a folder the
    account may enter, a temporary folder of the account's own, and the account's images."""

    def __init__(self):
        self.prefix = []
        user = pwd.getpwuid(os.geteuid())
        if os.geteuid() == 0:
            try:
                user = pwd.getpwnam(ACCOUNT)
            except KeyError:
                pytest.skip(f"no account {ACCOUNT} (scripts/test creates it)")
            self.prefix = ["setpriv", f"--reuid={ACCOUNT}", f"--regid={ACCOUNT}", "--clear-groups"]
        self.uid, self.home = user.pw_uid, Path(user.pw_dir)
        self.folder = Path(tempfile.mkdtemp(prefix="qm-http-turn-"))
        self.folder.chmod(0o755)
        self.harness = self.folder / "agent_harness"
        shutil.copy(BUILD / "support" / "agent_harness", self.harness)
        # A debug build's harness is larger than the largest executable a provider image takes;
        # its copy goes without the symbols.
        subprocess.run(["strip", "--strip-all", str(self.harness)], check=True)
        self.harness.chmod(0o755)
        self.profile = self.folder / "ollama.toml"
        shutil.copy(PROFILE, self.profile)
        self.profile.chmod(0o644)
        self.tmp = self.folder / "tmp"
        self.tmp.mkdir()
        os.chown(self.tmp, user.pw_uid, user.pw_gid)
        self.images = self.home / "Library/Application Support/Quillmarsh/NativeProviderCapacity/MacNoForkV1/images"
        self.images_before = self.image_names()

    def image_names(self):
        return set(os.listdir(self.images)) if self.images.is_dir() else set()

    def env(self):
        kept = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMARSH_") and "proxy" not in k.lower()}
        return {**kept, "HOME": str(self.home), "TMPDIR": str(self.tmp)}

    def command(self, *args):
        return [*self.prefix, str(self.harness), *args]

    def close(self):
        # The image of this harness copy goes; the account's folder is left as it was.
        for name in self.image_names() - self.images_before:
            subprocess.run([*self.prefix, "rm", "-f", str(self.images / name)], check=False)
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="module")
def account():
    made = Account()
    layers = subprocess.run(made.command("containment"), capture_output=True, env=made.env(), cwd="/", timeout=30)
    missing = layers.stdout.decode().strip()
    if missing != "complete":
        made.close()
        pytest.skip(f"this kernel lacks {missing}")
    yield made
    made.close()


@pytest.fixture
def provider(account):
    """The fake Ollama server; each request also records the process that sent it."""
    senders = []

    def answer(recorded, index):
        senders.append(sender(account))
        return 200, text_answer("ollama", "  Hello there.\n")

    fake = FakeProvider(answer)
    fake.senders = senders
    yield fake
    fake.close()


def proc(pid, name):
    return (Path("/proc") / str(pid) / name).read_bytes()


def status_field(pid, field):
    for line in proc(pid, "status").decode().splitlines():
        if line.startswith(field + ":"):
            return line.split(":", 1)[1].split()
    return []


def sender(account):
    """The running provider worker (a program started with the worker flag alone) whose parent runs
    `account`'s copy of the harness, with what the system says of it and of its parent. Other
    tests may run workers of their own at the same time; they are not this one."""
    for pid in workers():
        try:
            parent = [a.decode() for a in proc(status_field(pid, "PPid")[0], "cmdline").split(b"\0")[:-1]]
            if parent[:1] != [str(account.harness)]:
                continue
            return {"pid": pid, "argv": [a.decode() for a in proc(pid, "cmdline").split(b"\0")[:-1]],
                    "uid": int(status_field(pid, "Uid")[0]), "seccomp": status_field(pid, "Seccomp")[0],
                    "parent": parent}
        except (OSError, IndexError):
            continue
    return None


def workers():
    """The process ids of the running provider workers."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if proc(entry.name, "cmdline").split(b"\0")[1:-1] == [WORKER.encode()]:
                found.append(entry.name)
        except OSError:
            continue
    return found


def frame(fake):
    return json.dumps({"providerConnection": connection("ollama", f"http://127.0.0.1:{fake.port}")}).encode() + b"\n"


def turn(account, fake, *prompts, plan=()):
    """`agent_harness turn` for the prompts (bytes or text); (status, output lines, error output)."""
    args = ["turn", "--frame", *plan]
    for prompt in prompts:
        args += ["--prompt", prompt]
    args += ["--", "--profile", str(account.profile), "--name", "Ada", "--workdir", str(account.tmp)]
    done = subprocess.run(account.command(*args), input=frame(fake), capture_output=True, env=account.env(), cwd="/",
                          timeout=120)
    lines = [json.loads(line) for line in done.stdout.decode().splitlines() if line.startswith("{")]
    return done.returncode, lines, done.stderr.decode()


WAITING = {"stage": "waiting", "message": "Waiting for the CLI provider's response"}
STARTED = {"stage": "provider-started", "message": "Local provider process started"}
USAGE = {"input_tokens": 3, "output_tokens": 4}


def test_a_supervised_turn_gives_the_reply_and_usage_and_the_next_carries_the_conversation(account, provider):
    code, lines, err = turn(account, provider, "Hello", "And now?")
    assert code == 0, err
    assert lines == [WAITING, STARTED, {"reply": "Hello there.", "usage": USAGE}] * 2
    first, second = (request.json() for request in provider.requests)
    assert first["model"] == MODEL
    assert first["messages"][-1]["content"].endswith("\n\nRespond to:\nHello")
    assert second["messages"][-1]["content"].endswith(
        "\n\nConversation so far:\nthem: Hello\nAda: Hello there.\n\nRespond to:\nAnd now?")
    # The request came from the account's own image of the program, run as the worker under the
    # supervising copy, confined by its seccomp filter.
    worker = provider.senders[0]
    assert worker is not None
    assert worker["argv"][1:] == [WORKER]
    assert Path(worker["argv"][0]).parent == account.images
    assert worker["uid"] == account.uid
    assert worker["seccomp"] == "2"
    assert worker["parent"] == [str(account.harness), SUPERVISOR]


def test_a_worker_that_refuses_its_input_gives_exactly_its_sentence(account, provider):
    # Text that is not UTF-8 makes the worker's input unreadable JSON to the worker.
    code, lines, err = turn(account, provider, b"caf\xe9")
    assert code == 1
    assert lines == [WAITING, STARTED, {"error": "Invalid provider worker input."}]
    assert provider.requests == []


def test_a_dropped_turn_ends_its_supervised_worker(account):
    # The first request is held until the test ends; the second is answered once the first
    # request's worker is gone.
    release, seen = threading.Event(), {}

    def answer(recorded, index):
        if index == 0:
            seen["first"] = sender(account)
            release.wait(300)
            return 500, "too late"
        deadline = time.monotonic() + 30
        while seen["first"]["pid"] in workers() and time.monotonic() < deadline:
            time.sleep(0.05)
        seen["left"] = seen["first"]["pid"] in workers()
        return 200, text_answer("ollama", "back")

    fake = FakeProvider(answer)
    try:
        # The deadline drops the first turn, which never ends, and is long enough for the second
        # on a busy machine.
        code, lines, err = turn(account, fake, "stall", "again", plan=("--turn-deadline", "20000"))
    finally:
        release.set()
        fake.close()
    assert code == 1, err
    assert lines == [WAITING, STARTED, {"dropped": True}, WAITING, STARTED, {"reply": "back", "usage": USAGE}]
    assert seen["first"] is not None
    assert seen["left"] is False, "the dropped turn's worker still ran when the next turn's request came"


def test_an_http_agent_session_answers_in_the_channel_and_reports_its_usage(account, provider, tmp_path):
    with Server(tmp_path / "data") as server:
        async def scenario():
            human = await Participant.enter(server, "Grace", is_human=True)
            agent = await Program.start(*account.command("session", "--admit", "--", "--url", server.ws_url(),
                                                         "--profile", account.profile, "--name", "Ada",
                                                         "--workdir", account.tmp, "--events"),
                                        env=account.env())
            agent.proc.stdin.write(frame(provider))
            await agent.proc.stdin.drain()
            await agent.until(lambda e: e["type"] == "State" and e["state"] == "Ready", 60)
            assert await human.say("Please say hello", conversation="c7") is None
            usage, _ = await agent.until(lambda e: e["type"] == "ReplyUsage", 60)
            answer = await human.next("Message", lambda f: f["sender_name"] == "Ada", timeout=30)
            agent.proc.stdin.close()
            assert await agent.finish() == 0, agent.stderr_lines
            return usage, answer

        usage, answer = run(scenario())
    assert usage == {"type": "ReplyUsage", "provider": "ollama", "model": MODEL, "usage": USAGE}
    assert answer["content"] == "Hello there."
    [request] = provider.requests
    assert "Please say hello" in request.json()["messages"][-1]["content"]
