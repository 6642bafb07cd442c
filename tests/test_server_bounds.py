"""What one client can make the server hold or send: the size of a history answer, the bytes
queued for clients that stop reading, and connections that never finish a frame or a request."""

import asyncio
import json
import os
import socket
import time

import websockets

from hub_support import Participant, run
from server_harness import Server, raw_websocket, text_frame

# The History answer is kept to 16 MiB, a quarter of the client's frame limit.
HISTORY_LIMIT = 16 << 20
CLIENT_FRAME_LIMIT = 64 << 20


def write_history(data_dir, count, size):
    """A workspace whose channel "general" holds `count` messages of about `size` bytes."""
    entries = []
    for i in range(count):
        entries.append({"type": "Message", "message_id": f"msg-1-{i}", "channel_id": "general",
                        "user_id": "user-1-1", "sender_name": "Ada", "recipient_id": None,
                        "conversation_id": "c1", "content": f"{i:05d} " + "x" * size, "timestamp": 1000 + i})
    data_dir.mkdir(parents=True, exist_ok=True)
    (data_dir / "workspace.json").write_text(json.dumps({"tasks": {}, "history": {"general": entries}},
                                                        separators=(",", ":")))


def test_a_channel_with_a_huge_history_can_still_be_joined(tmp_path):
    write_history(tmp_path, 400, 500_000)  # about 200 MB
    with Server(tmp_path) as server:
        async def scenario():
            ada = await Participant.enter(server, "Ada")
            for _ in range(2):  # asked twice: the connection survives the first answer
                await ada.send({"type": "ListHistory", "channel_id": "general"})
                text = await asyncio.wait_for(ada.ws.recv(), 60)
                assert len(text) <= HISTORY_LIMIT < CLIENT_FRAME_LIMIT
                frame = json.loads(text)
                assert frame["type"] == "History"
                # Ada's own arrival is the newest entry of all.
                assert frame["messages"][-1]["type"] == "UserJoined"
                numbers = [int(m["content"][:5]) for m in frame["messages"] if m["type"] == "Message"]
                # The newest messages that fit, oldest first.
                assert numbers == list(range(400 - len(numbers), 400))
                assert len(text) + 500_000 > HISTORY_LIMIT  # one more would not have fit
            assert await ada.say("still here") is None
        run(scenario())


def write_tasks(data_dir, count, size):
    """A workspace whose channel "general" holds `count` open tasks of about `size` bytes, created
    in the order of their numbers."""
    tasks = {}
    for i in range(count):
        tasks[f"t{i:04d}"] = {"task_id": f"t{i:04d}", "title": f"task {i}", "description": "d" * size,
                              "owner_role": "qa", "status": "Open", "claimed_by": None, "attempts": 0,
                              "blocked_reason": None, "result": None,
                              "history": [{"timestamp": 1000 + i, "status": "Open", "owner_role": "qa",
                                           "note": "Created"}]}
    data_dir.mkdir(parents=True, exist_ok=True)
    (data_dir / "workspace.json").write_text(json.dumps({"tasks": {"general": tasks}, "history": {}},
                                                        separators=(",", ":")))


def test_a_channel_with_a_huge_task_list_can_still_be_joined(tmp_path):
    write_tasks(tmp_path, 600, 130_000)  # about 78 MB, past the client's frame limit
    with Server(tmp_path) as server:
        async def task_list_text(client):
            while True:
                text = await asyncio.wait_for(client.ws.recv(), 60)
                if json.loads(text)["type"] == "TaskList":
                    return text

        async def scenario():
            ada = await Participant.connect(server.ws_url())
            Participant.opened.append(ada)
            ada.channel, ada.frames = "general", []
            await ada.send({"type": "RegisterAgent", "name": "Ada"})
            await ada.send({"type": "JoinChannel", "channel_id": "general"})
            texts = [await task_list_text(ada)]  # the join's own list
            await ada.send({"type": "ListTasks", "channel_id": "general"})
            texts.append(await task_list_text(ada))  # and one asked for: the connection survived
            for text in texts:
                assert len(text) <= HISTORY_LIMIT < CLIENT_FRAME_LIMIT
                numbers = [int(t["task_id"][1:]) for t in json.loads(text)["tasks"]]
                # The newest tasks that fit, in their order.
                assert numbers == list(range(600 - len(numbers), 600))
                assert len(text) + 130_000 > HISTORY_LIMIT
            assert await ada.say("still here") is None
        run(scenario())


