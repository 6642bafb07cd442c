"""The task scenario against the built server: a person, agents with roles and the companion
create, claim, update, hand off and retry tasks while the roster changes."""

import ctypes
import hashlib
import json
import os
import struct

from hub_support import Participant, png, run
from server_harness import Server

REFUSED_UPDATE = "Task updates must come from its active worker or a human."


def waiting(frame, task_id):
    task = next(t for t in frame["tasks"] if t["task_id"] == task_id)
    return task.get("waiting"), task["blocked_reason"]

async def task_list(p):
    assert await p.task("ListTasks") is None
    return await p.next("TaskList")

async def cycle_claims(agent, task_id, times):
    """Claims and releases the task `times` times, ending claimed."""
    for i in range(times):
        assert await agent.task("ClaimTask", task_id=task_id) is None, i
        if i < times - 1:
            assert await agent.task("UpdateTaskStatus", task_id=task_id, status="Open") is None

def test_task_scenario(tmp_path):
    server = Server(tmp_path / "data")
    with server:
        async def scenario():
            human = await Participant.enter(server, "Hana", is_human=True)
            companion = await Participant.enter(server, "Cora", is_companion=True)

            # Creation rules.
            create = {"task_id": "t1", "title": "Check login", "description": "Try the login page", "owner_role": "qa"}
            assert await companion.task("CreateTask", **create) is None
            created = await human.next("TaskUpdated")
            assert created["note"] == "Created"
            assert [h["note"] for h in created["task"]["history"]] == ["Created"]
            assert created["task"]["history"][0]["status"] == "Open"
            assert (created["task"]["waiting"], created["task"]["blocked_reason"]) == ("Role", "Waiting for role: qa")
            assert await human.task("CreateTask", **create) == "Task ID already exists in this channel."
            assert await human.task("CreateTask", **{**create, "owner_role": "q a"}) == \
                "Role must be a handle containing letters, numbers, '-' or '_'."
            assert await human.task("CreateTask", **{**create, "task_id": "x" * 129}) == \
                "Task needs an ID, title, and description within the supported limits."

            # Waiting texts follow the roster: a person with the role, then a busy agent, then a ready one.
            reviewer = await Participant.enter(server, "Rui", is_human=True, role="qa")
            assert waiting(await human.next("TaskList"), "t1") == ("Human", "Awaiting human role: qa")
            agent = await Participant.enter(server, "Ada", role="QA", capability="implement")
            assert waiting(await human.next("TaskList"), "t1") == ("Worker", "Waiting for an available qa worker")
            assert await agent.ask({"type": "SetState", "state": "Ready", "used": 0, "max": 5}) is None
            assert waiting(await human.next("TaskList"), "t1") == (None, None)
            dev = await Participant.enter(server, "Dev", role="dev")
            assert await dev.ask({"type": "SetState", "state": "Ready", "used": 0, "max": 5}) is None
            assert await agent.task("CreateTask", **{**create, "task_id": "t9"}) == \
                "Tasks must be created by a human participant or the companion."

            # Claims.
            assert await companion.task("ClaimTask", task_id="t1") == \
                "The companion assigns work to the team and cannot claim it."
            assert await human.task("ClaimTask", task_id="t1") == "A task worker must have a role."
            assert await reviewer.task("ClaimTask", task_id="t1") == "Humans can update task status manually."
            assert await dev.task("ClaimTask", task_id="t1") == "Task belongs to another role."
            assert await agent.task("ClaimTask", task_id="nope") == "Task does not exist in this channel."
            await human.drop()
            assert await agent.task("ClaimTask", task_id="t1") is None
            claimed = await human.next("TaskUpdated")
            assert claimed["note"] == "Picked up by Ada"
            assert (claimed["task"]["status"], claimed["task"]["claimed_by"], claimed["task"]["attempts"]) == \
                ("InProgress", agent.user_id, 1)
            assert await dev.task("ClaimTask", task_id="t1") == "Task already claimed or no longer open."

            # Edit and retry wait for the worker.
            assert await human.task("EditTask", task_id="t1", title="New", description="New") == \
                "Stop or finish the active worker before editing."
            assert await companion.task("RetryTask", task_id="t1") == "Task is already running."
            assert await agent.task("EditTask", task_id="t1", title="New", description="New") == \
                "Only a human or the companion can edit the assignment."

            # Status updates: only the holder or a person.
            for other in (dev, companion):
                assert await other.task("UpdateTaskStatus", task_id="t1", status="Done") == REFUSED_UPDATE
            assert await companion.task("UpdateTaskStatus", task_id="t1", status="Blocked", note="x") == REFUSED_UPDATE

            # Result files: five images named, four looked at, sizes fixed, a bad one dropped.
            images = [png(10 + i, 10) for i in range(5)]
            for i, image in enumerate(images):
                assert await agent.send_image(image, filename=f"shot{i}.png") is None
            digests = [hashlib.sha256(image).hexdigest() for image in images]
            files = [{"filename": f"shot{i}.png", "mime_type": "image/png", "byte_size": 1, "sha256": d}
                     for i, d in enumerate(digests)]
            files[1]["filename"] = "shot1.jpg"
            await human.drop()
            assert await agent.task("UpdateTaskStatus", task_id="t1", status="Blocked", note="Need a password",
                                    result="half done", attachments=files) is None
            update = await human.next("TaskUpdated")
            assert update["note"] == "Need a password"
            task = update["task"]
            assert (task["status"], task["claimed_by"], task["blocked_reason"], task["result"]) == \
                ("Blocked", None, "Need a password", "half done")
            assert [a["sha256"] for a in task["attachments"]] == [digests[0], digests[2], digests[3]]
            assert [a["byte_size"] for a in task["attachments"]] == [len(images[0]), len(images[2]), len(images[3])]
            assert "waiting" not in task
            assert task["history"][-1]["note"] == "Need a password"

            # More files: the newest four are kept.
            more = [{"filename": "shot4.png", "mime_type": "image/png", "byte_size": 0, "sha256": digests[4]},
                    {"filename": "again0.png", "mime_type": "image/png", "byte_size": 0, "sha256": digests[0]}]
            await human.drop()
            assert await human.task("UpdateTaskStatus", task_id="t1", status="Done", attachments=more) is None
            done = await human.next("TaskUpdated")
            assert done["note"] is None
            assert done["task"]["history"][-1]["note"] == "Status updated"
            assert [a["sha256"] for a in done["task"]["attachments"]] == [digests[2], digests[3], digests[4], digests[0]]
            assert done["task"]["attachments"][-1]["filename"] == "again0.png"

            # Retry reopens a finished task and keeps its result and files.
            await human.drop()
            assert await companion.task("RetryTask", task_id="t1") is None
            retried = (await human.next("TaskUpdated"))["task"]
            assert (retried["status"], retried["attempts"], retried["result"]) == ("Open", 0, "half done")
            assert len(retried["attachments"]) == 4
            assert await human.task("EditTask", task_id="t1", title="Check login again", description="Again") is None

            # The claim budget: the 12th claim works, a handoff then blocks; Retry resets it.
            assert await human.task("CreateTask", task_id="t2", title="Flaky", description="Run it",
                                    owner_role="qa") is None
            await cycle_claims(agent, "t2", 12)
            await human.drop()
            assert await agent.task("HandoffTask", task_id="t2", to_role="qa", note=None) is None
            blocked = (await human.next("TaskUpdated"))["task"]
            assert (blocked["status"], blocked["blocked_reason"], blocked["attempts"]) == \
                ("Blocked", "Handoff budget reached. Review the task and Retry.", 12)
            assert blocked["history"][-1]["note"] == "Handed off"
            assert await human.task("UpdateTaskStatus", task_id="t2", status="Open") is None
            assert waiting(await task_list(human), "t2") == ("Budget", "Handoff budget reached. Review and Retry.")
            assert await agent.task("ClaimTask", task_id="t2") == \
                "Task reached its handoff budget. Review it and use Retry."
            assert await human.task("RetryTask", task_id="t2") is None
            assert await agent.task("ClaimTask", task_id="t2") is None

            # Handoff to another role, who picks it up.
            assert await dev.task("HandoffTask", task_id="t2", to_role="dev") == REFUSED_UPDATE
            assert await agent.task("HandoffTask", task_id="t2", to_role="bad role") == \
                "Role must be a handle containing letters, numbers, '-' or '_'."
            assert await agent.task("HandoffTask", task_id="t2", to_role="dev", note="over to you",
                                    result="repro steps") is None
            assert await dev.task("ClaimTask", task_id="t2") is None

            # The companion may block an open task nobody holds.
            assert await human.task("CreateTask", task_id="t3", title="Later", description="Not yet",
                                    owner_role="qa") is None
            assert await companion.task("UpdateTaskStatus", task_id="t3", status="Done") == REFUSED_UPDATE
            assert await companion.task("UpdateTaskStatus", task_id="t3", status="Blocked",
                                        note="Waiting on legal") is None

            # Tasks list in creation order.
            listed = await task_list(human)
            assert [t["task_id"] for t in listed["tasks"]] == ["t1", "t2", "t3"]

            # A disconnect requeues what the worker held, then announces the departure.
            await human.drop()
            await dev.close()
            requeued = await human.next("TaskUpdated")
            assert requeued["note"] == "Worker disconnected"
            assert (requeued["task"]["task_id"], requeued["task"]["status"], requeued["task"]["claimed_by"]) == \
                ("t2", "Open", None)
            assert requeued["task"]["history"][-1]["note"] == "Worker disconnected; assignment requeued."
            left = await human.next("UserLeft")
            assert left["name"] == "Dev"
            after = await human.next("TaskList")
            assert waiting(after, "t2") == ("Role", "Waiting for role: dev")

            # A failed workspace write refuses the command and changes nothing.
            before = await task_list(human)
            blocker = server.data_dir / "workspace.tmp"
            blocker.mkdir()
            try:
                error = await agent.task("ClaimTask", task_id="t1")
                assert error is not None and error.startswith("Could not save task/history data: "), error
                error = await human.task("CreateTask", task_id="t4", title="New", description="New", owner_role="qa")
                assert error is not None and error.startswith("Could not save task/history data: "), error
                assert (await task_list(human))["tasks"] == before["tasks"]
            finally:
                blocker.rmdir()
            assert await agent.task("ClaimTask", task_id="t1") is None
            # The server goes away while the worker still holds t1.
            server.kill()
        run(scenario())

        # The next start reopens what was left in progress.
        assert server.workspace()["tasks"]["general"]["t1"]["status"] == "InProgress"
        server.restart()
        stored = server.workspace()["tasks"]["general"]["t1"]
        assert (stored["status"], stored["claimed_by"]) == ("Open", None)
        assert stored["history"][-1]["note"] == "Worker disconnected; assignment requeued after restart."

