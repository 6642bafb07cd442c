"""The agent backend's start behind the launch gate, through the test-only agent harness (which
admits the launch), and the shipped client's refusals in front of it."""

import json
import os
import shutil
import subprocess
import tempfile

import pytest

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
SOURCE = os.environ.get("QM_SOURCE_DIR", ".")
HARNESS = os.path.join(BUILD, "support", "agent_harness")
CLIENT = os.path.join(BUILD, "client")
PROFILES = os.path.join(SOURCE, "tests", "fixtures", "client_profiles")

BROWSER_REFUSAL = ("Visible browser control is available in manually launched chat agents, not unattended "
                   "Office or drafting roles.")
SCREENSHOT_REFUSAL = "Desktop screenshots are currently available on Windows only."
GATE_NATIVE = ("Mac agents use native file and desktop tools. Provider shells, external MCP and browser "
               "automation adapters are unavailable; review this agent's access on this Mac.")
GATE_NOT_YET = "Local agent launch is not available on this Mac yet."
CLAUDE_TAIL = ["-p", "--tools", "", "--strict-mcp-config", "--mcp-config", '{"mcpServers":{}}',
               "--setting-sources", "", "--settings", '{"disableAllHooks":true}', "--permission-mode",
               "dontAsk", "--output-format", "text", "--input-format", "text", "--no-session-persistence",
               "--no-chrome", "--disable-slash-commands", "--disallowedTools", "mcp__*"]