def rss_bytes(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def open_sockets(pid):
    """How many sockets the process holds. A connection the server ended leaves its table at
    once, while its client, whose window is full, may never see the end."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def test_clients_that_stop_reading_are_held_to_the_server_wide_bound(tmp_path, monkeypatch):
    bound = 32 << 20
    monkeypatch.setenv("TARNWELL_MAX_QUEUED_BYTES", str(bound))
    # The sanitizer's quarantine of freed memory would count as the server's own.
    monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16")
    write_history(tmp_path, 4, 500_000)  # each History answer is about 2 MB
    with Server(tmp_path) as server:
        baseline = rss_bytes(server.proc.pid)
        # Each is upgraded once its handshake is answered: the server holds all of them now.
        stalled = [raw_websocket(server.port) for _ in range(60)]
        connected = open_sockets(server.proc.pid)
        # Ten answers each: 20 MB per client stays under its own bound (64 MiB), 1.2 GB in all.
        asks = text_frame(json.dumps({"type": "JoinChannel", "channel_id": "general"}))
        asks += text_frame(json.dumps({"type": "ListHistory", "channel_id": "general"})) * 10
        for i, sock in enumerate(stalled):
            sock.sendall(text_frame(json.dumps({"type": "RegisterAgent", "name": f"stalled{i}"})) + asks)
        peak = baseline
        deadline = time.time() + 300
        while time.time() < deadline:
            peak = max(peak, rss_bytes(server.proc.pid))
            time.sleep(0.1)
            if connected - open_sockets(server.proc.pid) >= 30:
                break
        # The one frame each connection is writing (2 MB each) and the allocator's slack come on
        # top of the bound, not 1.2 GB.
        assert peak - baseline < bound + 60 * (2 << 20) + (128 << 20), (peak - baseline) >> 20
        assert connected - open_sockets(server.proc.pid) >= 30

        async def chat():
            ada = await Participant.enter(server, "Ada")
            bob = await Participant.enter(server, "Bob")
            assert await ada.say("hello Bob") is None
            frame = await bob.next("Message", lambda f: f["content"] == "hello Bob", timeout=30)
            assert frame["sender_name"] == "Ada"
        run(chat())
        for sock in stalled:
            sock.close()


def test_a_frame_sent_one_byte_a_second_is_cut_at_its_deadline(tmp_path):
    """A message must be complete 20 seconds after its first bytes (plus a second per 64 KiB)."""
    with Server(tmp_path) as server:
        async def scenario():
            watcher = await Participant.enter(server, "Watcher")
            slow = raw_websocket(server.port)
            slow.sendall(text_frame(json.dumps({"type": "RegisterAgent", "name": "Slow"})))
            slow.sendall(text_frame(json.dumps({"type": "JoinChannel", "channel_id": "general"})))
            await watcher.next("UserJoined", lambda f: f["name"] == "Slow")
            frame = text_frame(json.dumps({"type": "SendMessage", "channel_id": "general", "conversation_id": "c",
                                           "content": "x" * 200}))
            started = time.monotonic()
            for byte in frame[:-1]:
                slow.send(bytes([byte]))
                try:
                    left = await watcher.next("UserLeft", lambda f: f["name"] == "Slow", timeout=1)
                    break
                except asyncio.TimeoutError:
                    pass
            else:
                raise AssertionError("the slow frame was never cut")
            cut = time.monotonic() - started
            assert left["channel_id"] == "general"
            # Not before its deadline; after it, soon (without a cut the frame takes minutes).
            assert 15 < cut < 60, cut
            # The others go on chatting.
            assert await watcher.say("still served") is None
            slow.close()
        run(scenario())


def test_half_open_requests_at_the_descriptor_limit_lock_nobody_out(tmp_path):
    """A server with 96 descriptors and 200 requests that never end: people still get in and
    chat, and what they say is still written down (the rewrite needs descriptors of its own)."""
    with Server(tmp_path, descriptors=96) as server:
        stalled = []
        for _ in range(200):
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            stalled.append(sock)
        # Until the server has taken in the stalls it makes room for: descriptors are kept back
        # for the hub's own files (the workspace rewrite, the logs) all the while.
        deadline = time.monotonic() + 60
        while True:
            assert len(os.listdir(f"/proc/{server.proc.pid}/fd")) <= 96 - 16
            if open_sockets(server.proc.pid) > 32:  # the stalls do hold what is theirs
                break
            assert time.monotonic() < deadline, open_sockets(server.proc.pid)
            time.sleep(0.05)

        async def chat():
            ada = await asyncio.wait_for(Participant.enter(server, "Ada"), 10)
            bob = await asyncio.wait_for(Participant.enter(server, "Bob"), 10)
            assert await ada.say("hello Bob") is None
            frame = await bob.next("Message", lambda f: f["content"] == "hello Bob")
            assert frame["sender_name"] == "Ada"
        run(chat())
        # The requests that waited longest made room; the newest still wait.
        stalled[0].settimeout(60)
        assert stalled[0].recv(1) == b""
        stalled[-1].settimeout(0.2)
        try:
            stalled[-1].recv(1)
            raise AssertionError("the newest request was dropped")
        except socket.timeout:
            pass
        contents = [m.get("content") for m in server.workspace()["history"]["general"]]
        assert "hello Bob" in contents
        assert server.proc.poll() is None
        for sock in stalled:
            sock.close()
