"""`client --X-tools`, the stdio relay an outside agent starts, against the echo tool harness and
against a scripted fake tool server for the rules only the relay decides."""

import json
import time

import pytest

from tool_support import (RELAY_FLAGS, FakeToolServer, Harness, flag_row, line, padded_request, quoted_error,
                          relay)

TOO_LONG = "Tool message exceeds its size limit"


@pytest.fixture(scope="module")
def harness():
    with Harness() as h:
        yield h
        h.stop()


def ping(request_id=1):
    return line({"jsonrpc": "2.0", "id": request_id, "method": "ping"})


def test_initialize_through_the_relay(harness):
    request = line({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-03-26"}})
    code, out, err = relay("--plugin-tools", harness.env(), request)
    assert (code, err) == (0, "")
    reply = json.loads(out)
    assert reply["result"]["protocolVersion"] == "2025-03-26"
    assert reply["result"]["serverInfo"] == {"name": "quillmarsh_echo", "version": "0.1.0"}
    assert out.count(b"\n") == 1


# Standard input lines: (name, bytes, exit status, standard output, standard error).
STDIN_CASES = [
    ("exactly the limit", padded_request(131072), 0, b'{"id":1,"jsonrpc":"2.0","result":{}}\n', ""),
    ("one byte over the limit", padded_request(131073), 1, b"", "Error: " + '"' + TOO_LONG + '"\n'),
    ("carriage return and line feed", b'{"id":1,"method":"ping"}\r\n', 0, b'{"id":1,"jsonrpc":"2.0","result":{}}\n', ""),
    ("empty line", b"\n", 1, b"", "EOF while parsing a value"),
    ("partial line", b'{"id":1,"method":"ping"}', 1, b"", quoted_error("Incomplete browser message")),
    ("two values on one line", b'{"id":1} {"id":2}\n', 1, b"", "trailing characters"),
    ("nothing at all", b"", 0, b"", ""),
    ("notification only", line({"jsonrpc": "2.0", "method": "notifications/initialized"}), 0, b"", ""),
    ("id null is awaited", line({"jsonrpc": "2.0", "id": None, "method": "ping"}), 0,
     b'{"id":null,"jsonrpc":"2.0","result":{}}\n', ""),
    ("ids echoed", line({"id": "abc", "method": "ping"}) + line({"id": 0, "method": "ping"}), 0,
     b'{"id":"abc","jsonrpc":"2.0","result":{}}\n{"id":0,"jsonrpc":"2.0","result":{}}\n', ""),
]


@pytest.mark.parametrize("name,data,code,out,err", STDIN_CASES, ids=[c[0] for c in STDIN_CASES])
def test_standard_input_lines(harness, name, data, code, out, err):
    got_code, got_out, got_err = relay("--plugin-tools", harness.env(), data)
    assert (got_code, got_out) == (code, out)
    if code == 0:
        assert got_err == err
    else:
        assert got_err.startswith("Error: ") and got_err.endswith("\n") and got_err.count("\n") == 1
        assert err in got_err


@pytest.mark.parametrize("flag", [row[0] for row in RELAY_FLAGS])
def test_wrong_token_is_unavailable_for_every_flag(harness, flag):
    env = harness.env(flag)
    env[flag_row(flag)[2]] = "tools-" + "f" * 32
    assert relay(flag, env, ping()) == (1, b"", quoted_error("Browser host unavailable"))


@pytest.mark.parametrize("size,flag,passes", [
    (3_000_000, "--screenshot-tools", True),
    (3_000_000, "--desktop-app-tools", True),
    (3_000_000, "--browser-tools", False),
    (3_000_000, "--plugin-tools", False),
    (2_000_000, "--team-tools", True),
])
def test_blob_replies_by_flag(harness, size, flag, passes):
    request = line({"id": 5, "method": "tools/call", "params": {"name": "blob", "arguments": {"bytes": size}}})
    code, out, err = relay(flag, harness.env(flag), request)
    if passes:
        assert (code, err) == (0, "")
        assert json.loads(out)["result"]["content"][0]["text"] == "x" * size
    else:
        assert (code, out, err) == (1, b"", quoted_error(TOO_LONG))


def reply_of_size(size):
    """A reply line of exactly `size` bytes, line feed included, in the relay's own form."""
    bare = len(line({"id": 1, "jsonrpc": "2.0", "result": ""}))
    data = line({"id": 1, "jsonrpc": "2.0", "result": "y" * (size - bare)})
    assert len(data) == size
    return data


@pytest.mark.parametrize("flag,over", [(row[0], over) for row in RELAY_FLAGS for over in (0, 1)])
def test_reply_limit_of_each_flag_counts_the_line_feed(flag, over):
    limit = flag_row(flag)[3]
    reply = reply_of_size(limit + over)
    with FakeToolServer(answer=lambda data: reply) as fake:
        code, out, err = relay(flag, fake.env(flag), ping())
    if over:
        assert (code, out, err) == (1, b"", quoted_error(TOO_LONG))
    else:
        assert (code, out, err) == (0, reply, "")


@pytest.mark.parametrize("host,value,accepted", [
    ("127.0.0.1", None, True),
    ("127.255.0.9", None, True),
    ("::1", None, True),
    (None, "10.1.2.3:9", False),
    (None, "192.168.1.10:9", False),
    (None, "0.0.0.0:9", False),
])
def test_loopback_addresses(host, value, accepted):
    if accepted:
        with FakeToolServer(host=host, answer=lambda data: b'{"id":1,"result":{}}\n') as fake:
            assert relay("--plugin-tools", fake.env(), ping()) == (0, b'{"id":1,"result":{}}\n', "")
            assert fake.lines() == [ping()]
    else:
        env = {"QUILLMARSH_PLUGIN_ADDRESS": value, "QUILLMARSH_PLUGIN_TOKEN": "tools-x"}
        assert relay("--plugin-tools", env, ping()) == (1, b"", quoted_error("Tool host must be local"))


def test_ipv4_written_as_ipv6_is_not_loopback():
    with FakeToolServer(host="::1") as fake:
        env = {"QUILLMARSH_PLUGIN_ADDRESS": f"[::ffff:127.0.0.1]:{fake.port}", "QUILLMARSH_PLUGIN_TOKEN": fake.token}
        assert relay("--plugin-tools", env, ping()) == (1, b"", quoted_error("Tool host must be local"))
        assert fake.connections == 0


@pytest.mark.parametrize("env,needle", [
    ({}, "QUILLMARSH_PLUGIN_ADDRESS"),
    ({"QUILLMARSH_PLUGIN_ADDRESS": b"127.0.0.1:\xff9"}, "QUILLMARSH_PLUGIN_ADDRESS"),
    ({"QUILLMARSH_PLUGIN_ADDRESS": "localhost:4000", "QUILLMARSH_PLUGIN_TOKEN": "t"}, "localhost:4000"),
    ({"QUILLMARSH_PLUGIN_ADDRESS": "127.0.0.1", "QUILLMARSH_PLUGIN_TOKEN": "t"}, "127.0.0.1"),
    ({"QUILLMARSH_PLUGIN_ADDRESS": "127.0.0.1:1"}, "QUILLMARSH_PLUGIN_TOKEN"),
    ({"QUILLMARSH_PLUGIN_ADDRESS": "127.0.0.1:1", "QUILLMARSH_PLUGIN_TOKEN": b"tools-\xc3"}, "QUILLMARSH_PLUGIN_TOKEN"),
])
def test_missing_or_unusable_variables(env, needle):
    code, out, err = relay("--plugin-tools", env, ping())
    assert (code, out) == (1, b"")
    assert err.startswith("Error: ") and needle in err and err.count("\n") == 1


def test_a_host_name_is_refused_before_connecting():
    with FakeToolServer() as fake:
        env = {"QUILLMARSH_PLUGIN_ADDRESS": f"localhost:{fake.port}", "QUILLMARSH_PLUGIN_TOKEN": fake.token}
        code, out, _ = relay("--plugin-tools", env, ping())
        assert (code, out) == (1, b"")
        assert fake.connections == 0


@pytest.mark.parametrize("ready,error", [
    (None, quoted_error("Browser host unavailable")),
    (b'{"ready":false}\n', quoted_error("Browser host unavailable")),
    (b'{"ready":1}\n', quoted_error("Browser host unavailable")),
    (b'[{"ready":true}]\n', quoted_error("Browser host unavailable")),
    (b'{"ready":true,"other":[1]}\n', ""),
    (b"not json\n", "expected"),
])
def test_handshake_answers(ready, error):
    with FakeToolServer(ready=ready, answer=lambda data: b'{"id":1}\n') as fake:
        code, out, err = relay("--plugin-tools", fake.env(), ping())
        assert fake.received[0][1] == line({"token": fake.token})
    if error == "":
        assert (code, out, err) == (0, b'{"id":1}\n', "")
    else:
        assert (code, out) == (1, b"")
        assert err.startswith("Error: ") and error in err


def test_relay_re_encodes_both_ways():
    answer = b'{ "result" : {"z": 1, "a": [1.5, "\\u00e9"]}, "jsonrpc":"2.0", "id" : 1 }\r\n'
    with FakeToolServer(answer=lambda data: answer) as fake:
        code, out, err = relay("--plugin-tools", fake.env(), b'{ "method" : "ping", "id" : 1, "b": {"y": 2, "x": 1} }\n')
        assert fake.lines() == [b'{"b":{"x":1,"y":2},"id":1,"method":"ping"}\n']
    assert (code, err) == (0, "")
    assert out == '{"id":1,"jsonrpc":"2.0","result":{"a":[1.5,"\u00e9"],"z":1}}\n'.encode()


def test_notifications_and_batches_are_forwarded_without_waiting():
    # The fake server never answers: anything awaited would hang the relay.
    with FakeToolServer(answer=lambda data: b"") as fake:
        data = (line({"jsonrpc": "2.0", "method": "notifications/initialized"}) + b'[{"id":1,"method":"ping"}]\n'
                + b'"text"\n' + b"7\n")
        assert relay("--plugin-tools", fake.env(), data, timeout=60) == (0, b"", "")
        # The relay may end before the server has read what it wrote: wait for the four lines.
        deadline = time.monotonic() + 60
        while len(fake.lines()) < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert fake.lines() == [line({"jsonrpc": "2.0", "method": "notifications/initialized"}),
                                b'[{"id":1,"method":"ping"}]\n', b'"text"\n', b"7\n"]


def test_next_request_is_sent_only_after_the_reply():
    def slow(data):
        time.sleep(0.3)
        return b'{"id":%d}\n' % json.loads(data)["id"]
    with FakeToolServer(answer=slow) as fake:
        code, out, err = relay("--plugin-tools", fake.env(), ping(1) + ping(2) + ping(3))
        arrivals = [at for at, _ in fake.received[1:]]
        replies = list(fake.replied)
    assert (code, out, err) == (0, b'{"id":1}\n{"id":2}\n{"id":3}\n', "")
    assert len(arrivals) == 3
    assert arrivals[1] >= replies[0] and arrivals[2] >= replies[1]


def test_reply_is_not_matched_to_the_request():
    with FakeToolServer(answer=lambda data: b'{"id":99,"result":"other"}\n') as fake:
        assert relay("--plugin-tools", fake.env(), ping(1)) == (0, b'{"id":99,"result":"other"}\n', "")


def test_server_closing_while_a_reply_is_awaited():
    with FakeToolServer(answer=lambda data: None) as fake:
        assert relay("--plugin-tools", fake.env(), ping(1) + ping(2)) == (1, b"", quoted_error("Tool host stopped"))
        assert fake.connections == 1


@pytest.mark.parametrize("reply,needle", [
    (b"{}{}\n", "trailing characters"),
    (b"\n", "EOF while parsing a value"),
    (b'{"id":1', quoted_error("Incomplete browser message")),
])
def test_bad_reply_frames(reply, needle):
    # Each reply is written and the connection closed after it.
    with FakeToolServer(answer=lambda data: (reply, "close")) as fake:
        code, out, err = relay("--plugin-tools", fake.env(), ping())
    assert (code, out) == (1, b"")
    assert err.startswith("Error: ") and needle in err


def test_nothing_reaches_standard_output_on_failure(harness):
    data = ping(1) + b'{"id":2,"method":"tools/call","params":{"name":"blob","arguments":{"bytes":200000}}}\n'
    code, out, err = relay("--browser-tools", harness.env("--browser-tools"), data)
    # The first reply passes; the over-long second one ends the relay without a partial line.
    assert (code, out, err) == (1, b'{"id":1,"jsonrpc":"2.0","result":{}}\n', quoted_error(TOO_LONG))


@pytest.mark.parametrize("data,out", [
    (line({"jsonrpc": "2.0", "method": "notifications/initialized"}), b""),
    (ping(1), b'{"unsolicited":1}\n'),
], ids=["nothing awaited", "one reply awaited"])
def test_lines_sent_unasked_are_read_only_as_an_awaited_reply(data, out):
    # The server writes a line right after its ready answer, before anyone asked.
    with FakeToolServer(ready=b'{"ready":true}\n{"unsolicited":1}\n', answer=lambda data: b'{"id":1}\n') as fake:
        assert relay("--plugin-tools", fake.env(), data) == (0, out, "")


def test_standard_input_and_output_in_non_blocking_mode(harness):
    # Some agents hand their MCP server non-blocking pipes; the relay waits on them all the same.
    import fcntl
    import os
    import subprocess
    from tool_support import CLIENT
    read_in, write_in = os.pipe()
    read_out, write_out = os.pipe()
    for fd in (read_in, write_out):
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **harness.env()}
    proc = subprocess.Popen([str(CLIENT), "--plugin-tools"], stdin=read_in, stdout=write_out, stderr=subprocess.PIPE,
                            env=env)
    os.close(read_in)
    os.close(write_out)
    time.sleep(0.3)  # the relay is waiting on an empty non-blocking pipe by now
    big = line({"id": 2, "method": "tools/call", "params": {"name": "blob", "arguments": {"bytes": 1_000_000}}})
    os.write(write_in, ping(1) + big)
    os.close(write_in)
    time.sleep(0.3)  # the relay meets a full non-blocking pipe on its way out
    out = b""
    with os.fdopen(read_out, "rb") as replies:
        out = replies.read()
    assert proc.wait(timeout=30) == 0, proc.stderr.read()
    lines = out.splitlines()
    assert lines[0] == b'{"id":1,"jsonrpc":"2.0","result":{}}'
    assert len(json.loads(lines[1])["result"]["content"][0]["text"]) == 1_000_000