def test_departure_leaves_other_claims_alone(tmp_path):
    with Server(tmp_path / "data") as server:
        async def scenario():
            human = await Participant.enter(server, "Hana", is_human=True)
            first = await Participant.enter(server, "One", role="qa")
            second = await Participant.enter(server, "Two", role="qa")
            assert await human.task("CreateTask", task_id="t1", title="T", description="D", owner_role="qa") is None
            assert await first.task("ClaimTask", task_id="t1") is None
            assert await first.task("HandoffTask", task_id="t1", to_role="qa") is None
            assert await second.task("ClaimTask", task_id="t1") is None
            await human.drop()
            await first.close()
            await human.next("UserLeft")
            await human.none_of("TaskUpdated")
            listed = await task_list(human)
            task = listed["tasks"][0]
            assert (task["status"], task["claimed_by"]) == ("InProgress", second.user_id)
        run(scenario())


class Renames:
    """Counts the files renamed into a folder, by name, through inotify: each workspace rewrite
    ends with exactly one rename of its temporary file over "workspace.json"."""

    IN_MOVED_TO = 0x80
    IN_NONBLOCK = 0o4000

    def __init__(self, folder):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert self.libc.inotify_add_watch(self.fd, str(folder).encode(), self.IN_MOVED_TO) >= 0

    def count(self, name):
        seen = 0
        while True:
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return seen
            at = 0
            while at < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, at)
                seen += data[at + 16:at + 16 + length].rstrip(b"\0").decode() == name
                at += 16 + length

    def close(self):
        os.close(self.fd)


