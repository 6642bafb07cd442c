"""The local tool server seen from raw sockets (the echo tool harness), and from the MCP SDK's own
stdio client through the relay."""

import json
import os
import pathlib
import shutil
import subprocess
import threading
import time

import pytest

from tool_support import CLIENT, Harness, Raw, line

TESTS = pathlib.Path(__file__).resolve().parent


@pytest.fixture
def harness():
    with Harness() as h:
        yield h
        out, err = h.stop()
        # The host writes nothing but the two variables, and logs nothing.
        assert (out, err) == (b"", b"")


def served(h):
    """A fresh client gets through the handshake and a ping: the server went on accepting."""
    client = Raw(h.port)
    client.hello(h.token)
    assert client.ask({"jsonrpc": "2.0", "id": 1, "method": "ping"}) == {"id": 1, "jsonrpc": "2.0", "result": {}}
    client.close()
    return True


@pytest.mark.parametrize("first", [
    b'{"token":12345}\n',
    b'{"token":"tools-00000000000000000000000000000000"}\n',
    b'{"Token":"TOKEN"}\n',
    b'["TOKEN"]\n',
    b'"TOKEN"\n',
    b"not json\n",
    b"\n",
    b'{"token":"TOKEN"',  # then the client stops writing: no complete line
], ids=["numeric", "wrong", "other key", "array", "bare string", "not JSON", "empty line", "no line feed"])
def test_bad_handshakes_close_with_nothing_written(harness, first):
    client = Raw(harness.port)
    client.send(first.replace(b"TOKEN", harness.token.encode()))
    if not first.endswith(b"\n"):
        client.sock.shutdown(1)
    assert client.closed_silently()
    client.close()
    assert served(harness)


def test_silence_for_five_seconds_closes(harness):
    client = Raw(harness.port, timeout=60)
    started = time.monotonic()
    assert client.closed_silently()
    assert time.monotonic() - started >= 4.5
    assert served(harness)


def test_token_line_a_little_late_within_five_seconds_is_accepted(harness):
    client = Raw(harness.port)
    time.sleep(1.0)
    client.hello(harness.token)
    assert client.ask({"id": 1, "method": "ping"})["result"] == {}


def test_one_session_answers_and_goes_on(harness):
    client = Raw(harness.port)
    client.hello(harness.token)
    client.send(line({"jsonrpc": "2.0", "method": "notifications/initialized"}))
    cases = [
        ({"jsonrpc": "2.0", "id": "abc", "method": "ping"}, {"id": "abc", "jsonrpc": "2.0", "result": {}}),
        ({"jsonrpc": "2.0", "id": 0, "method": "ping"}, {"id": 0, "jsonrpc": "2.0", "result": {}}),
        ({"jsonrpc": "2.0", "id": None, "method": "ping"}, {"id": None, "jsonrpc": "2.0", "result": {}}),
        ({"id": [1, {"b": 2}], "method": "ping"}, {"id": [1, {"b": 2}], "jsonrpc": "2.0", "result": {}}),
        ({"id": 2, "method": "resources/list"},
         {"id": 2, "jsonrpc": "2.0", "error": {"code": -32601, "message": "Unsupported MCP method"}}),
        ({"id": 3, "method": "tools/call", "params": {"name": "nope"}},
         {"id": 3, "jsonrpc": "2.0", "error": {"code": -32602, "message": "Unknown tool"}}),
        ({"id": 4, "method": "tools/call", "params": {"name": "echo"}},
         {"id": 4, "jsonrpc": "2.0", "error": {"code": -32602, "message": "A required tool argument is missing."}}),
        ({"id": 5, "method": "tools/call", "params": {"name": "echo", "arguments": None}},
         {"id": 5, "jsonrpc": "2.0", "error": {"code": -32602, "message": "Tool arguments must be an object."}}),
        ({"id": 6, "method": "tools/call", "params": {"name": "echo", "arguments": {"text": "123456789"}}},
         {"id": 6, "jsonrpc": "2.0", "error": {"code": -32602, "message": "Invalid value for tool argument 'text'."}}),
        ({"id": 7, "method": "tools/call", "params": {"name": "echo", "arguments": {"text": "\U0001F600" * 8}}},
         {"id": 7, "jsonrpc": "2.0",
          "result": {"content": [{"type": "text", "text": json.dumps({"text": "\U0001F600" * 8}, ensure_ascii=False,
                                                                     separators=(",", ":"))}]}}),
        ({"id": 8, "method": "tools/call", "params": {"name": "fail"}},
         {"id": 8, "jsonrpc": "2.0", "result": {"content": [{"type": "text", "text": "Echo failed."}], "isError": True}}),
        ({"id": 9, "method": "tools/call", "params": {"name": "sleep", "arguments": {"ms": 50}}},
         {"id": 9, "jsonrpc": "2.0", "result": {"content": [{"type": "text", "text": '{"slept":50}'}]}}),
    ]
    for request, reply in cases:
        assert client.ask(request) == reply, request
    listed = client.ask({"id": 10, "method": "tools/list"})["result"]["tools"]
    assert [tool["name"] for tool in listed] == ["echo", "fail", "sleep", "blob"]
    assert listed[0]["description"] == "Answers its arguments."


