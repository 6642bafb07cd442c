"""The client program's modes, help and refused configurations, seen from outside."""

import json
import os
import subprocess
import unicodedata

import pytest

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
CLIENT = os.path.join(BUILD, "client")

USAGE_LINES_AFTER_FIRST = 48


def run(args, env=None, stdin=b""):
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
    full_env.update(env or {})
    done = subprocess.run([CLIENT, *args], input=stdin, capture_output=True, env=full_env, timeout=30)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def usage():
    code, out, err = run(["--help"])
    assert code == 0 and err == ""
    return out[:-1]


def quoted(text):
    """The quoted debugging form of an error sentence."""
    out = ['"']
    for ch in text:
        escapes = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
        if ch in escapes:
            out.append(escapes[ch])
        elif unicodedata.category(ch) == "Cc":
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def with_usage(sentence):
    return sentence + "\n\n" + usage()


def test_usage_text_shape():
    text = usage()
    data = text.encode()
    assert len(data) == 3020
    lines = text.split("\n")
    assert lines[-1] == ""  # the text ends with a line feed
    assert lines[0].startswith("Usage: ")
    assert len(lines) - 2 == USAGE_LINES_AFTER_FIRST
    assert "  --max-turns NUMBER    Automatic chat reply budget, 1\u20131000 (default: 3)" in lines
    assert "                        10\u20133600 (default: 300). Interactive Codex turns run" in lines
    assert lines[-2] == "Backend errors pause automatic work; review the error, then Resume."


@pytest.mark.parametrize(
    "args",
    [["-h"], ["--help"], ["--name", "x", "--help"], ["--max-turns", "nope", "-h"], ["-h", "--runtime-info"],
     ["--bogus", "--help"]],
)
def test_help_anywhere_prints_usage_without_validating(args):
    code, out, err = run(args)
    assert (code, err) == (0, "")
    assert out == usage() + "\n"
    assert out.endswith("\n\n")


def test_runtime_info_with_other_arguments_is_an_unknown_option():
    code, out, err = run(["--runtime-info", "--name", "x"])
    assert (code, out) == (1, "")
    assert err == "Error: " + quoted(with_usage("Unknown option: --runtime-info")) + "\n"
    assert "\n" not in err[:-1]  # one long line


@pytest.mark.parametrize("flag", ["--browser-tools", "--desktop-app-tools", "--screenshot-tools",
                                  "--plugin-tools", "--team-tools"])
def test_relay_flags_count_only_as_the_sole_argument(flag):
    code, out, err = run([flag, "--human"])
    assert (code, out) == (1, "")
    assert err == "Error: " + quoted(with_usage("Unknown option: " + flag)) + "\n"


@pytest.mark.parametrize("flag", ["--team-tools", "--browser-tools"])
def test_relay_alone_fails_before_writing_anything(flag):
    code, out, err = run([flag])
    assert (code, out) == (1, "")
    assert err.startswith("Error: ")


REFUSED = [
    (["--max-turns", "x"], "--max-turns must be a positive integer"),
    (["--max-turns", "-1"], "--max-turns must be a positive integer"),
    (["--max-turns", ""], "--max-turns must be a positive integer"),
    (["--max-turns", "+"], "--max-turns must be a positive integer"),
    (["--max-turns", "18446744073709551616"], "--max-turns must be a positive integer"),
    (["--max-turns", "0"], "max_turns must be greater than zero"),
    (["--timeout-seconds", "1.5"], "Invalid timeout"),
    (["--capability", "Discuss"], "Unknown capability mode"),
    (["--backend", "gpt"], None),  # with usage, below
    (["--name"], None),
    (["stray"], None),
    (["--name", " \t "], "Agent name cannot be empty"),
    (["--name", "\u00e9" * 65], "Agent name cannot exceed 64 characters"),
    (["--initial-conversation", ""], "--initial-conversation must name a conversation"),
    (["--initial-conversation", "a\u0085b"], "--initial-conversation must name a conversation"),
    (["--human", "--initial", "hi"],
     "--initial requires an LLM backend to generate an opening message; omit --human, or drop --initial "
     "and just type your message directly."),
    (["--backend", "cli"], "--command (or a profile 'command' value) is required when backend is \"cli\""),
    (["--workdir", "/nonexistent/place"], "Working directory '/nonexistent/place' does not exist."),
    (["--human", "--url", "ws://user:secret@host/ws"],
     "Use a ws:// or wss:// server URL without a username, password, or fragment."),
    (["--human", "--url", "not a url"], "Server URL must be a valid ws:// or wss:// address."),
]

