"""Websocket sessions against the built server with python3-websockets: admission, welcome,
joining, names, requests and their replay, frame limits, departures and restarts."""

import asyncio
import json
import time

import pytest
import websockets

from server_harness import Client, Server, curl, raw_websocket, run, text_frame


@pytest.fixture
def server(tmp_path):
    with Server(tmp_path / "data") as s:
        yield s


def test_token_rule(tmp_path):
    async def scenario(server):
        for url in (server.ws_url(token=""), server.ws_url(token="wrong"),
                    f"ws://127.0.0.1:{server.port}/ws"):
            with pytest.raises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(url)
            assert refused.value.status_code == 401
        client = await Client.connect(server.ws_url())
        await client.close()

    with Server(tmp_path, token="s3cret") as server:
        status, _, body = curl(f"http://127.0.0.1:{server.port}/ws?token=nope",
                               "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                               "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
        assert (status, body) == (401, b"invalid or missing token")
        run(scenario(server))


def test_token_is_ignored_without_a_configured_one(server):
    async def scenario():
        client = await Client.connect(server.ws_url(token="anything"))
        await client.close()
    run(scenario())


def test_welcome_is_first_and_user_ids_count_connections(server):
    async def scenario():
        first = await websockets.connect(server.ws_url())
        welcome = json.loads(await first.recv())
        assert welcome["type"] == "Welcome"
        assert welcome["protocol"] == 2
        assert welcome["capabilities"] == ["message-timestamps", "image-attachments", "file-attachments"]
        assert welcome["user_id"].startswith("user-") and welcome["user_id"].endswith("-1")
        second = await Client.connect(server.ws_url())
        assert second.user_id.endswith("-2")
        assert second.user_id.rsplit("-", 1)[0] == welcome["user_id"].rsplit("-", 1)[0]
        await first.close()
        await second.close()
    run(scenario())


def test_join_order_for_the_joiner_and_the_others(server):
    async def scenario():
        ada = await Client.connect(server.ws_url())
        await ada.register("Ada", is_human=True)
        frames = await ada.join("general")
        assert [f["type"] for f in frames] == ["UserJoined", "ChannelJoined", "AgentList", "TaskList"]
        assert frames[0] == {"type": "UserJoined", "channel_id": "general", "user_id": ada.user_id,
                             "name": "Ada", "is_human": True}
        assert frames[1] == {"type": "ChannelJoined", "channel_id": "general", "user_id": ada.user_id}
        assert frames[2]["agents"] == [{"user_id": ada.user_id, "name": "Ada", "is_human": True, "role": None,
                                        "state": "Ready", "capability": None, "used": 0, "max": 0}]
        assert frames[3] == {"type": "TaskList", "channel_id": "general", "tasks": []}

        bot = await Client.connect(server.ws_url())
        await bot.register("bot", role="qa", capability="implement")
        frames = await bot.join("general")
        assert [f["type"] for f in frames] == ["UserJoined", "ChannelJoined", "AgentList", "TaskList"]
        # Sorted by lower-cased name; an agent joins as Connecting, with no capability until SetState.
        assert [(a["name"], a["state"], a["capability"]) for a in frames[2]["agents"]] == [
            ("Ada", "Ready", None), ("bot", "Connecting", None)]
        seen = await ada.recv_until("TaskList")
        assert [f["type"] for f in seen] == ["UserJoined", "AgentList", "TaskList"]
        assert seen[0]["name"] == "bot" and seen[0]["is_human"] is False

        await bot.send({"type": "SetState", "state": "Ready", "used": 3, "max": 10})
        for client in (ada, bot):
            roster = await client.recv()
            assert roster["type"] == "AgentList"
            assert roster["agents"][1]["capability"] == "implement"
            assert (roster["agents"][1]["used"], roster["agents"][1]["max"]) == (3, 10)
            assert (await client.recv())["type"] == "TaskList"

        # Joining again only repeats the roster, to everybody.
        await bot.send({"type": "JoinChannel", "channel_id": "general"})
        for client in (ada, bot):
            assert [f["type"] for f in await client.recv_until("TaskList")] == ["AgentList", "TaskList"]
        await ada.quiet()
        for c in (ada, bot):
            await c.close()
    run(scenario())


def test_registration_and_channel_refusals(server):
    async def scenario():
        c = await Client.connect(server.ws_url())
        cases = [
            ({"type": "RegisterAgent", "name": "   "}, "Name must contain 1–64 characters."),
            ({"type": "RegisterAgent", "name": "x" * 65}, "Name must contain 1–64 characters."),
            ({"type": "RegisterAgent", "name": "A", "is_human": True, "is_companion": True},
             "A companion cannot register as a human."),
            ({"type": "RegisterAgent", "name": "A", "is_companion": True, "role": "qa"},
             "The companion delegates work and cannot hold a team role."),
            ({"type": "RegisterAgent", "name": "A", "role": "q a"},
             "Role must be a handle containing letters, numbers, '-' or '_'."),
            ({"type": "JoinChannel", "channel_id": "  "}, "Channel must contain 1–128 printable characters."),
            ({"type": "JoinChannel", "channel_id": "c" * 129}, "Channel must contain 1–128 printable characters."),
            ({"type": "JoinChannel", "channel_id": "a\tb"}, "Channel must contain 1–128 printable characters."),
            ({"type": "ListAgents", "channel_id": "Ops"}, "Join 'Ops' first."),
            ({"type": "LeaveChannel", "channel_id": "Ops"}, "Join 'Ops' first."),
            ({"type": "SendMessage", "channel_id": "Ops", "conversation_id": "c", "content": ""}, "Join 'Ops' first."),
        ]
        for frame, error in cases:
            await c.send(frame)
            assert await c.recv() == {"type": "Error", "message": error}, frame
        await c.register("  Ada  ", is_human=True, role="front-end_2")
        await c.join("c" * 128)
        await c.register("Ada")
        assert await c.recv() == {"type": "Error", "message": "Names cannot change after joining."}
        await c.send({"type": "ListAgents", "channel_id": "c" * 128})
        roster = await c.recv()
        assert roster["agents"][0]["name"] == "Ada" and roster["agents"][0]["role"] == "front-end_2"
        await c.close()
    run(scenario())


def test_name_clashes_and_the_single_companion(server):
    async def scenario():
        ada = await Client.connect(server.ws_url())
        await ada.register("Ada")
        await ada.join("lobby")
        other = await Client.connect(server.ws_url())
        await other.register("ADA")
        await other.send({"type": "JoinChannel", "channel_id": "lobby"})
        assert await other.recv() == {"type": "Error", "message": "'ADA' is already in 'lobby'."}
        # The same name is free in another channel.
        assert (await other.join("elsewhere"))[0]["type"] == "UserJoined"

        boss = await Client.connect(server.ws_url())
        await boss.register("Boss", is_companion=True)
        await boss.join("lobby")
        second = await Client.connect(server.ws_url())
        await second.register("Deputy", is_companion=True)
        await second.send({"type": "JoinChannel", "channel_id": "lobby"})
        assert await second.recv() == {
            "type": "Error",
            "message": "A companion is already in 'lobby'. Only one companion can manage a channel."}
        await boss.close()
        assert (await ada.recv_until("UserLeft"))[-1]["name"] == "Boss"
        # The departure ends with the channel's new roster; until Ada has it, that roster could
        # still reach a newcomer too.
        departure = await ada.recv_until("TaskList")
        assert [f["type"] for f in departure] == ["AgentList", "TaskList"]
        assert [a["name"] for a in departure[0]["agents"]] == ["Ada"]
        frames = await second.join("lobby")
        assert [f["type"] for f in frames] == ["UserJoined", "ChannelJoined", "AgentList", "TaskList"]
        companion = [a for a in frames[2]["agents"] if a["name"] == "Deputy"][0]
        assert companion["is_companion"] is True and companion["is_human"] is False
        for c in (ada, other, second):
            await c.close()
    run(scenario())


def test_request_ids_and_replay(server):
    async def scenario():
        c = await Client.connect(server.ws_url())
        await c.request("join-1", {"type": "JoinChannel", "channel_id": "general"})
        frames = await c.recv_until("CommandResult")
        assert [f["type"] for f in frames] == ["UserJoined", "ChannelJoined", "AgentList", "TaskList",
                                               "CommandResult"]
        first = frames[-1]
        assert first == {"type": "CommandResult", "request_id": "join-1", "error": None}
        # The repeat is answered alike and has no effect of its own.
        await c.request("join-1", {"type": "JoinChannel", "channel_id": "general"})
        assert await c.recv() == first
        await c.quiet()

        await c.request("nested", {"type": "Request", "request_id": "x", "message": {"type": "Typing", "channel_id": "g"}})
        refused = await c.recv()
        assert refused == {"type": "CommandResult", "request_id": "nested", "error": "Nested requests are not allowed."}
        await c.request("nested", {"type": "Typing", "channel_id": "g"})
        assert await c.recv() == refused

        await c.request("r" * 129, {"type": "Typing", "channel_id": "g"})
        assert await c.recv() == {"type": "Error", "message": "Request ID must contain 1–128 characters"}
        await c.request("", {"type": "Typing", "channel_id": "g"})
        assert await c.recv() == {"type": "Error", "message": "Request ID must contain 1–128 characters"}
        await c.request("r" * 128, {"type": "Typing", "channel_id": "g"})
        assert await c.recv() == {"type": "CommandResult", "request_id": "r" * 128, "error": None}
        await c.request("list", {"type": "ListAgents", "channel_id": "nowhere"})
        assert await c.recv() == {"type": "CommandResult", "request_id": "list", "error": "Join 'nowhere' first."}
        # A bare Typing gets no answer at all.
        await c.send({"type": "Typing", "channel_id": "general"})
        await c.quiet()
        await c.close()
    run(scenario())


def test_malformed_and_binary_frames_keep_the_connection(server):
    async def scenario():
        c = await Client.connect(server.ws_url())
        for text in ("hello", '{"channel_id":"g"}', '{"type":"Nope"}', '{"type":"JoinChannel"}', "[]"):
            await c.send(text)
            error = await c.recv()
            assert error["type"] == "Error"
            assert error["message"].startswith("Invalid client message: "), error
        await c.ws.send(b"\x00\x01binary")
        await c.quiet()
        await c.register("Still")
        assert (await c.join("here"))[0]["name"] == "Still"
        await c.close()
    run(scenario())


def test_frame_limit(server):
    async def scenario():
        c = await Client.connect(server.ws_url())
        # Exactly 5 MiB is read (and refused as a message); one byte more ends the connection.
        await c.send("x" * (5 * 1024 * 1024))
        assert (await c.recv(timeout=30))["message"].startswith("Invalid client message: ")
        with pytest.raises(websockets.ConnectionClosed) as closed:
            # The server may close while the frame is still being sent.
            await c.send("x" * (5 * 1024 * 1024 + 1))
            await c.recv(timeout=30)
        assert closed.value.rcvd is None or closed.value.rcvd.code == 1009
        # The server goes on serving others.
        other = await Client.connect(server.ws_url())
        await other.close()
    run(scenario())


def test_disconnect_tells_the_others(server):
    async def scenario():
        stay = await Client.connect(server.ws_url())
        await stay.register("Stay")
        await stay.join("a")
        await stay.join("b")
        go = await Client.connect(server.ws_url())
        await go.register("Go")
        await go.join("a")
        await go.join("b")
        for _ in range(2):
            await stay.recv_until("TaskList")
        await go.ws.close()
        # Both channels are left: UserLeft, then the new roster, per channel.
        left = {}
        for _ in range(2):
            frames = await stay.recv_until("TaskList")
            assert [f["type"] for f in frames] == ["UserLeft", "AgentList", "TaskList"]
            assert frames[0]["user_id"] == go.user_id and frames[0]["name"] == "Go"
            assert [a["name"] for a in frames[1]["agents"]] == ["Stay"]
            left[frames[0]["channel_id"]] = True
        assert set(left) == {"a", "b"}
        # LeaveChannel: the leaver hears nothing, the others the same three frames.
        await stay.send({"type": "LeaveChannel", "channel_id": "a"})
        await stay.quiet()
        await stay.close()
    run(scenario())


def test_restart_restores_history(tmp_path):
    async def first_run(server):
        c = await Client.connect(server.ws_url())
        await c.register("Ada", is_human=True)
        await c.join("general")
        await c.close()
        return c.user_id

    server = Server(tmp_path)
    with server:
        user_id = run(first_run(server))
        # The departure is recorded before the next start: in the workspace, and then in the
        # channel's log, whose line follows the rewrite.
        log = tmp_path / "logs" / "general.log"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            history = server.workspace()["history"].get("general", [])
            if len(history) == 2 and log.exists() and len(log.read_text().splitlines()) == 2:
                break
            time.sleep(0.05)
        server.restart()
        history = server.workspace()["history"]["general"]
        assert [m["type"] for m in history] == ["UserJoined", "UserLeft"]
        assert history[0] == {"type": "UserJoined", "channel_id": "general", "user_id": user_id, "name": "Ada",
                              "is_human": True}
        assert (tmp_path / "workspace.json.bak").exists()
        logs = list((tmp_path / "logs").iterdir())
        assert [p.name for p in logs] == ["general.log"]
        lines = logs[0].read_text().splitlines()
        assert lines[0].endswith("] * Ada joined") and lines[1].endswith("] * Ada left")


def test_a_client_that_stops_reading_is_disconnected(server):
    """Its queue of unsent frames is bounded (64 MiB); the server ends that connection alone."""
    async def scenario():
        members = []
        for i in range(60):
            c = await Client.connect(server.ws_url())
            await c.register(f"member-{i:02d}-" + "n" * 54)
            await c.join("crowd")
            members.append(c)
        stalled = raw_websocket(server.port)
        # Each answer carries the 61-member roster (about 12 KiB); 12,000 of them are twice the bound.
        burst = text_frame(json.dumps({"type": "JoinChannel", "channel_id": "crowd"}))
        burst += text_frame(json.dumps({"type": "ListAgents", "channel_id": "crowd"})) * 12000
        try:
            await asyncio.get_running_loop().run_in_executor(None, stalled.sendall, burst)
        except OSError:
            pass  # the server may already have ended the connection
        # Without reading a thing, the stalled participant is made to leave the channel.
        watcher = members[0]
        while True:
            frame = await watcher.recv(timeout=120)
            if frame["type"] == "UserLeft":
                break
        assert frame["name"].startswith("user-")
        stalled.settimeout(30)
        with pytest.raises(OSError):
            while stalled.recv(65536):
                pass
            raise ConnectionResetError("closed")
        stalled.close()
        # The others are still served.
        fresh = await Client.connect(server.ws_url())
        await fresh.close()
        for c in members:
            c.ws.transport.abort()  # their unread frames would hold up a closing handshake
    run(scenario())
