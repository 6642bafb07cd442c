"""The server program's options, modes, banner and HTTP routes, driven with curl."""

import json
import os
import re
import socket
import subprocess

import pytest

from hub_support import Participant, run
from server_harness import BUILD_DIR, SERVER, Server, curl, free_port, run_server

CLIENT = BUILD_DIR / "client"

USAGE = "Usage: server [--bind ADDR:PORT] [--token SECRET] [--data-dir PATH] [--office-restore BACKUP-DIR]"

LOOPBACK_DESCRIPTION = (
    b'{"capabilities":["message-timestamps","image-attachments","file-attachments",'
    b'"persistent-office-v1","persistent-office-v2","office-event-cursor","office-mutual-identity"],'
    b'"protocol":2,"service":"quillmarsh","version":"0.1.0"}'
)
NETWORK_DESCRIPTION = (
    b'{"capabilities":["message-timestamps","image-attachments","file-attachments"],'
    b'"protocol":2,"service":"quillmarsh","version":"0.1.0"}'
)


@pytest.mark.parametrize("args, message", [
    (["--bind"], "--bind requires a value"),
    (["--verbose"], "--verbose requires a value"),
    (["--verbose", "1"], "Unknown option: --verbose"),
    (["--runtime-info", "--bind", "127.0.0.1:1"], "Unknown option: --runtime-info"),
    (["--bind", "localhost:3000"], "'localhost:3000' is not a valid address:port"),
    (["--bind", "127.0.0.1"], "'127.0.0.1' is not a valid address:port"),
    (["--bind", "::1:80"], "'::1:80' is not a valid address:port"),
    (["--bind", "127.0.0.1:65536"], "'127.0.0.1:65536' is not a valid address:port"),
    (["--token", ""], "Token cannot be empty"),
    (["--Token", "x"], "Unknown option: --Token"),
    (["--bind=127.0.0.1:1"], "--bind=127.0.0.1:1 requires a value"),
])
def test_option_errors_print_the_error_and_the_usage_line(args, message):
    out = run_server(args)
    assert out.returncode == 1
    assert out.stderr == f"{message}\n{USAGE}\n"
    assert out.stdout == ""


@pytest.mark.parametrize("argument", [
    b"\xff",              # no UTF-8 byte at all
    b"\xc0\xaf",          # an overlong "/"
    b"\xe0\x80\xaf",      # an overlong "/" in three bytes
    b"\xed\xa0\x80",      # a surrogate
    b"\xf4\x90\x80\x80",  # above U+10FFFF
    b"\xe2\x82",          # cut short
])
def test_argument_that_is_not_strict_utf8_is_refused_before_anything_else(argument):
    out = subprocess.run([str(SERVER), "--token", argument], capture_output=True, timeout=10)
    assert out.returncode == 101
    assert out.stderr == b"Failed reading the command line: an argument is not valid UTF-8\n"
    assert out.stdout == b""


def test_restore_needs_a_data_dir_and_reports_the_missing_office(tmp_path):
    out = run_server(["--office-restore", str(tmp_path)])
    assert (out.returncode, out.stderr) == (1, "Offline restore requires an explicit fresh --data-dir target\n")
    target = tmp_path / "fresh"
    out = run_server(["--office-restore", str(tmp_path), "--data-dir", str(target)])
    assert out.returncode == 1
    # A folder without a manifest is no backup: the reading error is the refusal.
    assert out.stderr == f"Office restore refused: {tmp_path}/manifest.json: No such file or directory\n"
    assert out.stdout == ""
    # Restore mode never touches the workspace.
    assert not (target / "workspace.json").exists()


def test_test_fixtures_are_loopback_only_and_need_the_office(tmp_path):
    port = free_port()
    out = run_server(["--bind", f"0.0.0.0:{port}", "--token", "t", "--data-dir", str(tmp_path),
                      "--office-test-fixtures"])
    assert out.returncode == 1
    assert out.stderr.endswith("Synthetic fixtures are loopback-only\n")
    out = run_server(["--office-test-fixtures", "--bind", f"127.0.0.1:{port}", "--data-dir", str(tmp_path)])
    assert out.returncode == 1
    assert out.stderr == ("Test providers require an isolated data directory marked OFFICE-TEST-FIXTURE; "
                          "production Office never enables generic CLIs\n")


def test_banner_and_fresh_workspace(tmp_path):
    with Server(tmp_path) as server:
        assert server.banner == [f"Quillmarsh server: ws://127.0.0.1:{server.port}/ws\n", f"Data: {tmp_path}\n"]
        assert (tmp_path / "workspace.json").read_text() == '{"tasks":{},"history":{}}'
        assert not (tmp_path / "workspace.json.bak").exists()
        assert oct(os.stat(tmp_path / "workspace.json").st_mode & 0o777) == "0o600"