WITH_USAGE = {
    ("--backend", "gpt"): "Unknown backend 'gpt' (expected \"codex\" or \"cli\")",
    ("--name",): "Missing value for --name",
    ("stray",): "Unknown option: stray",
}


def refusal_of(args, sentence):
    return sentence if sentence is not None else with_usage(WITH_USAGE[tuple(args)])


@pytest.mark.parametrize("args,sentence", REFUSED)
def test_refused_configuration_without_events(args, sentence):
    code, out, err = run(args)
    assert (code, out) == (1, "")
    assert err == "Error: " + quoted(refusal_of(args, sentence)) + "\n"


@pytest.mark.parametrize("args,sentence", REFUSED)
def test_refused_configuration_with_events_writes_one_error_line(args, sentence):
    expected = refusal_of(args, sentence)
    code, out, err = run(["--events", *args])
    assert code == 1
    assert err == "Error: " + quoted(expected) + "\n"
    lines = out.split("\n")
    assert lines[1:] == [""]
    assert json.loads(lines[0]) == {"type": "Error", "message": expected}
    assert lines[0] == json.dumps({"type": "Error", "message": expected}, ensure_ascii=False, separators=(",", ":"))


def test_events_as_the_value_of_another_option_still_asks_for_the_error_line():
    code, out, err = run(["--persona", "--events", "--max-turns", "x"])
    assert code == 1
    assert json.loads(out) == {"type": "Error", "message": "--max-turns must be a positive integer"}


def test_value_that_looks_like_an_option_is_taken_as_the_value():
    # "--human" is the name here, so the human-only rule about --initial does not apply.
    code, out, err = run(["--name", "--human", "--initial", "hi", "--max-turns", "0"])
    assert err == "Error: " + quoted("max_turns must be greater than zero") + "\n"


COMPANION = [
    (["--team-role", "writer"], "--companion-team must name the team's channel."),
    (["--companion-team", "   "], "--companion-team must name the team's channel."),
    (["--companion-team", "x" * 129], "--companion-team must name the team's channel."),
    (["--companion-team", " general "], "The companion's own channel must differ from the team's channel."),
    (["--companion-team", "team", "--human"],
     "The companion is its own agent: it cannot be a human, hold a team role or run from a library profile."),
    (["--companion-team", "team", "--role", "lead"],
     "The companion is its own agent: it cannot be a human, hold a team role or run from a library profile."),
    (["--companion-team", "team", "--team-role", "a.b"], "--team-role must be a role handle (at most 64 roles)."),
    (["--companion-team", "team", "--team-role", "a" * 65], "--team-role must be a role handle (at most 64 roles)."),
    (["--companion-team", "team"] + ["--team-role", "r"] * 65, "--team-role must be a role handle (at most 64 roles)."),
    (["--profile", os.path.join(os.environ.get("QM_SOURCE_DIR", "."), "tests", "fixtures", "client_profiles",
                                "ollama.toml"), "--companion-team", "team"],
     "The companion needs Claude or Codex, which can call the team tools."),
    (["--companion-team", "team", "--backend", "cli", "--command", "/usr/bin/gemini"],
     "The companion needs Claude or Codex, which can call the team tools."),
    (["--companion-team", "team", "--backend", "cli", "--command", "claude-wrapper"],
     "The companion needs Claude or Codex, which can call the team tools."),
]


CLAUDE = ["--backend", "cli", "--command", "claude"]


