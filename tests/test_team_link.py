"""The companion's team link against a scripted fake chat server: the join, command answers
matched by request id, skipped and unparsable frames, task blocks, and the session's end when
only the team connection closes."""

import asyncio
import json

import pytest

from team_support import CLIENT, HARNESS, FakeChat, Program, companion_options, frame, welcome_and_join, workdir


def run(coro):
    return asyncio.run(coro)


def test_join_commands_out_of_order_skipped_frames_block_and_an_unparsable_text():
    seen = {}

    async def script(ws, register, join):
        seen["register"], seen["join"] = register, join
        await welcome_and_join(ws, join)
        seen["after_join"] = [await frame(ws) for _ in range(3)]
        first, second = await frame(ws), await frame(ws)
        seen["requests"] = [first, second]
        await ws.ping()
        await ws.send(b"\x00binary")
        await ws.send(json.dumps({"type": "CommandResult", "request_id": "team-99", "error": "stray"}))
        await ws.send(json.dumps({"type": "CommandResult", "request_id": "team-2", "error": "nope"}))
        await ws.send(json.dumps({"type": "CommandResult", "request_id": "team-1", "error": None}))
        seen["block"] = await frame(ws)
        await ws.send("this is not a server message")
        await ws.wait_closed()  # the link's end closes it

    async def scenario():
        async with FakeChat(script) as chat:
            link = await Program.start(HARNESS, "team-link", *companion_options(chat.url, workdir()))
            for content in ("first", "second"):
                await link.write({"ask": "command", "message": {
                    "type": "SendMessage", "channel_id": "team", "recipient_id": None,
                    "conversation_id": "c-" + content, "content": content}})
            replies = [await link.line(), await link.line()]
            await link.write({"ask": "block", "channel_id": "team", "task_id": "t1", "reason": "no key"})
            ended, _ = await link.until(lambda v: "ended" in v)
            link.proc.stdin.close()
            assert await link.finish() == 0
            return replies

    replies = run(scenario())
    assert seen["register"] == {"type": "RegisterAgent", "name": "comp", "role": None, "is_human": False,
                                "is_companion": True, "capability": None}
    assert seen["join"] == {"type": "JoinChannel", "channel_id": "team"}
    assert seen["after_join"] == [{"type": "ListHistory", "channel_id": "team"},
                                  {"type": "ListTasks", "channel_id": "team"},
                                  {"type": "SetState", "state": "Ready", "used": 0, "max": 0}]
    assert [r["request_id"] for r in seen["requests"]] == ["team-1", "team-2"]
    assert seen["requests"][0]["message"]["content"] == "first"
    # Answered in reverse order, each ask gets its own result; the stray id changes nothing.
    assert sorted(replies, key=lambda r: r["command"]) == [{"reply": "command", "command": 1, "error": None},
                                                          {"reply": "command", "command": 2, "error": "nope"}]
    block = seen["block"]
    assert block["type"] == "UpdateTaskStatus"  # not wrapped in a Request
    assert {k: block[k] for k in ("channel_id", "task_id", "status", "note")} == {
        "channel_id": "team", "task_id": "t1", "status": "Blocked", "note": "no key"}
    assert block.get("result") is None and block.get("attachments", []) == []


