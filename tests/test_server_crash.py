"""Crash safety: a server killed with SIGKILL in the middle of a stream of recorded events comes
back with a readable workspace holding every recorded frame that any client had received."""

import asyncio
import json

import websockets

from server_harness import Client, Server, run

RECORDED = {"Message", "UserJoined", "UserLeft", "TaskUpdated"}


def test_sigkill_mid_stream_loses_nothing_that_was_delivered(tmp_path):
    server = Server(tmp_path)
    received = []

    async def churn(index, stop):
        # Joins, says one line and leaves, over and over; each turn records three entries.
        n = 0
        while not stop.is_set():
            try:
                c = await Client.connect(server.ws_url())
                await c.register(f"worker-{index}-{n}")
                await c.send({"type": "JoinChannel", "channel_id": "stream"})
                await c.recv_until("TaskList")
                await c.send({"type": "SendMessage", "channel_id": "stream", "conversation_id": "c",
                              "content": f"line {index}-{n}"})
                await c.recv_until("Message")
                await c.close()
            except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
                return
            n += 1

    async def watch(observer):
        try:
            while True:
                frame = await observer.recv(timeout=30)
                if frame["type"] in RECORDED:
                    received.append(frame)
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            return

    async def scenario():
        observer = await Client.connect(server.ws_url())
        await observer.register("observer")
        await observer.join("stream")
        stop = asyncio.Event()
        watcher = asyncio.create_task(watch(observer))
        churners = [asyncio.create_task(churn(i, stop)) for i in range(6)]
        while len(received) < 60:
            await asyncio.sleep(0.02)
        server.kill()  # SIGKILL while the churners are still going
        stop.set()
        await asyncio.gather(*churners, return_exceptions=True)
        await watcher

    with server:
        run(scenario())
        assert len(received) >= 60
        assert any(m["type"] == "Message" for m in received)
        server.restart()  # start-up refuses an unreadable workspace
        history = server.workspace()["history"]["stream"]
        # Every frame delivered before the kill was recorded before it was delivered.
        stored = {json.dumps(m, sort_keys=True) for m in history}
        missing = [m for m in received if json.dumps(m, sort_keys=True) not in stored]
        assert missing == []


def test_sigkill_during_group_commits_keeps_every_delivered_message_in_one_order(tmp_path):
    # 16 members send into one channel at once, so rewrites carry batches of several messages.
    # Each member keeps every message it received, in arrival order; after the kill the synced
    # history must hold all of them, and each member's order must be the history's order.
    server = Server(tmp_path)
    senders = 16
    seen = [[] for _ in range(senders)]

    async def member(index, ready, stop):
        c = await Client.connect(server.ws_url())
        await c.register(f"sender-{index}")
        await c.join("burst")
        ready.release()
        n = 0
        try:
            while not stop.is_set():
                await c.send({"type": "SendMessage", "channel_id": "burst", "conversation_id": "c",
                              "content": f"from {index} number {n}"})
                n += 1
                # Reads until its own message comes back, keeping everything on the way.
                while True:
                    frame = await c.recv(timeout=30)
                    if frame["type"] == "Message":
                        seen[index].append(frame["message_id"])
                        if frame["user_id"] == c.user_id:
                            break
        except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
            return

    async def scenario():
        ready = asyncio.Semaphore(0)
        stop = asyncio.Event()
        tasks = [asyncio.create_task(member(i, ready, stop)) for i in range(senders)]
        for _ in range(senders):
            await ready.acquire()
        while sum(len(s) for s in seen) < 100 * senders:
            await asyncio.sleep(0.01)
        server.kill()
        stop.set()
        await asyncio.gather(*tasks, return_exceptions=True)

    with server:
        run(scenario())
        server.restart()
        history = [m["message_id"] for m in server.workspace()["history"]["burst"] if m["type"] == "Message"]
        position = {message_id: i for i, message_id in enumerate(history)}
        assert len(position) == len(history)
        for index, ids in enumerate(seen):
            assert ids, f"sender {index} received nothing"
            missing = [m for m in ids if m not in position]
            assert missing == [], f"sender {index} received messages that were not stored"
            order = [position[m] for m in ids]
            assert order == sorted(order), f"sender {index} received messages out of history order"
