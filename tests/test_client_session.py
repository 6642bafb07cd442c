"""The human and desktop-application sessions of the client against a scriptable fake server.

The fake server speaks the chat protocol through python3-websockets: each test gives it a script
(what to answer to the client's frames) and checks what the client printed and how it ended.
"""

import asyncio
import json
import os
import socket
import subprocess
import threading
import time

import pytest
import websockets

from server_harness import Server

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
CLIENT = os.path.join(BUILD, "client")
# Every wait is for a frame, an event or an exit; this only catches a client that hangs.
HANG = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeServer:
    """A websocket server on loopback whose behaviour is one coroutine per connection."""

    def __init__(self, handler):
        self.handler = handler
        self.port = free_port()
        self.received = []
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        assert self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def serve(ws, path=None):
            await self.handler(self, ws)

        async def main():
            self.server = await websockets.serve(serve, "127.0.0.1", self.port, max_size=None)
            self.ready.set()
            await self.server.wait_closed()

        self.loop.run_until_complete(main())

    async def recv(self, ws):
        frame = json.loads(await ws.recv())
        self.received.append(frame)
        return frame

    def close(self):
        def stop():
            self.server.close()
        self.loop.call_soon_threadsafe(stop)
        self.thread.join(10)

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/ws"


def client(url, *args, stdin=subprocess.PIPE):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
    return subprocess.Popen(
        [CLIENT, "--url", url, "--name", "Ada", "--human", *args],
        stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


async def welcome_and_join(server, ws, protocol=2):
    register = await server.recv(ws)
    assert register["type"] == "RegisterAgent"
    await ws.send(json.dumps({"type": "Welcome", "user_id": "u1", "protocol": protocol,
                              "capabilities": ["image-attachments"]}))
    join = await server.recv(ws)
    assert join == {"type": "JoinChannel", "channel_id": "general"}


def finish(proc, timeout=HANG):
    """Waits for the client to end on its own, keeping its standard input open."""
    proc.wait(timeout=timeout)
    out, err = proc.stdout.read(), proc.stderr.read()
    proc.stdin.close()
    return proc.returncode, out.decode(), err.decode()


def events_until(proc, events, done, timeout=HANG):
    """Collects `proc`'s events from its standard output into `events` (on a thread of its own)
    until `done(events)` holds; fails when that does not come."""
    deadline = time.monotonic() + timeout
    while not done(events):
        assert time.monotonic() < deadline and proc.poll() is None, events[-3:]
        time.sleep(0.02)


def read_events(proc):
    events = []

    def read():
        for line in proc.stdout:
            events.append(json.loads(line))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return events, reader


def finish_input(proc, timeout=HANG):
    """Ends the client's standard input (which shuts the session down) and waits for it."""
    out, err = proc.communicate(b"", timeout=timeout)
    return proc.returncode, out.decode(), err.decode()


@pytest.mark.parametrize("protocol", [1, 3])
def test_wrong_protocol_ends_the_session(protocol):
    async def handler(server, ws):
        await welcome_and_join(server, ws, protocol)
        await ws.wait_closed()

    server = FakeServer(handler)
    try:
        code, out, err = finish(client(server.url))
        assert code == 1
        assert "Error: Incompatible server protocol. Restart the server using this version." in err
        assert out.startswith("Connecting\n")
    finally:
        server.close()


@pytest.mark.parametrize("how,sentence", [
    ("close", "Server closed the connection. Reconnect to resume."),
    ("drop", "Server disconnected. Reconnect the channel to resume pending tasks."),
])
def test_server_close_and_disconnect_end_the_session(how, sentence):
    async def handler(server, ws):
        await welcome_and_join(server, ws)
        await ws.send(json.dumps({"type": "ChannelJoined", "channel_id": "general", "user_id": "u1"}))
        await server.recv(ws)  # ListHistory
        await server.recv(ws)  # ListTasks
        if how == "close":
            await ws.close()
        else:
            ws.transport.close()  # the connection ends without a close frame

    server = FakeServer(handler)
    try:
        code, _, err = finish(client(server.url))
        assert code == 1
        assert "Error: " + sentence in err, err
    finally:
        server.close()


def test_malformed_frame_ends_the_session_with_the_reader_error():
    async def handler(server, ws):
        await welcome_and_join(server, ws)
        await ws.send('{"type": "Welcome", "user_id": 5}')
        await ws.wait_closed()

    server = FakeServer(handler)
    try:
        code, _, err = finish(client(server.url))
        assert code == 1
        assert "Error: invalid type: integer `5`, expected a string\n" in err, err
    finally:
        server.close()


def test_a_refused_connection_shows_the_servers_status_and_sentence(tmp_path):
    with Server(tmp_path / "data", token="right") as server:
        code, out, err = finish(client(server.ws_url(token="wrong")))
    assert code == 1
    assert err.splitlines()[-1] == "Error: The server refused the connection with HTTP status 401 (Unauthorized): " \
                                   "invalid or missing token", err


def test_server_error_before_the_join_ends_the_session():
    async def handler(server, ws):
        await welcome_and_join(server, ws)
        await ws.send(json.dumps({"type": "Error", "message": "Name already taken."}))
        await ws.wait_closed()

    server = FakeServer(handler)
    try:
        code, out, err = finish(client(server.url, "--events"))
        assert code == 1
        events = [json.loads(line) for line in out.splitlines()]
        assert {"type": "Error", "message": "Name already taken."} in events
        servers = [e for e in events if e["type"] == "Server"]
        assert [e["message"]["type"] for e in servers] == ["Welcome"]
    finally:
        server.close()


@pytest.mark.parametrize("typed", ["/quit", "lines"])
def test_a_server_that_never_acknowledges_the_join(typed):
    # A "/quit" waits for the session like any line, and the session ends cleanly once the
    # server has taken nothing for a while. Lines typed meanwhile do not hold the 20-second
    # deadline up; the session then fails, and says that they were never sent.
    async def handler(server, ws):
        await welcome_and_join(server, ws)
        await ws.wait_closed()

    server = FakeServer(handler)
    try:
        proc = client(server.url)
        started = time.monotonic()
        proc.stdin.write(b"/quit\n" if typed == "/quit" else b"hello\n" * 3)
        proc.stdin.flush()
        code, out, err = finish(proc, timeout=20 + HANG)
        elapsed = time.monotonic() - started
        if typed == "/quit":
            assert code == 0, err
            assert out.splitlines()[-1] == "Stopping" and err == ""
        else:
            assert code == 1
            # The count comes first; the failure follows (as an event and as the exit's sentence).
            assert err.splitlines()[0] == "Error: 3 typed lines were not sent: the session ended before the " \
                                          "server took them.", err
            assert err.endswith("Error: The server did not acknowledge joining the channel.\n"), err
            assert elapsed >= 19
    finally:
        server.close()


def test_desktop_application_drives_the_session_with_input_lines():
    async def handler(server, ws):
        await welcome_and_join(server, ws)
        await ws.send(json.dumps({"type": "ChannelJoined", "channel_id": "general", "user_id": "u1"}))
        assert (await server.recv(ws))["type"] == "ListHistory"
        assert (await server.recv(ws))["type"] == "ListTasks"
        while True:
            frame = await server.recv(ws)
            if frame["type"] == "LeaveChannel":
                break
            if frame["type"] == "Request":
                await ws.send(json.dumps({"type": "CommandResult", "request_id": frame["request_id"]}))
        await ws.wait_closed()

    server = FakeServer(handler)
    try:
        proc = client(server.url, "--events")
        events, reader = read_events(proc)
        events_until(proc, events, lambda seen: {"type": "State", "state": "Ready", "detail": None} in seen)
        lines = [
            {"request_id": "r1", "text": "hello there"},
            {"request_id": "r2", "text": "/help"},
            {"request_id": "r3", "text": "/nope"},
            {"request_id": "r4", "message": {"type": "ListAgents", "channel_id": "general"}},
            {"request_id": "r5", "context": "shared"},
            {"request_id": "r6", "text": "/task writer Draft :: the notes"},
            {"request_id": "r7", "text": ""},
        ]
        payload = "".join(json.dumps(line) + "\n" for line in lines) + "not json\n"
        proc.stdin.write(payload.encode())
        proc.stdin.flush()
        events_until(proc, events, lambda seen: len([e for e in seen if e["type"] == "Delivery"]) == len(lines) and
                     any(e["type"] == "Error" for e in seen))
        proc.stdin.close()  # end of input shuts the session down
        code = proc.wait(HANG)
        reader.join(HANG)
        err = proc.stderr.read().decode()
        assert code == 0, err
        deliveries = {e["request_id"]: e["error"] for e in events if e["type"] == "Delivery"}
        assert deliveries["r1"] is None and deliveries["r4"] is None and deliveries["r6"] is None
        assert deliveries["r2"] is None
        assert deliveries["r3"] == "Unknown command. Use /help to list commands."
        assert deliveries["r5"] == "Share context with an agent session."
        assert deliveries["r7"] == ""
        assert len([e for e in events if e["type"] == "Delivery"]) == len(lines)
        assert any(e["type"] == "Diagnostic" and e["message"].startswith("Commands: /agents")
                   for e in events)
        assert any(e["type"] == "Error" and e["message"].startswith("Invalid input frame: ")
                   for e in events)
        assert events[0] == {"type": "State", "state": "Connecting", "detail": None}
        assert {"type": "State", "state": "Stopping", "detail": None} in events

        sent = {f.get("request_id"): f["message"] for f in server.received if f["type"] == "Request"}
        assert sent["r1"] == {"type": "SendMessage", "channel_id": "general", "recipient_id": None,
                              "conversation_id": "u1-1", "content": "hello there"}
        assert sent["r4"] == {"type": "ListAgents", "channel_id": "general"}
        assert sent["r6"]["type"] == "CreateTask" and sent["r6"]["task_id"] == "task-u1-1"
        assert sent["r6"]["owner_role"] == "writer" and sent["r6"]["title"] == "Draft"
        assert server.received[-1] == {"type": "LeaveChannel", "channel_id": "general"}
    finally:
        server.close()