def test_views_follow_the_thread_and_updates_reach_the_feed():
    async def script(ws, register, join):
        await welcome_and_join(ws, join, user="me")
        for _ in range(3):
            await frame(ws)
        await ws.send(json.dumps({"type": "AgentList", "channel_id": "team", "agents": [
            {"user_id": "me", "name": "comp", "is_human": False, "role": None, "state": "Ready"},
            {"user_id": "a", "name": "Tess", "is_human": False, "role": "tester", "state": "Ready"}]}))
        request = await frame(ws)
        await ws.send(json.dumps({"type": "CommandResult", "request_id": request["request_id"], "error": None}))
        conversation = request["message"]["conversation_id"]
        await ws.send(json.dumps({"type": "Message", "message_id": "m1", "timestamp": 7, "user_id": "a",
                                  "sender_name": "Tess", "recipient_id": None, "conversation_id": conversation,
                                  "channel_id": "team", "content": "on it"}))
        waiting = {"task_id": "t1", "title": "Fix", "description": "d", "owner_role": "writer", "status": "Open",
                   "history": [], "waiting": "Role"}
        for _ in range(2):
            await ws.send(json.dumps({"type": "TaskUpdated", "channel_id": "team", "task": waiting}))
        # Read in order after both updates: once its line is out, the repeat has been handled.
        await ws.send(json.dumps({"type": "Message", "message_id": "m2", "timestamp": 8, "user_id": "a",
                                  "sender_name": "Tess", "recipient_id": None, "conversation_id": conversation,
                                  "channel_id": "team", "content": "still on it"}))
        await ws.wait_closed()  # open until the link has answered everything and ended

    async def scenario():
        async with FakeChat(script) as chat:
            link = await Program.start(HARNESS, "team-link", *companion_options(chat.url, workdir()))
            await link.write({"ask": "command", "origin": "Phone", "message": {
                "type": "SendMessage", "channel_id": "team", "recipient_id": None,
                "conversation_id": "c1", "content": "@tester go"}})
            update, seen = await link.until(lambda v: "update" in v)
            # The progress feed is printed by its own task, so its line may come before or after
            # the marker's update: wait for both.
            lines = list(seen)
            while not (any("progress" in line for line in lines)
                       and any(line.get("update", {}).get("content") == "still on it" for line in lines)):
                lines.append(await link.line(20))
            await link.write({"ask": "everyone"})
            everyone, rest = await link.until(lambda v: v.get("reply") == "everyone")
            await link.write({"ask": "recent", "limit": 5})
            recent, last = await link.until(lambda v: v.get("reply") == "recent")
            link.kill()
            await link.finish()
            return update, everyone, recent, lines + rest + last

    update, everyone, recent, lines = run(scenario())
    assert update["update"] == {"kind": "Answer", "sender_name": "Tess", "content": "on it", "origin": "Phone"}
    needs = [line["needs_agent"]["task_id"] for line in lines if "needs_agent" in line]
    assert needs == ["t1"]  # the repeat is not queued again
    assert [line["progress"] for line in lines if "progress" in line] == [
        [{"id": "t1", "title": "Fix", "role": "writer", "state": "open", "waitingForOwner": False}]]
    assert everyone["value"] == ["tester"]
    assert recent["value"] == {"messages": [{"content": "on it", "sender": "Tess", "time_ms": 7},
                                            {"content": "still on it", "sender": "Tess", "time_ms": 8}],
                               "untrusted": True}


@pytest.mark.parametrize("answer, error", [
    ({"type": "Welcome", "user_id": "u", "protocol": 1},
     "Incompatible server protocol. Restart the server using this version."),
    ({"type": "Error", "message": "boom"}, "Could not join the team thread 'team': boom"),
    (None, "The connection to the team thread was lost."),
])
def test_join_failures(answer, error):
    async def script(ws, register, join):
        if answer is not None:
            await ws.send(json.dumps(answer))
            await ws.wait_closed()

    async def scenario():
        async with FakeChat(script) as chat:
            link = await Program.start(HARNESS, "team-link", *companion_options(chat.url, workdir()))
            result = await link.line()
            return result, await link.finish()

    result, status = run(scenario())
    assert (result, status) == ({"error": error}, 1)


def owner_or_team(on_team):
    """The companion's own session joins "owner" and gets a normal join; `on_team` scripts the
    team link's connection."""
    async def script(ws, register, join):
        if join["channel_id"] == "owner":
            await welcome_and_join(ws, join, user="u-owner")
            try:
                async for _ in ws:
                    pass
            except Exception:
                pass
        else:
            await on_team(ws, join)
    return script


def test_closing_only_the_team_connection_ends_the_companion_session():
    async def on_team(ws, join):
        await welcome_and_join(ws, join)
        for _ in range(3):
            await frame(ws)
        await asyncio.sleep(0.5)
        await ws.close()

    async def scenario():
        async with FakeChat(owner_or_team(on_team)) as chat:
            companion = await Program.start(HARNESS, "companion", *companion_options(chat.url, workdir(), "--events"))
            return await companion.finish(), companion

    status, companion = run(scenario())
    assert status == 1
    assert companion.stderr_lines[-1] == "Error: The connection to the team thread closed. Restart the companion."


def test_a_silent_team_thread_ends_the_shipped_client_after_fifteen_seconds():
    async def on_team(ws, join):
        await ws.wait_closed()  # silent for good: only the client's own wait can end it

    async def scenario():
        async with FakeChat(owner_or_team(on_team)) as chat:
            client = await Program.start(CLIENT, *companion_options(chat.url, workdir(), "--backend", "cli",
                                                                     "--command", "claude"))
            started = asyncio.get_running_loop().time()
            status = await client.finish(timeout=120)
            return status, asyncio.get_running_loop().time() - started, client

    status, took, client = run(scenario())
    assert status == 1
    assert client.stderr_lines[-1] == "Error: The team thread did not answer. Check the local server."
    assert took >= 14