@pytest.mark.parametrize("args,sentence", COMPANION)
def test_companion_rules(args, sentence):
    # A Claude agent, so that the companion rules are what refuses (a default Codex agent first
    # needs a working folder).
    code, out, err = run((CLAUDE if "--backend" not in args and "--profile" not in args else []) + args)
    assert (code, out) == (1, "")
    assert err == "Error: " + quoted(sentence) + "\n"


@pytest.mark.parametrize("extra", [
    CLAUDE + ["--team-role", "a" * 64] * 64,
    ["--workdir", "/tmp", "--team-role", "x"],  # Codex
    ["--backend", "cli", "--command", "/opt/tools/Claude.EXE"],
    ["--backend", "cli", "--command", "C:\\bin\\claude.cmd"],
])
def test_companion_at_the_limits_is_accepted(extra):
    code, out, err = run(["--companion-team", "team", *extra])
    # The configuration passed; what follows is the session.
    assert "role handle" not in err and "companion" not in err.lower()


def test_failing_session_reports_error_and_failed_state():
    # A configuration that passes; the session then fails (it cannot start or connect here).
    args = ["--human", "--url", "ws://127.0.0.1:9/ws"]
    code, out, err = run(args)
    assert code == 1
    err_lines = err.split("\n")
    assert err_lines[-1] == "" and len(err_lines) == 3
    text = err_lines[0][len("Error: "):]
    assert err_lines[0].startswith("Error: ") and err_lines[1] == err_lines[0]
    assert text == "Connection refused"
    assert out == "Connecting\nFailed: " + text + "\n"

    code, out, err = run(["--events", *args])
    assert code == 1
    assert err == "Error: " + text + "\n"
    events = [json.loads(line) for line in out.splitlines()]
    assert events == [{"type": "State", "state": "Connecting", "detail": None},
                      {"type": "Error", "message": text},
                      {"type": "State", "state": "Failed", "detail": text}]


def test_argument_that_is_not_utf8_is_fatal():
    done = subprocess.run([CLIENT, "--name", b"\xff\xfe"], capture_output=True, timeout=30)
    assert done.returncode == 1
    assert done.stdout == b""
    assert done.stderr.startswith(b"Error: ")


def test_control_characters_in_a_refused_argument_are_escaped():
    code, out, err = run(["stray\x01\x1b"])
    assert code == 1
    assert err.startswith('Error: "Unknown option: stray\\u{1}\\u{1b}\\n\\nUsage: ')


SOURCE = os.environ.get("QM_SOURCE_DIR", ".")
PROFILES = os.path.join(SOURCE, "tests", "fixtures", "client_profiles")


def profile(name):
    return os.path.join(PROFILES, name)


def invalid(path, sentence):
    return "Invalid profile '" + path + "': " + sentence


def profile_cases():
    bad = os.path.join(SOURCE, "tests", "fixtures", "profiles", "bad", "duplicate_key")
    with open(bad + ".error", encoding="utf-8") as f:
        reader_error = f.read().rstrip("\n")
    return [
        (["--profile", profile("unconfigured.toml")],
         invalid(profile("unconfigured.toml"), "Profile saved unconfigured. Choose a provider before running.")),
        # A drafting profile meets the run rules first, with their own sentence.
        (["--profile", profile("archived.toml")],
         invalid(profile("archived.toml"), "This profile is archived or retired; its execution authority is revoked.")),
        (["--profile", profile("deleted.toml")],
         invalid(profile("deleted.toml"), "Profile is archived or retired; new execution is blocked.")),
        (["--profile", profile("bad_backend.toml")],
         invalid(profile("bad_backend.toml"), "Unknown backend 'gpt' (expected \"codex\" or \"cli\")")),
        (["--profile", bad + ".toml"], invalid(bad + ".toml", reader_error)),
        (["--profile", profile("missing.toml")],
         "Could not read profile '" + profile("missing.toml") + "': No such file or directory"),
        (["--profile", PROFILES], "Could not read profile '" + PROFILES + "': Is a directory"),
        # The profile is applied before the option that comes first fails.
        (["--max-turns", "x", "--profile", profile("unconfigured.toml")],
         invalid(profile("unconfigured.toml"), "Profile saved unconfigured. Choose a provider before running.")),
    ]


