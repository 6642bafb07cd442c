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