@pytest.mark.parametrize("host, shown", [("127.0.0.1", "127.0.0.1"), ("::1", "[::1]")])
def test_port_zero_banner_names_the_bound_port_and_a_client_joins_there(tmp_path, host, shown):
    if host == "::1":
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            pytest.skip("no IPv6 loopback here")
    data = tmp_path / "data"
    proc = subprocess.Popen([str(SERVER), "--bind", f"{shown}:0", "--data-dir", str(data)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    client = None
    try:
        banner = proc.stdout.readline()
        match = re.fullmatch(rf"Quillmarsh server: (ws://{re.escape(shown)}:(\d+)/ws)\n", banner)
        assert match, banner
        url, port = match[1], int(match[2])
        assert port != 0
        assert proc.stdout.readline() == f"Data: {data}\n"
        # The built client joins through the address the banner printed, and its line is recorded.
        client = subprocess.Popen([str(CLIENT), "--human", "--name", "Ada", "--url", url],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        seen = read_until(client.stdout, "Ready\n")
        assert seen[-1] == "Ready\n", seen
        client.stdin.write("hello over the chosen port\n")
        client.stdin.flush()
        seen = read_until(client.stdout, "Ada: hello over the chosen port\n")
        assert seen[-1] == "Ada: hello over the chosen port\n", seen
        client.stdin.write("/quit\n")
        client.stdin.close()
        assert client.wait(timeout=30) == 0
        history = json.loads((data / "workspace.json").read_text())["history"]["general"]
        assert [m["content"] for m in history if m["type"] == "Message"] == ["hello over the chosen port"]
    finally:
        for p in (client, proc):
            if p is not None:
                p.kill()
                p.wait()
                for stream in (p.stdin, p.stdout, p.stderr):
                    if stream:
                        stream.close()


def read_until(stream, wanted, limit=50):
    """Lines of `stream` up to and including `wanted` (or its end, or `limit` lines)."""
    lines = []
    while len(lines) < limit:
        line = stream.readline()
        if not line:
            break
        lines.append(line)
        if line == wanted:
            break
    return lines


@pytest.mark.parametrize("args, message", [
    (["--data-dir", ""], "Data directory cannot be an empty path"),
    (["--data-dir", "", "--data-dir", "elsewhere"], "Data directory cannot be an empty path"),
    (["--office-restore", "", "--data-dir", "fresh"], "Backup folder cannot be an empty path"),
    (["--office-restore", "backup", "--data-dir", ""], "Data directory cannot be an empty path"),
])
def test_empty_paths_are_refused_and_nothing_is_written(tmp_path, args, message):
    # An empty path would make the current directory the data directory (or the backup): the
    # server runs in an empty folder, with an empty home, and both must stay empty.
    here = tmp_path / "here"
    home = tmp_path / "home"
    here.mkdir()
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("TARNWELL_DATA_DIR", "XDG_DATA_HOME", "LOCALAPPDATA")}
    env["HOME"] = str(home)
    out = subprocess.run([str(SERVER), "--bind", f"127.0.0.1:{free_port()}", *args], cwd=here, env=env,
                         capture_output=True, text=True, timeout=10)
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == f"{message}\n{USAGE}\n"
    assert list(here.iterdir()) == []
    assert list(home.iterdir()) == []


def test_bind_failure_names_the_address(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        out = run_server(["--bind", f"127.0.0.1:{port}", "--data-dir", str(tmp_path)])
    assert out.returncode == 1
    assert out.stderr.startswith(f"Could not listen on 127.0.0.1:{port}: ")


def test_service_description_on_loopback_and_routes(tmp_path):
    with Server(tmp_path) as server:
        status, head, body = curl(server.http + "/")
        assert status == 200
        assert "content-type: application/json" in head.lower()
        assert body == LOOPBACK_DESCRIPTION
        assert curl("-X", "POST", server.http + "/")[0] == 405
        assert curl(server.http + "/nowhere")[0] == 404
        assert curl(server.http + "/ws/extra")[0] == 404
        assert curl(server.http + "/chat-images/")[0] == 404
        assert curl("-X", "DELETE", server.http + "/office/v1/command")[0] == 405
        # A plain GET of the websocket route is no upgrade.
        assert curl(server.http + "/ws")[0] == 400


def test_office_routes_without_an_office(tmp_path):
    big = tmp_path / "big.json"
    big.write_bytes(b" " * (1_048_576 + 1))
    ok = tmp_path / "ok.json"
    ok.write_text('{"action":"dashboard"}')
    frozen = tmp_path / "frozen.json"
    frozen.write_text('{"action":"purge","team_id":"t","confirmation":"Ops"}')
    # A listener on every address gets no office.
    with Server(tmp_path / "data", bind_host="0.0.0.0", token="t0k") as server:
        command = server.http + "/office/v1/command"
        json_header = ["-H", "content-type: application/json"]
        status, _, _ = curl("-X", "POST", *json_header, "--data-binary", f"@{big}", command)
        assert status == 413
        status, _, body = curl("-X", "POST", *json_header, "--data-binary", f"@{ok}", command)
        assert (status, body) == (503, b"Office coordinator is unavailable")
        status, _, body = curl("-X", "POST", *json_header, "--data-binary", f"@{frozen}", command)
        assert status == 403
        assert json.loads(body) == {"error": "Office automation is frozen in this build while the local-first "
                                             "runtime is rebuilt. Local chat and task agents are available."}
        status, _, body = curl(server.http + "/office/v1/identity?nonce=abc")
        assert (status, body) == (400, b"")
        # Not an upgrade: the websocket layer refuses before the office is looked at.
        assert curl(server.http + "/office/v1/events")[0] == 400
        # The server still answers after the refused body.
        assert curl(server.http + "/")[0] == 200


def test_network_bind_warns_and_lists_chat_capabilities_only(tmp_path):
    server = Server(tmp_path, bind_host="0.0.0.0")
    with server:
        assert server.banner[0] == f"Quillmarsh server: ws://0.0.0.0:{server.port}/ws\n"
        status, _, body = curl(server.http + "/")
        assert (status, body) == (200, NETWORK_DESCRIPTION)
        server.kill()
        err = server.proc.stderr.read()
    assert "Network server has no token. Set --token to control who can join.\n" in err
    assert ("Office Runtime is disabled for a non-loopback listener. Remote execution/transport is outside "
            "this local release.\n") in err


def test_unreadable_workspace_stops_start_up(tmp_path):
    (tmp_path / "workspace.json").write_text('{"tasks":{},"tasks":{}}')
    out = run_server(["--bind", f"127.0.0.1:{free_port()}", "--data-dir", str(tmp_path)])
    assert out.returncode == 1
    assert out.stderr.startswith(f"Could not read {tmp_path / 'workspace.json'}: ")
    assert out.stderr.endswith(". Restore its backup before starting.\n")
    assert "tasks" in out.stderr
    # The damaged file is left for the owner to restore.
    assert (tmp_path / "workspace.json").read_text() == '{"tasks":{},"tasks":{}}'


QUEUE = "TARNWELL_MAX_QUEUED_BYTES"
REGISTRATION = "TARNWELL_REGISTRATION_TIMEOUT_SECONDS"
STALL = "TARNWELL_STALL_TIMEOUT_SECONDS"
ACCEPTED = {
    QUEUE: "a whole number of at least 20971520",  # four of the largest frames a client may send
    REGISTRATION: "a whole number from 1 to 86400",
    STALL: "a whole number from 1 to 3600",
}


@pytest.mark.parametrize("variable, value", [
    (QUEUE, "abc"), (QUEUE, "-1"), (QUEUE, "0"), (QUEUE, "1"), (QUEUE, "1000"), (QUEUE, "20971519"),
    (QUEUE, " 33554432"), (QUEUE, "32M"), (QUEUE, "99999999999999999999999"),
    (REGISTRATION, "abc"), (REGISTRATION, "-1"), (REGISTRATION, "0"), (REGISTRATION, "1e9"),
    (REGISTRATION, "99999999999"), (REGISTRATION, "86401"), (REGISTRATION, "2.5"),
    (STALL, "abc"), (STALL, "0"), (STALL, "-5"),
])
def test_numeric_settings_out_of_range_refuse_start_up_and_write_nothing(tmp_path, variable, value):
    data = tmp_path / "data"
    env = {**os.environ, variable: value}
    out = subprocess.run([str(SERVER), "--bind", f"127.0.0.1:{free_port()}", "--data-dir", str(data)],
                         env=env, capture_output=True, text=True, timeout=10)
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == f"{variable} is '{value}', but it takes {ACCEPTED[variable]} (unset or empty for the default).\n"
    assert not data.exists()


@pytest.mark.parametrize("variable, value", [
    (QUEUE, "20971520"), (QUEUE, str(64 << 20)), (QUEUE, ""),
    (REGISTRATION, "1"), (REGISTRATION, "86400"), (REGISTRATION, ""),
    (STALL, "5"), (STALL, ""),
])
def test_sound_and_empty_numeric_settings_serve(tmp_path, monkeypatch, variable, value):
    monkeypatch.setenv(variable, value)
    with Server(tmp_path) as server:
        async def scenario():
            ada = await Participant.enter(server, "Ada")
            bob = await Participant.enter(server, "Bob")
            assert await ada.say("served") is None
            assert (await bob.next("Message", lambda f: f["content"] == "served"))["sender_name"] == "Ada"
        run(scenario())
        assert server.proc.poll() is None
