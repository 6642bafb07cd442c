"""The README's command lines, run as it shows them against the built programs: the office's curl
lines (the dashboard with the owner key read from a file, a frozen request, bodies refused before
the key and the identity proof's check), piped input to the console client, the rotation of a
channel log while the server writes it, and the refused agent start; and its data directory rules,
tried one by one. The commands and their
answers are read from README.md itself, so the README cannot drift from what the programs print.
The server runs as `scripts/run-server` starts it (no --data-dir), with a fresh home folder; the
README's address 127.0.0.1:3000 becomes a free port."""

import asyncio
import hashlib
import hmac
import json
import os
import re
import subprocess
import types
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from hub_support import Participant, run
from server_harness import BUILD_DIR, SERVER, banner_of, free_port

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
README = SOURCE / "README.md"
CLIENT = BUILD_DIR / "client"
SHOWN_ADDRESS = "127.0.0.1:3000"
SHOWN_HOME = "/root"


def section(title, level="##"):
    """The text of the README section headed "## title" (or another `level`), up to the next
    heading of that level or above."""
    text = README.read_text()
    match = re.search(rf"^{level} {re.escape(title)}\n(.*?)(?=^#{{1,{len(level)}}} |\Z)", text, re.M | re.S)
    assert match, f"README has no section '{title}'"
    return match[1]


def fenced(text):
    """The fenced blocks of `text` in order, as (kind, body)."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S)


def commands_and_answers(text):
    """Each ```sh block that the next fenced block, a ```text one, answers: (commands, answer)."""
    blocks = fenced(text)
    return [(body, blocks[i + 1][1]) for i, (kind, body) in enumerate(blocks[:-1])
            if kind == "sh" and blocks[i + 1][0] == "text"]


@pytest.fixture
def served(tmp_path):
    """A server on the default data directory of a fresh home, and the environment to reach it."""
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("TARNWELL_DATA_DIR", "XDG_DATA_HOME", "LOCALAPPDATA")}
    env["HOME"] = str(home)
    port = free_port()
    proc = subprocess.Popen([str(SERVER), "--bind", f"127.0.0.1:{port}"], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    banner = [proc.stdout.readline(), proc.stdout.readline()]
    try:
        yield home, env, port, banner
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def as_shown(text, home, port):
    """What the programs printed, written the way the README shows it (as root, on port 3000)."""
    return text.replace(str(home), SHOWN_HOME).replace(f"127.0.0.1:{port}", SHOWN_ADDRESS)


def run_in_one_shell(commands, env, port):
    """Runs the command blocks one after another in one shell (a later block may use a variable
    an earlier one set) and gives each block's standard output."""
    marker = "@@@ end of block @@@"
    script = "".join(block.replace(SHOWN_ADDRESS, f"127.0.0.1:{port}") + f"echo '{marker}'\n" for block in commands)
    out = subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    outputs = out.stdout.split(marker + "\n")
    assert outputs[-1] == ""
    return outputs[:-1]


# The dashboard's figures that depend on the machine: the SQLite library and the database size.
MACHINE_FIGURES = re.compile(r'"(sqlite_version|storage_bytes)":("[^"]*"|\d+)')


def test_no_command_line_of_the_readme_carries_the_owner_key():
    """`ps` shows every user a program's arguments: the key goes to curl in a file."""
    commands = [line for kind, body in fenced(README.read_text()) if kind == "sh" for line in body.splitlines()]
    curls = [line for line in commands if line.startswith("curl ")]
    assert curls
    for line in curls:
        assert "Bearer" not in line and "$key" not in line, line
    assert [line for line in curls if "/office/v1/command" in line and "@\"$header\"" in line]


def test_the_office_curl_lines_answer_as_the_readme_shows(served):
    home, env, port, banner = served
    # The banner the README shows first: the address and the XDG default data directory.
    shown_banner = next((body for kind, body in fenced(section("Joining, data and stopping")) if kind == "text"), None)
    assert as_shown("".join(banner), home, port) == shown_banner
    pairs = commands_and_answers(section("The office"))
    assert len(pairs) == 4, "the office section shows the dashboard, the frozen request, two unreadable bodies " \
                            "and the identity check"
    pairs = pairs[:3]
    outputs = run_in_one_shell([commands for commands, _ in pairs], env, port)
    (dashboard, shown_dashboard), (frozen, shown_frozen), (unread, shown_unread) = zip(
        outputs, [answer for _, answer in pairs])
    assert dashboard.endswith("} 200\n"), dashboard
    assert f'"storage":"{home}/.local/share/Tarnwell/office"' in dashboard
    # Every member, its order and its value as shown, but for the machine's own figures.
    assert MACHINE_FIGURES.sub(r'"\1":_', as_shown(dashboard, home, port)) == MACHINE_FIGURES.sub(r'"\1":_',
                                                                                                  shown_dashboard)
    assert len(MACHINE_FIGURES.findall(dashboard)) == 2
    assert frozen == shown_frozen
    assert frozen.endswith("} 403\n")
    # Without the key, and for a frozen action too: the body is judged first.
    assert "$header" not in pairs[2][0]
    assert unread == shown_unread
    assert [line.rsplit(" ", 1)[1] for line in unread.splitlines()] == ["422", "422"]