@pytest.mark.parametrize("events", [False, True])
def test_profile_refusals(events):
    for args, sentence in profile_cases():
        code, out, err = run((["--events"] if events else []) + args)
        assert code == 1, args
        assert err == "Error: " + quoted(sentence) + "\n", args
        if events:
            assert [json.loads(line) for line in out.splitlines()] == [{"type": "Error", "message": sentence}]
        else:
            assert out == ""


def test_profile_without_a_value():
    code, out, err = run(["--name", "x", "--profile"])
    assert code == 1
    assert err == "Error: " + quoted(with_usage("Missing value for --profile")) + "\n"


LOCKED = ["--arg", "--model", "--human", "--persona", "--backend", "--command", "--workdir", "--team-role",
          "--capability", "--companion-team"]


@pytest.mark.parametrize("option", LOCKED)
def test_library_draft_locks_its_options(option):
    sentence = option + " cannot override a saved supervised profile. Edit and save a new profile revision first."
    for tail in ([option, "value"], [option]):
        code, out, err = run(["--events", "--profile", profile("library.toml"), *tail])
        assert code == 1
        assert err == "Error: " + quoted(sentence) + "\n"
        assert json.loads(out) == {"type": "Error", "message": sentence}


def test_library_draft_still_takes_name_and_channel():
    code, out, err = run(["--profile", profile("library.toml"), "--name", "Renamed", "--channel", "drafts"])
    assert "cannot override" not in err and "Invalid profile" not in err


def test_no_arguments_describe_a_codex_agent_without_a_working_folder():
    # The defaults are a Codex agent, which inspects by default and so needs --workdir.
    code, out, err = run([])
    assert (code, out) == (1, "")
    assert err == "Error: " + quoted("Inspect and Implement require an explicit working directory.") + "\n"


def test_profile_that_is_not_utf8_is_refused(tmp_path):
    path = tmp_path / "latin1.toml"
    path.write_bytes(b'name = "Caf\xe9"\n')
    code, out, err = run(["--profile", str(path)])
    assert code == 1
    assert err == "Error: " + quoted("Could not read profile '" + str(path) + "': stream did not contain valid UTF-8") + "\n"


def test_missing_connection_credentials_are_listed_one_a_line():
    missing = "Connection credential environment variable '{}' is missing. Set it before starting Quillmarsh."
    args = ["--profile", profile("connections.toml")]
    code, out, err = run(args)
    assert code == 1
    expected = missing.format("QM_TEST_TICKETS_TOKEN") + "\n" + missing.format("QM_TEST_FILES_KEY")
    assert err == "Error: " + quoted(expected) + "\n"
    # Only what is still missing; a human session does not need them.
    code, out, err = run(args, env={"QM_TEST_FILES_KEY": "k", "QM_TEST_TICKETS_TOKEN": " "})
    assert err == "Error: " + quoted(missing.format("QM_TEST_TICKETS_TOKEN")) + "\n"
    code, out, err = run(args + ["--human"])
    assert "credential" not in err


def test_default_agent_with_a_working_folder_ends_at_the_launch_gate():
    # No arguments are refused by the profile rules (above); the same defaults with a working
    # folder pass the configuration, connect and join as a Codex agent, and the agent's start is
    # then refused by the launch gate of this build.
    from test_client_session import FakeServer, welcome_and_join

    async def handler(server, ws):
        await welcome_and_join(server, ws)
        await ws.send(json.dumps({"type": "ChannelJoined", "channel_id": "general", "user_id": "u1"}))
        try:
            while True:
                await server.recv(ws)
        except Exception:
            pass

    server = FakeServer(handler)
    try:
        code, out, err = run(["--url", server.url, "--workdir", "/tmp"])
    finally:
        server.close()
    gate = "Local agent launch is not available on this Mac yet."
    assert code == 1
    assert out.splitlines()[-1] == "Failed: " + gate
    assert err.splitlines()[-1] == "Error: " + gate
    register = server.received[0]
    assert register["type"] == "RegisterAgent"
    assert (register["name"], register["is_human"], register["capability"]) == ("Agent", False, "inspect")
