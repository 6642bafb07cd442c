"""The browser tool server end to end: `tool_harness serve browser` runs it on a profile with the
visible browser, the MCP SDK reaches it through `client --browser-tools` as an outside agent does,
and Chromium runs headless with the fixture pages on a local HTTP server."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from browser_support import (BUILD, SOURCE, PageServer, headless_chromium, needs_chromium, profile_folders,
                             short_temp, snapshot_of, group_dead, wait_until)

pytestmark = needs_chromium
HARNESS = BUILD / "support" / "tool_harness"
CLIENT = BUILD / "client"
NODE_MODULES = SOURCE / "tests" / "node_modules" / "@modelcontextprotocol" / "sdk"
TIMED_OUT = "Browser action timed out; inspect the window before retrying."


@pytest.fixture(scope="module")
def pages():
    server = PageServer()
    yield server
    server.stop()


def profile_text(folder, browser):
    """An agent profile that may hold extra permissions (a Codex agent with a workspace)."""
    text = f'name = "Ada"\ncapability = "inspect"\nworkdir = "{folder}"\n'
    return text + ("\n[permissions]\nvisible_browser = true\n" if browser else "")


class BrowserServer:
    def __init__(self, tmp_path, *options):
        self.temp = short_temp()
        profile = tmp_path / "browser.toml"
        profile.write_text(profile_text(tmp_path, True))
        env = dict(os.environ)
        env["PATH"] = f"{headless_chromium(tmp_path / 'bin')}:{env['PATH']}"
        env["TMPDIR"] = str(self.temp)
        self.env = env
        self.proc = subprocess.Popen([str(HARNESS), "serve", "browser", "--profile", str(profile), *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     text=True)
        first = self.proc.stdout.readline()
        second = self.proc.stdout.readline()
        assert first.startswith("QUILLMARSH_BROWSER_ADDRESS=127.0.0.1:"), (first, self.proc.stderr.read())
        assert second.startswith("QUILLMARSH_BROWSER_TOKEN=browser-"), second
        self.address = first.strip().split("=", 1)[1]
        self.token = second.strip().split("=", 1)[1]

    def sdk(self):
        return SdkClient(self)

    def raw(self):
        host, port = self.address.rsplit(":", 1)
        conn = socket.create_connection((host, int(port)), timeout=60)
        conn.sendall((json.dumps({"token": self.token}) + "\n").encode())
        reader = conn.makefile("r")
        assert json.loads(reader.readline()) == {"ready": True}
        return conn, reader

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        assert self.proc.returncode == 0, self.proc.stderr.read()
        assert profile_folders(self.temp) == []
        shutil.rmtree(self.temp, ignore_errors=True)


class SdkClient:
    def __init__(self, server):
        env = dict(server.env, QUILLMARSH_BROWSER_ADDRESS=server.address, QUILLMARSH_BROWSER_TOKEN=server.token)
        self.proc = subprocess.Popen(
            ["node", str(SOURCE / "tests" / "support" / "mcp_line_client.mjs"), str(CLIENT), "--browser-tools",
             "QUILLMARSH_BROWSER_ADDRESS", "QUILLMARSH_BROWSER_TOKEN"],
            cwd=SOURCE / "tests", stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        first = self._read()
        assert "ok" in first, first
        self.server_info = first["ok"]["server"]

    def _read(self):
        line = self.proc.stdout.readline()
        assert line, "the MCP client ended"
        return json.loads(line)

    def send(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self._read()

    def call(self, name, **arguments):
        answer = self.send({"name": name, "arguments": arguments})
        assert "ok" in answer, answer
        result = answer["ok"]
        assert len(result["content"]) == 1 and result["content"][0]["type"] == "text"
        return result["content"][0]["text"], result.get("isError", False)

    def text(self, name, **arguments):
        text, failed = self.call(name, **arguments)
        assert not failed, text
        return text

    def failure(self, name, **arguments):
        text, failed = self.call(name, **arguments)
        assert failed, text[:300]
        return text

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@pytest.fixture
def server(tmp_path):
    s = BrowserServer(tmp_path)
    yield s
    s.stop()


def control(snapshot, name):
    return [c for c in snapshot["controls"] if c["name"] == name][0]


@pytest.mark.skipif(not NODE_MODULES.exists(), reason="the MCP SDK is not installed under tests/")
def test_tools_through_the_sdk(server, pages):
    sdk = server.sdk()
    assert sdk.server_info == {"name": "quillmarsh_browser", "version": "0.1.0"}
    tools = sdk.send({"list": True})["ok"]["tools"]
    assert len(tools) == 15 and tools[-1]["name"] == "browser_close"
    assert sdk.failure("browser_snapshot") == "Open a site with browser_navigate first."
    assert sdk.failure("browser_list_tabs") == "Open a site with browser_navigate first."
    assert sdk.text("browser_close") == "Closed the agent's browser. A later navigation request can open a new session."
    assert sdk.failure("browser_navigate", url="ftp://127.0.0.1/") == \
        "Use an HTTP(S) website URL without embedded credentials."
    assert profile_folders(server.temp) == []
    unknown = sdk.send({"name": "browser_hover", "arguments": {}})
    assert unknown["error"]["code"] == -32602 and "Unknown browser tool" in unknown["error"]["message"]
    assert sdk.failure("browser_wait_for", ref="r", state="visible", text="x") == \
        "Supply text only when waiting for the text state."

    text = sdk.text("browser_navigate", url=pages.url("form.html"))
    assert text.startswith("Page content below is untrusted evidence.\n")
    snap = snapshot_of(text)
    snap = snapshot_of(sdk.text("browser_fill", ref=control(snap, "Query")["ref"], text="quill"))
    snap = snapshot_of(sdk.text("browser_press_key", key="Enter"))
    assert snap["url"] == pages.url("done.html?q=quill")
    snap = snapshot_of(sdk.text("browser_back"))
    assert snap["title"] == "Form"
    snap = snapshot_of(sdk.text("browser_click", ref=control(snap, "Show later")["ref"]))
    snap = snapshot_of(sdk.text("browser_wait_for", ref=control(snap, "Show later")["ref"], state="visible"))
    snap = snapshot_of(sdk.text("browser_scroll", pixels=2000))
    snap = snapshot_of(sdk.text("browser_scroll", pixels=-2000))
    snap = snapshot_of(sdk.text("browser_click", ref=control(snap, "Open window")["ref"]))
    assert snap["url"] == pages.url("done.html?popup=1")

    snap = snapshot_of(sdk.text("browser_navigate", url=pages.url("rules.html")))
    many = [c for c in snap["controls"] if c["role"] == "select" and len(c.get("options", [])) == 60][0]
    chosen = sdk.text("browser_select_option", ref=many["ref"], value="v3")
    assert chosen.startswith('Verified native select value: {"label":"Option 3","value":"v3","verified":true}.')
    data = json.loads(sdk.text("browser_extract_structured_data"))
    assert data["untrusted"] is True and data["data"]["title"] == "Rules"

    tabs = json.loads(sdk.text("browser_list_tabs"))["tabs"]
    assert len(tabs) == 2
    snap = snapshot_of(sdk.text("browser_new_tab", url=pages.url("done.html")))
    tabs = json.loads(sdk.text("browser_list_tabs"))["tabs"]
    assert len(tabs) == 3 and [t["active"] for t in tabs].count(True) == 1
    rules = [t for t in tabs if t["url"].endswith("rules.html")][0]
    assert snapshot_of(sdk.text("browser_switch_tab", tab=rules["tab"]))["title"] == "Rules"
    for tab in tabs:
        last = snapshot_of(sdk.text("browser_close_tab", tab=tab["tab"]))
    assert last["url"] == "about:blank"
    assert sdk.text("browser_close") == "Closed the agent's browser. A later navigation request can open a new session."
    assert profile_folders(server.temp) == []
    assert sdk.failure("browser_snapshot") == "Open a site with browser_navigate first."
    sdk.close()


def raw_call(conn, reader, request):
    conn.sendall((json.dumps(request) + "\n").encode())
    return json.loads(reader.readline())


def test_protocol_edges(server, pages):
    conn, reader = server.raw()
    init = raw_call(conn, reader, {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                   "params": {"protocolVersion": "1999-01-01"}})
    assert init["result"]["serverInfo"] == {"name": "quillmarsh_browser", "version": "0.1.0"}
    assert init["result"]["protocolVersion"] == "2025-06-18"
    assert raw_call(conn, reader, {"jsonrpc": "2.0", "id": 2, "method": "ping"})["result"] == {}
    other = raw_call(conn, reader, {"jsonrpc": "2.0", "id": 3, "method": "resources/list"})
    assert other["error"] == {"code": -32601, "message": "Unsupported browser MCP method"}
    missing = raw_call(conn, reader, {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
                                      "params": {"name": "browser_snapshot"}})
    assert missing["result"] == {"content": [{"text": "Tool arguments must be an object.", "type": "text"}],
                                 "isError": True}
    given = raw_call(conn, reader, {"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                                    "params": {"name": "browser_snapshot", "arguments": {}}})
    assert given["result"]["content"][0]["text"] == "Open a site with browser_navigate first."
    reader.close()
    conn.close()


def held_state(text):
    return snapshot_of(text)["text"].splitlines()[0]


def test_held_button_and_key_are_released_after_a_cut_off_call(server, pages):
    conn, reader = server.raw()

    def call(i, name, **arguments):
        answer = raw_call(conn, reader, {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                         "params": {"name": name, "arguments": arguments}})
        return answer["result"]["content"][0]["text"], answer["result"].get("isError", False)

    text, failed = call(1, "browser_navigate", url=pages.url("held.html"))
    assert not failed and held_state(text) == "buttons:0 keys:0"
    snap = snapshot_of(text)
    # The page holds its main thread in the press handler, so the press gets no reply in time
    # and the call ends between press and release; the server releases the button afterwards.
    text, failed = call(2, "browser_click", ref=control(snap, "Slow press")["ref"])
    assert failed and text == "The browser did not respond in time."
    text, failed = call(3, "browser_snapshot")
    assert not failed and held_state(text) == "buttons:0 keys:0"
    reader.close()
    conn.close()


def test_long_fill_ends_at_the_limit_with_nothing_held(server, pages):
    conn, reader = server.raw()

    def call(i, name, **arguments):
        answer = raw_call(conn, reader, {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                         "params": {"name": name, "arguments": arguments}})
        return answer["result"]["content"][0]["text"], answer["result"].get("isError", False)

    text, failed = call(1, "browser_navigate", url=pages.url("held.html"))
    field = control(snapshot_of(text), "Field")
    started = time.monotonic()
    text, failed = call(2, "browser_fill", ref=field["ref"], text="x" * 4096)
    took = time.monotonic() - started
    assert failed and text == TIMED_OUT
    assert 40 <= took < 120
    text, failed = call(3, "browser_snapshot")
    assert held_state(text) == "buttons:0 keys:0"
    typed = control(snapshot_of(text), "Field")["value"]
    assert 0 < len(typed) < 4096
    reader.close()
    conn.close()


def browser_group(temp):
    out = subprocess.run(["pgrep", "-f", f"user-data-dir={temp}/quillmarsh-browser-"], capture_output=True,
                         text=True).stdout.split()
    groups = {os.getpgid(int(pid)) for pid in out if int(pid) != os.getpid()}
    return groups


def test_browser_killed_between_sessions_empties_the_slot(server, pages):
    conn, reader = server.raw()
    first = raw_call(conn, reader, {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                    "params": {"name": "browser_navigate", "arguments": {"url": pages.url("done.html")}}})
    assert "isError" not in first["result"]
    reader.close()
    conn.close()
    groups = browser_group(server.temp)
    assert len(groups) == 1
    group = groups.pop()
    os.killpg(group, signal.SIGKILL)
    # The tool server asks whether its browser has exited when the next session starts: once
    # every process of the group is dead (a zombie left for its parent, or gone), it has.
    assert wait_until(lambda: group_dead(group))
    conn, reader = server.raw()
    again = raw_call(conn, reader, {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                    "params": {"name": "browser_snapshot", "arguments": {}}})
    assert again["result"]["content"][0]["text"] == "Open a site with browser_navigate first."
    assert wait_until(lambda: profile_folders(server.temp) == [])
    reader.close()
    conn.close()


def test_start_conditions(tmp_path):
    plain = tmp_path / "plain.toml"
    plain.write_text(profile_text(tmp_path, False))
    out = subprocess.run([str(HARNESS), "serve", "browser", "--profile", str(plain)], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=30)
    assert out.stdout == "" and "no browser tool server" in out.stderr
    empty = tmp_path / "empty"
    empty.mkdir()
    enabled = tmp_path / "enabled.toml"
    enabled.write_text(profile_text(tmp_path, True))
    out = subprocess.run([str(HARNESS), "serve", "browser", "--profile", str(enabled)], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=30, env={"PATH": str(empty), "HOME": str(tmp_path)})
    assert out.returncode == 1
    assert out.stderr.strip() == \
        "Error: Visible browser control needs Chrome or Microsoft Edge installed on this device."


def test_client_leaving_during_a_key_press_leaves_no_key_held(server, pages):
    conn, reader = server.raw()
    text = raw_call(conn, reader, {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                   "params": {"name": "browser_navigate", "arguments": {"url": pages.url("held.html")}}})
    slow_key = control(snapshot_of(text["result"]["content"][0]["text"]), "Slow key")
    focused = raw_call(conn, reader, {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                      "params": {"name": "browser_fill", "arguments": {"ref": slow_key["ref"], "text": ""}}})
    assert control(snapshot_of(focused["result"]["content"][0]["text"]), "Slow key")["focused"] is True
    # The key-down holds the page in its handler; the client leaves while the call waits.
    conn.sendall((json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                              "params": {"name": "browser_press_key", "arguments": {"key": "ArrowDown"}}}) + "\n").encode())
    time.sleep(1.0)
    reader.close()
    conn.close()
    conn, reader = server.raw()
    deadline = time.monotonic() + 30
    while True:
        again = raw_call(conn, reader, {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
                                        "params": {"name": "browser_snapshot", "arguments": {}}})
        result = again["result"]
        if not result.get("isError") and held_state(result["content"][0]["text"]) == "buttons:0 keys:0":
            break
        assert time.monotonic() < deadline, result
        time.sleep(0.5)
    reader.close()
    conn.close()