def test_the_refused_agent_start_shows_what_the_readme_shows(served):
    home, env, port, banner = served
    pairs = [(commands, answer) for commands, answer in commands_and_answers(section("Agents in this build"))
             if "client " in commands]
    assert len(pairs) == 1
    commands, shown = pairs[0]
    assert commands.startswith("./build/release/client ") and commands.count("\n") == 1
    # The release program and the test build's one take the same options.
    line = commands.replace("./build/release/client", str(CLIENT)).replace(SHOWN_ADDRESS, f"127.0.0.1:{port}")
    out = subprocess.run(["bash", "-c", line], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 1
    # The README shows one terminal: its "Error:" lines come from standard error.
    shown_lines = shown.splitlines(keepends=True)
    assert out.stderr == "".join(l for l in shown_lines if l.startswith("Error: "))
    assert out.stdout == "".join(l for l in shown_lines if not l.startswith("Error: "))
    # The sentence it shows is one of the gate's three that the README quotes.
    quoted = " ".join(section("Agents in this build").split())
    sentence = shown_lines[1].removeprefix("Error: ").strip()
    assert f'"{sentence}"' in quoted


LOG_LINE = re.compile(r"^\[[^]]+\] Ada: line (\d+)$")


def said_lines(path):
    """The numbers of Ada's lines in the log at `path`, in the log's order."""
    return [int(m[1]) for line in path.read_text().splitlines() if (m := LOG_LINE.match(line))]


def test_the_log_rotation_loses_no_line_while_the_channel_talks(served):
    """The README's rotation of a channel log, run while a member keeps talking: every line said
    is in the old file or the new one, once and in order. A log only renamed keeps taking lines."""
    home, env, port, banner = served
    [recipe] = [body for kind, body in fenced(section("The data directory", "###"))
                if kind == "sh" and "general.log" in body]
    logs = home / ".local/share/Tarnwell/logs"
    server = types.SimpleNamespace(ws_url=lambda: f"ws://127.0.0.1:{port}/ws")

    async def scenario():
        ada = await Participant.enter(server, "Ada")
        said = 0
        for _ in range(5):
            assert await ada.say(f"line {said}") is None
            said += 1
        rotation = await asyncio.create_subprocess_exec("bash", "-c", recipe, env=env)
        try:
            # Lines go on all the while the rotation runs, and a few after it.
            while rotation.returncode is None:
                assert await ada.say(f"line {said}") is None
                said += 1
            assert await asyncio.wait_for(rotation.wait(), 60) == 0
        finally:
            if rotation.returncode is None:
                rotation.kill()
        for _ in range(5):
            assert await ada.say(f"line {said}") is None
            said += 1
        old, new = said_lines(logs / "general.log.1"), said_lines(logs / "general.log")
        assert old and new and old + new == list(range(said)), (old, new)

        os.rename(logs / "general.log", logs / "renamed.log")
        assert await ada.say(f"line {said}") is None
        assert said_lines(logs / "renamed.log")[-1] == said
        assert not (logs / "general.log").exists()
    run(scenario())


def test_piped_lines_are_said_and_the_client_ends_with_its_input(served, tmp_path):
    home, env, port, banner = served
    [block] = [body for kind, body in fenced(section("Joining, data and stopping"))
               if kind == "sh" and "| ./build/release/client --human " in body]
    command = block.replace("./build/release/client", str(CLIENT)).replace(SHOWN_ADDRESS, f"127.0.0.1:{port}")
    said = re.search(r"printf '([^']*)\\n'", block)[1]
    name = re.search(r"--name (\S+)", block)[1]
    out = subprocess.run(["bash", "-c", command], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    workspace = json.loads((home / ".local/share/Tarnwell/workspace.json").read_text())
    messages = [(m["sender_name"], m["content"]) for m in workspace["history"]["general"] if m["type"] == "Message"]
    assert messages == [(name, said)]
    # The line was in the pipe before the client joined; it waited for the join.
    assert "Ready" in (tmp_path / "chat.out").read_text().splitlines()


def identity(port, nonce):
    """The identity route's status and body for `nonce`."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/office/v1/identity?nonce={nonce}", timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


HEX64 = re.compile(r"[0-9a-f]{64}")


def test_the_identity_proof_is_worked_out_from_the_inputs_the_readme_names(served):
    home, env, port, banner = served
    office = section("The office")
    pairs = commands_and_answers(office)
    setup = pairs[0][0]
    assert setup.startswith("key=$(cat ")
    [(check, shown)] = [(commands, answer) for commands, answer in pairs if "/office/v1/identity" in commands]
    # The README's own check, in the shell that set `key`: the answer, then the proof it works out.
    answer_line, worked_out = run_in_one_shell([setup, check], env, port)[1].splitlines()
    answer = json.loads(answer_line)
    assert worked_out == answer["proof"], (answer_line, worked_out)
    # The shown answer has the same members in the same order, and its own two proofs agree.
    shown_answer_line, shown_worked_out = shown.splitlines()
    shown_answer = json.loads(shown_answer_line)
    assert list(shown_answer) == list(answer)
    assert shown_answer["proof"] == shown_worked_out and HEX64.fullmatch(shown_worked_out)
    assert shown_answer["protocol"] == answer["protocol"]

    # The proof again, from what the README's prose names: the owner key's text, the label, the
    # nonce as sent and the host id, joined by line feeds.
    prose = " ".join(office.split())
    label = re.search(r"over the label `([^`]+)`", prose)[1]
    key = (home / ".local/share/Tarnwell/office/owner.key").read_text()
    assert re.fullmatch(r"[0-9a-f]{64}", key), "owner.key holds the 64 characters the README names"

    def proof(nonce, host_id):
        return hmac.new(key.encode(), f"{label}\n{nonce}\n{host_id}".encode(), hashlib.sha256).hexdigest()

    assert answer["proof"] == proof(answer["nonce"], answer["host_id"])
    # Nonces as the README describes them: taken as sent, capital letters too; others refused.
    for nonce, status in [("0123456789ABCDEFabcdef" + "7" * 42, 200), (answer["nonce"], 200),
                          ("a" * 63, 400), ("a" * 65, 400), ("g" + "a" * 63, 400)]:
        got_status, body = identity(port, nonce)
        assert got_status == status, nonce
        if status == 400:
            assert body == "", nonce
            continue
        got = json.loads(body)
        assert (got["nonce"], got["host_id"]) == (nonce, answer["host_id"])
        assert got["proof"] == proof(nonce, answer["host_id"]), nonce


# Where the README's data directory rules put the folder, one rule a row: the environment beside
# a fresh HOME (None: unset; {tmp} is this test's folder) and the README's path for it.
DATA_DIR_RULES = [
    ("LOCALAPPDATA comes before XDG_DATA_HOME and HOME",
     {"LOCALAPPDATA": "{tmp}/local", "XDG_DATA_HOME": "{tmp}/xdg"}, "$LOCALAPPDATA/Tarnwell"),
    ("a relative LOCALAPPDATA is taken as it stands", {"LOCALAPPDATA": "relative"}, "$LOCALAPPDATA/Tarnwell"),
    ("an empty LOCALAPPDATA counts as unset", {"LOCALAPPDATA": "", "XDG_DATA_HOME": "{tmp}/xdg"},
     "$XDG_DATA_HOME/Tarnwell"),
    ("a relative XDG_DATA_HOME is passed over", {"XDG_DATA_HOME": "relative"}, "$HOME/.local/share/Tarnwell"),
    ("without HOME, the temporary folder", {"HOME": None, "TMPDIR": "{tmp}/temp"}, "$TMPDIR/tarnwell/Tarnwell"),
    ("an empty HOME counts as unset", {"HOME": "", "TMPDIR": "{tmp}/temp"}, "$TMPDIR/tarnwell/Tarnwell"),
]


@pytest.mark.parametrize("rule, variables, shown", DATA_DIR_RULES, ids=[row[0] for row in DATA_DIR_RULES])
def test_the_data_directory_is_where_the_readme_says(tmp_path, rule, variables, shown):
    assert f"`{shown}`" in section("The data directory", "###"), f"the README names {shown}"
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("TARNWELL_DATA_DIR", "XDG_DATA_HOME", "LOCALAPPDATA", "TMPDIR")}
    env["HOME"] = str(home)
    for name, value in variables.items():
        if value is None:
            env.pop(name)
        else:
            env[name] = value.format(tmp=tmp_path)
    banner = banner_of(["--bind", "127.0.0.1:0"], env, tmp_path)
    expected = re.sub(r"\$([A-Z_]+)", lambda m: env[m[1]], shown)
    assert banner[1] == f"Data: {expected}\n", rule
