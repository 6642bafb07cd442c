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


def test_sigkill_mid_burst_of_pipelined_task_changes_keeps_what_was_acknowledged(tmp_path):
    # Four people each keep 32 status updates of their own task in flight, and two agents keep
    # as many updates of those tasks in flight, which are refused (an agent may update only a
    # task it holds). The server is killed mid-burst. After the restart every update that was
    # acknowledged is in the task's history, in the order it was sent, and none that was refused.
    server = Server(tmp_path)
    people, agents, window = 4, 2, 32
    acknowledged = [[] for _ in range(people)]
    refused = []

    created = []
    everyone_created = asyncio.Event()

    async def burst(index, human, stop):
        c = await Client.connect(server.ws_url())
        await c.register(f"{'lead' if human else 'agent'}-{index}", is_human=human)
        await c.join("burst")
        if human:
            await c.request("create", {"type": "CreateTask", "channel_id": "burst", "task_id": f"t{index}",
                                       "title": "Burst", "description": "Many updates", "owner_role": "qa"})
            while (frame := await c.recv(timeout=30))["type"] != "CommandResult":
                pass
            assert frame["error"] is None, frame
            created.append(index)
            if len(created) == people:
                everyone_created.set()
        await everyone_created.wait()  # every task exists before anybody updates one
        in_flight = {}
        n = 0
        try:
            while not stop.is_set():
                while len(in_flight) < window:
                    note = f"{'ok' if human else 'refused'} {index}-{n}"
                    task = f"t{index if human else n % people}"
                    in_flight[f"u{n}"] = (task, note)
                    await c.request(f"u{n}", {"type": "UpdateTaskStatus", "channel_id": "burst", "task_id": task,
                                              "status": "Open", "note": note})
                    n += 1
                frame = await c.recv(timeout=30)
                if frame["type"] != "CommandResult":
                    continue
                task, note = in_flight.pop(frame["request_id"])
                if frame["error"] is None:
                    assert human, frame
                    acknowledged[index].append(note)
                else:
                    assert frame["error"] == "Task updates must come from its active worker or a human.", frame
                    refused.append(note)
        except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
            return

    async def scenario():
        stop = asyncio.Event()
        members = [asyncio.create_task(burst(i, True, stop)) for i in range(people)]
        members += [asyncio.create_task(burst(i, False, stop)) for i in range(agents)]
        while sum(len(a) for a in acknowledged) < 400 or len(refused) < 100:
            assert not any(m.done() for m in members), [m.result() for m in members if m.done()]
            await asyncio.sleep(0.01)
        server.kill()  # SIGKILL with every member's window still full
        stop.set()
        await asyncio.gather(*members, return_exceptions=True)

    with server:
        run(scenario())
        server.restart()
        tasks = server.workspace()["tasks"]["burst"]
        stored = {t: [h["note"] for h in task["history"]] for t, task in tasks.items()}
        for index, notes in enumerate(acknowledged):
            assert notes, f"person {index} had nothing acknowledged"
            kept = [note for note in stored[f"t{index}"] if note.startswith("ok ")]
            # What was acknowledged is there, in order; only the last unanswered ones may follow.
            assert kept[:len(notes)] == notes, f"person {index} lost acknowledged updates"
        assert refused
        assert not [note for notes in stored.values() for note in notes if note.startswith("refused ")]