def test_refusing_tool_set():
    with Harness("--refuse", "Tools are switched off.") as h:
        client = Raw(h.port)
        client.hello(h.token)
        refused = {"code": -32000, "message": "Tools are switched off."}
        assert client.ask({"id": 1, "method": "tools/list"})["error"] == refused
        assert client.ask({"id": 2, "method": "tools/call", "params": {"name": "nope"}})["error"] == refused
        assert client.ask({"id": 3, "method": "ping"})["result"] == {}
        assert client.ask({"id": 4, "method": "initialize"})["result"]["serverInfo"]["name"] == "quillmarsh_echo"
        client.close()
        assert h.stop() == (b"", b"")


# A call that outlasts every wait of these tests: one that ends meanwhile was dropped, not finished.
SLEEP = line({"id": 1, "method": "tools/call", "params": {"name": "sleep", "arguments": {"ms": 600000}}})


@pytest.mark.parametrize("how", ["one segment", "during the call"])
def test_a_second_line_during_a_call_gets_no_reply(harness, how):
    client = Raw(harness.port)
    client.hello(harness.token)
    if how == "one segment":
        client.send(SLEEP + line({"id": 2, "method": "ping"}))
    else:
        client.send(SLEEP)
        time.sleep(0.3)
        client.send(line({"jsonrpc": "2.0", "method": "notifications/initialized"}))
    assert client.closed_silently()
    assert served(harness)


def test_client_closing_during_a_call_ends_the_session(harness):
    client = Raw(harness.port)
    client.hello(harness.token)
    client.send(SLEEP)
    time.sleep(0.2)
    client.close()
    # A server still busy with the dropped call would not let the next client through.
    assert served(harness)


@pytest.mark.parametrize("data", [
    b'{"id":1,"method":"ping","pad":"' + b"x" * 131072 + b'"}\n',
    b'{"id":1,"method":\n',
    b'{"id":1} {"id":2}\n',
], ids=["over the limit", "not JSON", "two values"])
def test_bad_request_lines_close_the_session(harness, data):
    client = Raw(harness.port)
    client.hello(harness.token)
    client.send(data)
    assert client.closed_silently()
    assert served(harness)


def test_request_of_exactly_the_limit_is_answered(harness):
    client = Raw(harness.port)
    client.hello(harness.token)
    bare = len(b'{"id":1,"method":"ping","pad":""}\n')
    client.send(b'{"id":1,"method":"ping","pad":"' + b"x" * (131072 - bare) + b'"}\n')
    assert json.loads(client.read_line()) == {"id": 1, "jsonrpc": "2.0", "result": {}}


def test_a_second_client_waits_for_the_first(harness):
    first = Raw(harness.port)
    first.hello(harness.token)
    second = Raw(harness.port)
    second.send(line({"token": harness.token}))
    second.sock.settimeout(1.0)
    with pytest.raises(TimeoutError):
        second.sock.recv(1)
    second.sock.settimeout(10)
    assert first.ask({"id": 1, "method": "ping"})["result"] == {}
    first.close()
    assert second.read_line() == b'{"ready":true}\n'
    assert second.ask({"id": 2, "method": "ping"})["result"] == {}


def test_a_hundred_mebibyte_line_closes_without_growing_the_server(harness):
    client = Raw(harness.port, timeout=30)
    client.hello(harness.token)
    before = harness.rss_kib()
    chunk = b"x" * (1 << 20)
    sent = 0
    client.send(b'{"id":1,"pad":"')
    try:
        for _ in range(100):
            client.sock.sendall(chunk)
            sent += len(chunk)
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert client.closed_silently()
    after = harness.rss_kib()
    assert after - before < 1024, (before, after, sent)
    assert served(harness)


@pytest.mark.skipif(shutil.which("node") is None, reason="Node is not installed (scripts/install-deps installs it)")
def test_mcp_sdk_as_stdio_client_of_the_relay(harness):
    script = TESTS / "support" / "mcp_stdio_client.mjs"
    assert (TESTS / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir(), "run scripts/install-deps"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **harness.env()}
    done = subprocess.run(["node", str(script), str(CLIENT)], capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert "failure" not in seen, seen.get("failure")
    # The SDK proposes its newest version, which the server knows and echoes.
    assert seen["protocolVersion"] == "2025-11-25"
    assert seen["server"] == {"name": "quillmarsh_echo", "version": "0.1.0"}
    assert seen["capabilities"] == {"tools": {}}
    assert seen["tools"] == ["echo", "fail", "sleep", "blob"]
    assert seen["echo"] == {"content": [{"type": "text", "text": '{"text":"h\u00e9llo"}'}]}
    assert seen["fail"] == {"content": [{"type": "text", "text": "Echo failed."}], "isError": True}
    assert seen["refusal"]["code"] == -32602
    assert "Invalid value for tool argument 'text'." in seen["refusal"]["message"]
    assert seen["ping"] == {}
    assert seen["relayErrors"] == ""