@pytest.fixture
def tmp():
    """A private temporary folder that the harness takes as the system's temporary folder."""
    path = tempfile.mkdtemp(prefix="qm-backend-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def harness(*args, tmp, env=None, timeout=30):
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "TMPDIR": tmp}
    full.update(env or {})
    done = subprocess.run([HARNESS, *args], capture_output=True, env=full, timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def start(*options, tmp, plan=(), env=None):
    code, out, err = harness("start", *plan, "--", *options, tmp=tmp, env=env)
    return code, json.loads(out), err


def profile(tmp, name, text):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def runs(tmp):
    base = os.path.join(tmp, "quillmarsh-role-runs")
    return sorted(os.listdir(base)) if os.path.isdir(base) else []


BROWSER_PROFILE = 'backend = "codex"\nworkdir = "/tmp"\n[permissions]\nvisible_browser = true\n'


def test_exec_agent_starts_in_its_own_run_folder_which_goes_with_it(tmp):
    code, line, err = start("--workdir", "/tmp", "--model", "gpt-5", tmp=tmp)
    assert code == 0, err
    assert (line["kind"], line["program"], line["guarded"], line["hosts"]) == ("codex", "codex", False, [])
    workdir = line["workdir"]
    base = os.path.join(tmp, "quillmarsh-role-runs")
    assert os.path.dirname(workdir) == base
    assert os.path.basename(workdir).startswith("draft-")
    assert line["args"][:5] == ["exec", "--json", "--cd", workdir, "--skip-git-repo-check"]
    assert "model=\"gpt-5\"" in line["args"]
    assert line["args"][-2:] == ["-c", "mcp_servers={}"]
    # The configured working folder is not where the agent runs; the empty run folder is gone.
    assert runs(tmp) == []
    assert oct(os.stat(base).st_mode & 0o777) == "0o700"


def test_hosts_start_in_order_and_a_refusal_drops_them_and_the_folder(tmp):
    code, line, err = start("--profile", profile(tmp, "browser.toml", BROWSER_PROFILE), tmp=tmp)
    assert code == 0, err
    assert line["hosts"] == ["quillmarsh_browser"]
    plugins = BROWSER_PROFILE + 'plugins = [{ plugin = "com.example.weather" }]\n'
    code, line, err = start("--profile", profile(tmp, "plugins.toml", plugins), tmp=tmp)
    assert code == 0, err
    assert line["hosts"] == ["quillmarsh_browser", "quillmarsh_plugins"]
    servers = [a for a in line["args"] if a.startswith("mcp_servers={")][0]
    assert servers.index('"quillmarsh_browser"=') < servers.index('"quillmarsh_plugins"=')

    both = BROWSER_PROFILE + "desktop_screenshot = true\n"
    code, report, err = start("--profile", profile(tmp, "both.toml", both), tmp=tmp)
    assert code == 1
    assert report == {"error": SCREENSHOT_REFUSAL, "workdir_left": False, "started": 1, "listening": []}
    # Held before the last host, the start is dropped with two hosts running.
    plan = ("--hold-before", "quillmarsh_plugins", "3000", "--deadline", "500")
    code, report, err = start("--profile", profile(tmp, "plugins.toml", plugins), tmp=tmp, plan=plan)
    assert report == {"error": "start deadline passed", "workdir_left": False, "started": 1, "listening": []}
    assert runs(tmp) == []


def test_a_start_dropped_at_its_deadline_mid_host_leaves_nothing(tmp):
    plan = ("--hold-before", "quillmarsh_desktop", "3000", "--deadline", "500")
    code, report, err = start("--profile", profile(tmp, "browser.toml", BROWSER_PROFILE), tmp=tmp, plan=plan)
    assert code == 1
    assert report == {"error": "start deadline passed", "workdir_left": False, "started": 1, "listening": []}
    assert runs(tmp) == []
    # Held without a deadline the same start completes, so the browser host was running when the
    # deadline dropped it.
    code, line, err = start("--profile", profile(tmp, "browser.toml", BROWSER_PROFILE), tmp=tmp,
                            plan=("--hold-before", "quillmarsh_desktop", "200"))
    assert code == 0 and line["hosts"] == ["quillmarsh_browser"]


def test_unattended_runs_are_guarded_and_refused_the_visible_browser(tmp):
    code, line, err = start("--workdir", "/tmp", tmp=tmp, plan=("--unattended",))
    assert code == 0 and line["guarded"] is True
    code, report, err = start("--profile", profile(tmp, "browser.toml", BROWSER_PROFILE), tmp=tmp,
                              plan=("--unattended",))
    assert report == {"error": BROWSER_REFUSAL, "workdir_left": False, "started": 0, "listening": []}


def test_a_line_break_in_the_run_folder_is_refused_and_leaves_nothing(tmp):
    odd = os.path.join(tmp, "line\nbreak")
    os.mkdir(odd, 0o700)
    code, report, err = start("--workdir", "/tmp", tmp=tmp, env={"TMPDIR": odd})
    assert code == 1
    assert report == {"error": "Codex command configuration cannot contain literal newlines",
                      "workdir_left": False, "started": 0, "listening": []}
    assert os.listdir(os.path.join(odd, "quillmarsh-role-runs")) == []


def test_a_run_folder_base_open_to_others_is_refused(tmp):
    base = os.path.join(tmp, "quillmarsh-role-runs")
    os.mkdir(base)
    os.chmod(base, 0o777)
    code, report, err = start("--workdir", "/tmp", tmp=tmp)
    assert code == 1
    assert report["error"] == "Private directory ownership or permissions are unsafe."
    assert os.listdir(base) == []


def test_command_line_agent_keeps_its_templates_and_a_team_endpoint(tmp):
    code, line, err = start("--backend", "cli", "--command", "mycli", "--capability", "external",
                            "--arg", "--ask={prompt}", "--arg", "{name}", tmp=tmp)
    assert code == 0, err
    assert (line["kind"], line["program"], line["args"]) == ("cli", "mycli", ["--ask={prompt}", "{name}"])
    assert os.path.dirname(line["workdir"]) == os.path.join(tmp, "quillmarsh-role-runs")
    code, line, err = start("--backend", "cli", "--command", "/opt/claude", "--model", "sonnet", tmp=tmp)
    assert line["args"] == ["--model", "sonnet"]


def test_first_claude_turn_without_grants_ends_with_the_fixed_tail(tmp):
    code, out, err = harness("command", "--prompt", "hello", "--", "--backend", "cli", "--command", "claude",
                             tmp=tmp)
    assert code == 0, err
    line = json.loads(out)
    assert line == {"program": "claude", "args": CLAUDE_TAIL}


def test_a_prompt_in_the_arguments_is_one_argument_whatever_it_holds(tmp):
    prompt = 'say "hi" \\ then\nstop {name}'
    options = ["--backend", "cli", "--command", "mycli", "--capability", "external", "--name", "Ada",
               "--persona", 'Quote "me"\\', "--arg", "{prompt}", "--arg", "-v"]
    code, out, err = harness("command", "--prompt", prompt, "--", *options, tmp=tmp)
    assert code == 0, err
    args = json.loads(out)["args"]
    code, instructions, err = harness("instructions", "--", *options, tmp=tmp)
    assert instructions.endswith("\n")
    expected = instructions[:-1] + "\n\nRespond to:\n" + prompt.replace("{name}", "Ada")
    assert args == [expected, "-v"]


def test_exec_agent_first_turn_reads_the_prompt_from_standard_input(tmp):
    code, out, err = harness("command", "--prompt", "x", "--team", "127.0.0.1:9", "tools-1", "--",
                             "--workdir", "/tmp", tmp=tmp)
    line = json.loads(out)
    assert line["program"] == "codex" and line["args"][-1] == "-" and "resume" not in line["args"]
    team = [a for a in line["args"] if a.startswith('mcp_servers={"quillmarsh_team"=')]
    assert len(team) == 1 and "tool_timeout_sec=420" in team[0]


def test_qualification_and_the_shipped_gate(tmp):
    assert harness("qualify", "--shipped-gate", "--", "--workdir", "/tmp", tmp=tmp)[:2] == (1, GATE_NOT_YET + "\n")
    code, out, err = harness("qualify", "--", "--workdir", "/tmp", tmp=tmp, env={"PATH": tmp})
    assert (code, out) == (1, "'codex' was not found in the documented provider locations. Choose its executable "
                              "explicitly; no provider was installed.\n")
    code, out, err = harness("qualify", "--", "--workdir", "/tmp", tmp=tmp, env={"OPENAI_ORG_ID": "org"})
    assert out == "OPENAI_ORG_ID changes the provider route; this drafting adapter has not been validated for it\n"


def test_backend_start_checks_authority_before_the_draft_and_the_gate(tmp):
    draft = profile(tmp, "draft.toml", open(os.path.join(PROFILES, "library.toml")).read())
    code, report, err = start("--profile", draft, tmp=tmp, plan=("--shipped-gate",))
    assert report["error"] == GATE_NOT_YET
    code, report, err = start("--profile", draft, tmp=tmp, plan=("--shipped-gate", "--append", draft, "\n# edited\n"))
    assert report["error"] == "Profile source changed during execution; stop and restart after review"
    # Past an admitting gate the draft's qualification finds no claude in this home.
    code, report, err = start("--profile", profile(tmp, "draft2.toml", open(draft).read()), tmp=tmp,
                              env={"PATH": tmp})
    assert report["error"].startswith("'claude' was not found in the documented provider locations.")
    assert runs(tmp) == []


@pytest.mark.parametrize("name,value,names,expected", [
    ("QM_T_TOKEN", "s3cr3t", [], "a [redacted] b"),
    ("db_password", "s3cr3t", [], "a [redacted] b"),
    ("APIKEY", "s3cr3t", [], "a s3cr3t b"),
    ("QM_PLAIN", "s3cr3t", ["QM_PLAIN"], "a [redacted] b"),
    ("QM_PLAIN", "s3cr3t", ["qm_plain"], "a s3cr3t b"),
])
def test_redact(tmp, name, value, names, expected):
    code, out, err = harness("redact", "a s3cr3t b", *names, tmp=tmp, env={name: value})
    assert (code, out) == (0, expected + "\n")


def test_shipped_client_refuses_every_agent_start_with_the_gate_sentence(tmp):
    from test_client_session import FakeServer, welcome_and_join

    async def handler(server, ws):
        await welcome_and_join(server, ws)
        await ws.send(json.dumps({"type": "ChannelJoined", "channel_id": "general", "user_id": "u1"}))
        try:
            while True:
                await server.recv(ws)
        except Exception:
            pass

    cases = [
        (["--workdir", "/tmp"], GATE_NOT_YET),
        (["--backend", "cli", "--command", "claude"], GATE_NOT_YET),
        (["--backend", "cli", "--command", "mycli", "--capability", "external"], GATE_NATIVE),
        (["--profile", profile(tmp, "browser.toml", BROWSER_PROFILE)], GATE_NATIVE),
        (["--profile", os.path.join(PROFILES, "library.toml")], GATE_NOT_YET),
    ]
    for options, sentence in cases:
        server = FakeServer(handler)
        try:
            done = subprocess.run([CLIENT, "--url", server.url, *options], capture_output=True, timeout=30,
                                  env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "TMPDIR": tmp})
        finally:
            server.close()
        assert done.returncode == 1, options
        assert done.stderr.decode().splitlines()[-1] == "Error: " + sentence, options
        assert runs(tmp) == [], options