def test_pipelined_changes_of_one_client_share_rewrites_and_keep_their_order(tmp_path):
    # A person sends 120 task changes without waiting for any answer, into a channel with 10,000
    # tasks (a workspace of about 3 MB). The changes that arrive while a rewrite is on its way
    # to the disk share the next one, and the answers come in the order of the requests, the
    # refusals among them included; the file then holds every change.
    data = tmp_path / "data"
    data.mkdir()
    tasks = {f"t{i}": {"task_id": f"t{i}", "title": f"Task {i}", "description": "Check the release notes",
                       "owner_role": "qa", "status": "Open", "claimed_by": None, "attempts": 0,
                       "blocked_reason": None, "result": None,
                       "history": [{"timestamp": 1700000000000 + i, "status": "Open", "owner_role": "qa",
                                    "note": "Created"}]}
             for i in range(10000)}
    (data / "workspace.json").write_text(json.dumps({"tasks": {"general": tasks}, "history": {}}))
    changes = 120
    with Server(data) as server:
        renames = Renames(data)

        async def scenario():
            human = await Participant.enter(server, "Hana", is_human=True)
            renames.count("workspace.json")
            sent = []
            for n in range(changes):
                if n % 10 == 7:
                    message = {"type": "EditTask", "channel_id": "general", "task_id": "missing",
                               "title": "X", "description": "X"}
                    expected = "Task does not exist in this channel."
                elif n % 10 == 3:
                    message = {"type": "UpdateTaskStatus", "channel_id": "general", "task_id": f"t{n % 40}",
                               "status": "Blocked", "note": f"note {n}"}
                    expected = None
                else:
                    message = {"type": "EditTask", "channel_id": "general", "task_id": f"t{n % 40}",
                               "title": f"Edit {n}", "description": "Changed"}
                    expected = None
                sent.append((f"p{n}", expected))
                await human.request(f"p{n}", message)
            answers = []
            while len(answers) < changes:
                frame = await human.recv()
                if frame["type"] == "CommandResult":
                    answers.append((frame["request_id"], frame["error"]))
            assert answers == sent
            return renames.count("workspace.json")

        rewrites = run(scenario())
        renames.close()
        stored = server.workspace()["tasks"]["general"]
    # Every change waited for a rewrite of its own before; now they share them.
    assert rewrites <= changes // 4, f"{rewrites} rewrites for {changes} pipelined changes"
    for t in range(40):
        mine = [n for n in range(changes) if n % 40 == t and n % 10 != 7]
        notes = [h["note"] for h in stored[f"t{t}"]["history"][1:]]
        assert notes == [f"note {n}" if n % 10 == 3 else "Assignment edited" for n in mine], t
        edits = [n for n in mine if n % 10 != 3]
        assert stored[f"t{t}"]["title"] == (f"Edit {edits[-1]}" if edits else f"Task {t}")
