"""Agent turns through the test-only agent harness (which admits the launch): command-line agents
and the exec agent against fake programs that record what they were given."""

import json
import os
import shutil
import subprocess
import tempfile

import pytest

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
SOURCE = os.environ.get("QM_SOURCE_DIR", ".")
HARNESS = os.path.join(BUILD, "support", "agent_harness")
AGENTS = os.path.join(SOURCE, "tests", "fixtures", "agents")


@pytest.fixture
def tmp():
    path = tempfile.mkdtemp(prefix="qm-turns-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def harness(*args, tmp, env=None):
    """Runs the harness with the fake agents first on PATH; gives (status, output lines, log)."""
    log = os.path.join(tmp, "log")
    full = {"PATH": AGENTS + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "TMPDIR": tmp,
            "FAKE_LOG": log}
    full.update(env or {})
    done = subprocess.run([HARNESS, *args], capture_output=True, env=full, timeout=60)
    lines = [json.loads(line) for line in done.stdout.decode().splitlines() if line.startswith("{")]
    runs = [json.loads(line) for line in open(log)] if os.path.exists(log) else []
    return done.returncode, lines, runs, done.stderr.decode()


def instructions(options, tmp):
    done = subprocess.run([HARNESS, "instructions", "--", *options], capture_output=True, timeout=30,
                          env={"PATH": os.environ["PATH"], "HOME": tmp, "TMPDIR": tmp})
    return done.stdout.decode()[:-1]


CLI = ["--backend", "cli", "--command", "record_agent.py", "--capability", "external", "--name", "Ada"]


def test_each_cli_turn_carries_the_instructions_and_the_conversation(tmp):
    code, lines, runs, err = harness("turn", "--prompt", "hi", "--prompt", "and now?", "--", *CLI, tmp=tmp)
    assert code == 0, err
    standing = instructions(CLI, tmp)
    assert runs[0]["stdin"] == standing + "\n\nRespond to:\nhi"
    assert runs[1]["stdin"] == standing + "\n\nConversation so far:\nthem: hi\nAda: hello\n\nRespond to:\nand now?"
    waiting = {"stage": "waiting", "message": "Waiting for the CLI provider's response"}
    started = {"stage": "provider-started", "message": "Local provider process started"}
    assert lines == [waiting, started, {"reply": "hello", "usage": None}] * 2


def test_a_prompt_in_the_arguments_is_not_written_to_standard_input(tmp):
    code, lines, runs, err = harness("turn", "--prompt", "hi", "--", *CLI, "--arg", "-p", "--arg", "{prompt}",
                                     tmp=tmp)
    assert code == 0, err
    assert runs[0]["argv"][0] == "-p"
    assert runs[0]["argv"][1].endswith("\n\nRespond to:\nhi")
    assert runs[0]["stdin"] == ""
    assert lines[-1] == {"reply": "hello", "usage": None}


def test_a_failing_cli_agent_gives_its_status_and_error_text(tmp):
    code, lines, runs, err = harness("turn", "--prompt", "hi", "--", *CLI, tmp=tmp,
                                     env={"FAKE_EXIT": "2", "FAKE_STDERR": "bad\n"})
    assert code == 1
    assert lines[-1] == {"error": "'record_agent.py' exited with exit status: 2: bad"}


LIBRARY_PROFILE = """name = "Ada"
backend = "cli"
command = "record_agent.py"
capability = "external"
[library]
schema_version = 1
profile_id = "prof.ada-01"
revision = 1
group_id = "engineering"
work_mode = "interactive"
"""


def test_a_profile_changed_while_the_agent_runs_fails_the_turn_and_discards_the_reply(tmp):
    profile = os.path.join(tmp, "ada.toml")
    with open(profile, "w") as f:
        f.write(LIBRARY_PROFILE)
    code, lines, runs, err = harness("turn", "--prompt", "hi", "--prompt", "again", "--", "--profile", profile,
                                     tmp=tmp, env={"FAKE_EDIT": profile})
    assert code == 1
    changed = {"error": "Profile source changed during execution; stop and restart after review"}
    # The first turn's program ran and answered; its reply is not given. The second turn stops
    # at the check before anything starts.
    assert [line for line in lines if "stage" not in line] == [changed, changed]
    assert len(runs) == 1
    assert runs[0]["stdin"].endswith("\n\nRespond to:\nhi")
    assert "hello" not in json.dumps(lines)


def test_the_exec_agent_resumes_its_thread_and_reports_its_activity(tmp):
    photo = os.path.join(tmp, "shot.png")
    code, lines, runs, err = harness("turn", "--prompt", "first", "--prompt", "second", "--photo", photo, "--",
                                     "--workdir", tmp, tmp=tmp)
    assert code == 0, err
    assert runs[0]["argv"][-3:] == ["--image", photo, "-"]
    assert "resume" not in runs[0]["argv"]
    assert runs[0]["stdin"] == "first"
    assert runs[1]["argv"][-5:] == ["resume", "th-1", "--image", photo, "-"]
    stages = [line.get("stage") for line in lines if "stage" in line]
    assert stages[:2] == ["starting", "provider-started"]
    assert stages[2:] == ["connected", "working", "tool", "writing", "usage", "finishing"] + \
        ["starting", "provider-started", "connected", "working", "tool", "writing", "usage", "finishing"]
    assert {"stage": "tool", "message": "Using tool: browser_open"} in lines
    assert [line for line in lines if "reply" in line] == [{"reply": "done", "usage": None}] * 2


def test_another_thread_is_refused_and_the_kept_one_stays(tmp):
    # The fake answers every turn on the thread it is told; two harness runs cannot share a thread,
    # so one run's second turn is made to come back on another one.
    script = os.path.join(tmp, "codex")
    with open(script, "w") as f:
        f.write(open(os.path.join(AGENTS, "codex")).read().replace(
            'os.environ.get("FAKE_THREAD", "th-1")',
            '"th-1" if not os.path.exists(os.environ["FAKE_LOG"] + ".seen") and open(os.environ["FAKE_LOG"] + ".seen", "w") else "th-2"'))
    os.chmod(script, 0o755)
    code, lines, runs, err = harness("turn", "--prompt", "one", "--prompt", "two", "--prompt", "three", "--",
                                     "--workdir", tmp, tmp=tmp, env={"PATH": tmp + ":" + os.environ["PATH"]})
    assert code == 1
    replies = [line for line in lines if "reply" in line or "error" in line]
    assert replies[0] == {"reply": "done", "usage": None}
    assert replies[1] == {"error": "Codex resumed a different session than requested"}
    # The third turn still resumes the thread kept from the first.
    assert runs[2]["argv"][-3:] == ["resume", "th-1", "-"]
