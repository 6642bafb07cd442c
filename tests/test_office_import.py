"""The office's one-time import of the chat workspace at the first start: a workspace of 10,000
messages is imported in one pass (the whole start writes at most three times the database it
makes), and chat is served as soon as the banner is out."""

import asyncio
import json
import sqlite3
import threading

from server_harness import Client, Server


def workspace(channels, per_channel):
    history = {}
    for c in range(channels):
        channel = f"room-{c}"
        history[channel] = [{"type": "Message", "message_id": f"msg-1-{c}-{i}", "timestamp": 1700000000000 + i,
                             "user_id": "user-1-7", "sender_name": "Ada", "recipient_id": None,
                             "conversation_id": "c1", "channel_id": channel,
                             "content": f"Line {i}: the checks are green and the queue is next. " * 4}
                            for i in range(per_channel)]
    tasks = {"room-0": {f"t{i}": {"task_id": f"t{i}", "title": f"Task {i}", "description": "Review",
                                  "owner_role": "qa", "status": "Open", "claimed_by": None, "attempts": 0,
                                  "blocked_reason": None, "result": None, "history": []} for i in range(50)}}
    return {"tasks": tasks, "history": history}


def written_bytes(pid):
    """Bytes the process has passed to write calls so far (files, sockets and pipes alike)."""
    with open(f"/proc/{pid}/io") as io:
        return int(next(line for line in io if line.startswith("wchar:")).split()[1])


def test_first_start_imports_the_workspace_in_one_pass_and_then_serves_chat(tmp_path):
    original = json.dumps(workspace(2, 5000), separators=(",", ":")).encode()
    (tmp_path / "workspace.json").write_bytes(original)
    server = Server(tmp_path)
    started = {}

    def start():
        server.start()  # returns once the banner is read
        started["written"] = written_bytes(server.proc.pid)
        # Nothing of the import is left for after the banner, where it would hold chat up.
        with sqlite3.connect(tmp_path / "office" / "office.sqlite3") as db:
            started["marker"] = db.execute("SELECT value FROM metadata WHERE key='legacy_import'").fetchone()

    async def first_message():
        # Knocks from the moment the server starts, and says one line as soon as it is let in.
        while True:
            try:
                client = await Client.connect(server.ws_url())
                break
            except OSError:
                await asyncio.sleep(0.01)
        await client.join("room-0")
        await client.request("first", {"type": "SendMessage", "channel_id": "room-0", "recipient_id": None,
                                        "conversation_id": "c1", "content": "hello during the first start"})
        while (frame := await client.recv(timeout=60))["type"] != "CommandResult":
            pass
        await client.close()
        return frame

    starter = threading.Thread(target=start)
    starter.start()
    try:
        frame = asyncio.run(first_message())
        starter.join()
        assert frame["error"] is None, frame
        assert started["marker"] == ("completed",)
        database = tmp_path / "office" / "office.sqlite3"
        with sqlite3.connect(database) as db:
            events = db.execute("SELECT count(*) FROM entities WHERE kind='legacy_event'").fetchone()[0]
            tasks = db.execute("SELECT count(*) FROM entities WHERE kind='legacy_task'").fetchone()[0]
            outbox = db.execute("SELECT count(*) FROM outbox").fetchone()[0]
            marker = db.execute("SELECT value FROM metadata WHERE key='legacy_import'").fetchone()[0]
        assert (events, tasks, outbox, marker) == (10000, 50, 10050, "completed")
        size = database.stat().st_size
        # The database, the copy of the workspace beside it and SQLite's journal: each about once.
        assert started["written"] <= 3 * size, f"{started['written']} bytes written for a {size}-byte database"
        assert (tmp_path / "office" / "workspace.before-office.json").read_bytes() == original
    finally:
        starter.join()
        server.stop()
