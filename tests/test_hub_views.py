"""What a connection is shown agrees with what is stored: its own pipelined writes are in the
History and TaskList it asks for next, a member who joins during a burst of task changes ends
with the stored task, and with the disk failing no answer rests on a change that was undone.
Views cost nobody else their turn: writers are answered while others loop on a long history, and
a crowd that joins at once, or rejoins a restarted server with a full workspace, ends nobody that
reads."""

import asyncio
import itertools
import json
import os
import resource

import pytest
import websockets

from hub_support import Participant, run
from server_harness import Server
from test_server_data_dir import fill, small_disk  # noqa: F401  (the fixture is used by name)

SAVE_ERROR = "Could not save task/history data: "
_names = itertools.count(1)


def task_fields(task_id):
    return {"task_id": task_id, "title": f"Title {task_id}", "description": "Check it", "owner_role": "qa"}


async def send_all(participant, messages, wrapped):
    """Sends `messages` back to back without reading; returns the request ids (None when bare)."""
    ids = []
    for message in messages:
        if wrapped:
            request_id = f"v{next(_names)}"
            ids.append(request_id)
            await participant.request(request_id, message)
        else:
            ids.append(None)
            await participant.send(message)
    return ids


async def answers(participant, ids, view_kind):
    """Reads until the view of kind `view_kind` has come (and, wrapped, every answer): returns the
    answers of the earlier messages (None for success, else the error), and the view."""
    results = {request_id: None for request_id in ids if request_id}
    pending = set(results)
    errors = []
    view = None
    while view is None or pending:
        frame = await participant.recv()
        if frame["type"] == "CommandResult" and frame["request_id"] in pending:
            assert view is None or frame["request_id"] == ids[-1], ("an answer after the view", frame)
            results[frame["request_id"]] = frame["error"]
            pending.discard(frame["request_id"])
        elif frame["type"] == "Error":
            errors.append(frame["message"])
        elif frame["type"] == view_kind:
            view = frame
    if ids[0] is None:
        return errors, view
    return [results[request_id] for request_id in ids[:-1]], view


def history_has(view, marker):
    for entry in view["messages"]:
        if entry["type"] == "Message" and entry["content"] == marker:
            return True
        if entry["type"] == "TaskUpdated" and entry["task"]["task_id"] == marker:
            return True
    return False


def tasks_have(view, marker):
    return any(task["task_id"] == marker for task in view["tasks"])


# (first message, the view asked for next, how the view shows the first one's item)
STREAMS = {
    "message+history": (lambda ch, m: {"type": "SendMessage", "channel_id": ch, "recipient_id": None,
                                       "conversation_id": "c1", "content": m},
                        "ListHistory", "History", history_has),
    "task+history": (lambda ch, m: {"type": "CreateTask", "channel_id": ch, **task_fields(m)},
                     "ListHistory", "History", history_has),
    "task+tasks": (lambda ch, m: {"type": "CreateTask", "channel_id": ch, **task_fields(m)},
                   "ListTasks", "TaskList", tasks_have),
}


@pytest.mark.parametrize("wrapped", [False, True], ids=["bare", "request"])
@pytest.mark.parametrize("stream", list(STREAMS))
def test_a_connection_sees_its_own_acknowledged_writes(tmp_path, stream, wrapped):
    first, ask, view_kind, shows = STREAMS[stream]
    with Server(tmp_path / "data") as server:
        async def scenario():
            person = await Participant.enter(server, "Hana", is_human=True)
            missing = []
            for run_index in range(30):
                marker = f"m{run_index}"
                ids = await send_all(person, [first("general", marker), {"type": ask, "channel_id": "general"}],
                                     wrapped)
                earlier, view = await answers(person, ids, view_kind)
                assert earlier in ([None], []), (run_index, earlier)
                if not shows(view, marker):
                    missing.append(run_index)
            assert missing == [], f"{len(missing)} of 30 views miss the connection's own acknowledged write"
        run(scenario())


@pytest.mark.parametrize("stream", list(STREAMS))
def test_a_change_whose_rewrite_fails_is_in_no_view(small_disk, stream):  # noqa: F811
    first, ask, view_kind, shows = STREAMS[stream]
    server = Server(small_disk)
    with server:
        async def scenario():
            person = await Participant.enter(server, "Hana", is_human=True)
            other = await Participant.enter(server, "Olga", is_human=True)
            await person.drop()  # the rosters of Olga's arrival
            fill(small_disk)
            shown = []
            for run_index in range(10):
                marker = f"m{run_index}"
                ids = await send_all(person, [first("general", marker), {"type": ask, "channel_id": "general"}],
                                     True)
                earlier, view = await answers(person, ids, view_kind)
                assert earlier[0] is not None and earlier[0].startswith(SAVE_ERROR), earlier
                # Another member asking right after sees no more than the asker did.
                await other.send({"type": ask, "channel_id": "general"})
                _, others_view = await answers(other, [None], view_kind)
                if shows(view, marker) or shows(others_view, marker):
                    shown.append(run_index)
            assert shown == [], f"an undone change is shown in {len(shown)} of 10 runs"
        run(scenario())
        stored = server.workspace()
        assert "general" not in stored["tasks"] or not any(t.startswith("m") for t in stored["tasks"]["general"])


def without_annotations(task):
    return {key: value for key, value in task.items() if key not in ("waiting", "blocked_reason")}


def test_late_joiners_during_a_burst_end_with_the_stored_task(tmp_path):
    with Server(tmp_path / "data") as server:
        async def scenario():
            editor = await Participant.enter(server, "Hana", is_human=True)
            stale = []
            for round_index in range(60):
                task_id = f"t{round_index}"
                assert await editor.task("CreateTask", **task_fields(task_id)) is None
                ids = await send_all(editor, [{"type": "EditTask", "channel_id": "general", "task_id": task_id,
                                               "title": f"v{i}", "description": "Check it"} for i in range(200)],
                                     True)
                # The joiner comes in while the edits are on their way.
                await asyncio.sleep(0.002 * (round_index % 10))
                joiner = await Participant.connect(server.ws_url())
                Participant.opened.append(joiner)
                await joiner.send({"type": "RegisterAgent", "name": f"Late{round_index}", "is_human": True})
                await joiner.send({"type": "JoinChannel", "channel_id": "general"})
                pending = set(ids)
                while pending:
                    frame = await editor.recv()
                    if frame["type"] == "CommandResult" and frame["request_id"] in pending:
                        assert frame["error"] is None, frame
                        pending.discard(frame["request_id"])
                # Everything sent to the joiner before its own answer: its view of the task.
                await joiner.request("settled", {"type": "Typing", "channel_id": "general"})
                last = None
                while True:
                    frame = await joiner.recv()
                    if frame["type"] == "CommandResult" and frame["request_id"] == "settled":
                        break
                    if frame["type"] == "TaskList":
                        last = next((t for t in frame["tasks"] if t["task_id"] == task_id), last)
                    elif frame["type"] == "TaskUpdated" and frame["task"]["task_id"] == task_id:
                        last = frame["task"]
                stored = json.loads((tmp_path / "data" / "workspace.json").read_text())["tasks"]["general"][task_id]
                if last is None or without_annotations(last) != without_annotations(stored):
                    stale.append((round_index, last and last["title"], stored["title"]))
                await joiner.close()
                Participant.opened.remove(joiner)
            assert stale == [], f"{len(stale)} of 60 joiners end with a task older than the stored one: {stale[:5]}"
        run(scenario())


# Pairs of task commands where the second one's verdict depends on the first: (the setup before
# the disk fills, whether the base task exists, the two senders, the two messages, and the
# refusal of the second that would hold only if the first had been stored).
PAIRS = {
    "create twice": (False, ("human", "human"), ("CreateTask", "CreateTask"),
                     "Task ID already exists in this channel."),
    "claim then edit": (True, ("agent", "human"), ("ClaimTask", "EditTask"),
                        "Stop or finish the active worker before editing."),
    "claim then retry": (True, ("agent", "human"), ("ClaimTask", "RetryTask"), "Task is already running."),
    "two claims": (True, ("agent", "agent"), ("ClaimTask", "ClaimTask"), "Task already claimed or no longer open."),
}


def pair_message(kind, task_id):
    if kind == "CreateTask":
        return {"type": kind, "channel_id": "general", **task_fields(task_id)}
    if kind == "EditTask":
        return {"type": kind, "channel_id": "general", "task_id": task_id, "title": "Edited", "description": "New"}
    return {"type": kind, "channel_id": "general", "task_id": task_id}


# Only a pair whose two commands one participant may send runs on one connection.
@pytest.mark.parametrize("pair, connections", [(pair, connections) for pair, (_, senders, _, _) in PAIRS.items()
                                               for connections in ("one", "two")
                                               if connections == "two" or senders[0] == senders[1]])
def test_no_answer_rests_on_an_undone_change(small_disk, pair, connections):  # noqa: F811
    base_task, senders, kinds, undone_refusal = PAIRS[pair]
    rounds = 8
    server = Server(small_disk)
    with server:
        async def scenario():
            people = {}
            for who in ("human", "agent"):
                for index in range(2):
                    fields = {"is_human": True} if who == "human" else {"role": "qa"}
                    people[(who, index)] = await Participant.enter(server, f"{who}{index}", **fields)
            for agent in (people[("agent", 0)], people[("agent", 1)]):
                assert await agent.ask({"type": "SetState", "state": "Ready", "used": 0, "max": 5}) is None
            if base_task:
                for round_index in range(rounds):
                    assert await people[("human", 0)].task("CreateTask", **task_fields(f"x{round_index}")) is None
            fill(small_disk)
            first_sender = people[(senders[0], 0)]
            second_sender = people[(senders[1], 0 if connections == "one" else 1)]
            seen = []
            for round_index in range(rounds):
                task_id = f"x{round_index}"
                first_id = f"first{round_index}"
                second_id = f"second{round_index}"
                await first_sender.request(first_id, pair_message(kinds[0], task_id))
                await second_sender.request(second_id, pair_message(kinds[1], task_id))
                got = {}
                for sender, request_id in ((first_sender, first_id), (second_sender, second_id)):
                    while request_id not in got:
                        frame = await sender.recv()
                        if frame["type"] == "CommandResult" and frame["request_id"] in (first_id, second_id):
                            got[frame["request_id"]] = frame["error"]
                seen.append((got[first_id], got[second_id]))
            return seen
        seen = run(scenario())
        stored = server.workspace()["tasks"].get("general", {})
    # On two connections either command may be judged first, so every answer is held to the store.
    contradicted = []
    for round_index, pair_answers in enumerate(seen):
        assert all(a is not None for a in pair_answers), ("a change was saved on a full disk", pair_answers)
        assert any(a.startswith(SAVE_ERROR) for a in pair_answers), (round_index, pair_answers)
        task = stored.get(f"x{round_index}")
        holds = task is not None if kinds[0] == "CreateTask" else task is not None and task.get("claimed_by")
        if undone_refusal in pair_answers and not holds:
            contradicted.append((round_index, pair_answers))
    assert contradicted == [], \
        f"{len(contradicted)} of {rounds} pairs hold an answer true only for the undone change: {contradicted[:3]}"


# Time limits below only catch a hang: the figures are the benchmark's (bench/hub_views).
HANG = 120


def cap_memory(server, limit=6 << 30):
    """Caps the server's address space, so that a server whose memory runs away fails alone
    instead of taking the machine's: a sanitized build reserves terabytes of address space up
    front and is capped through its allocator's RSS limit instead (see `capped_asan`)."""
    with open(f"/proc/{server.proc.pid}/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    if size < limit:
        resource.prlimit(server.proc.pid, resource.RLIMIT_AS, (limit, limit))


@pytest.fixture
def capped_asan(monkeypatch):
    """A sanitized server started in this test stops at 6 GiB resident (the allocator's limit)."""
    options = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (options + ":" if options else "") + "hard_rss_limit_mb=6144")


def stored_task(index):
    """A task as the workspace file keeps it, about 1.2 KB: 682 of them are 0.83 MB."""
    role = ("qa", "dev", "docs")[index % 3]
    return {"task_id": f"task-{index:04d}", "title": f"Check part {index} of the release",
            "description": f"Part {index}: " + "read the notes, run the checks and write down what failed. " * 10,
            "owner_role": role, "status": ("Open", "Done", "Blocked")[index % 3], "claimed_by": None,
            "attempts": index % 4, "blocked_reason": None, "result": None,
            "history": [{"timestamp": 1_700_000_000_000 + index * 10 + step, "status": "Open", "owner_role": role,
                         "note": f"Step {step}: handed on with the notes of the run"} for step in range(4)]}


def workspace_text(channel, tasks=0, entries=0, direct=False):
    """A workspace file with `tasks` tasks and `entries` recorded frames in `channel`: chat lines and
    every fifth a task announcement, or with `direct` only direct messages between two people who
    are not there (no asker sees them, every view has to pass over them)."""
    history = []
    for index in range(entries):
        if index % 5 == 4 and not direct:
            history.append({"type": "TaskUpdated", "channel_id": channel, "task": stored_task(index % max(tasks, 1)),
                            "note": "Status updated"})
            continue
        sentences = "the build is green and the report is attached. " * (20 if direct else 6)
        history.append({"type": "Message", "message_id": f"msg-1-{index}", "timestamp": 1_700_000_000_000 + index,
                        "user_id": "user-1-1", "sender_name": "Ann", "recipient_id": "user-1-2" if direct else None,
                        "conversation_id": "c1", "channel_id": channel, "content": f"Line {index}: {sentences}"})
    return json.dumps({"tasks": {channel: {task["task_id"]: task for task in map(stored_task, range(tasks))}},
                       "history": {channel: history}})


class Reader:
    """A member that reads everything at full speed, looking only at each frame's kind; it keeps the
    text of the last TaskList it got."""

    def __init__(self, ws):
        self.ws = ws
        self.last_list = None
        self.histories = 0
        self.ended = None
        self.requests = itertools.count()

    @classmethod
    async def connect(cls, server):
        return cls(await websockets.connect(server.ws_url(), max_size=None, ping_interval=None))

    async def until(self, wanted):
        """Reads until a frame for which `wanted(kind, text)` holds; notes an ended connection."""
        try:
            while True:
                text = await asyncio.wait_for(self.ws.recv(), HANG)
                kind = text[9:text.index('"', 9)]
                if kind == "TaskList":
                    self.last_list = text
                elif kind == "History":
                    self.histories += 1
                if wanted(kind, text):
                    return text
        except websockets.ConnectionClosed as closed:
            self.ended = closed
            raise

    async def join(self, name, asks=False, **registration):
        """Registers and joins "general"; with `asks`, then asks for the history and the task list
        and reports its state, as the console client does once it has joined."""
        await self.until(lambda kind, text: kind == "Welcome")
        await self.ws.send(json.dumps({"type": "RegisterAgent", "name": name, **registration}))
        await self.ws.send(json.dumps({"type": "JoinChannel", "channel_id": "general"}))
        await self.until(lambda kind, text: kind == "ChannelJoined")
        if asks:
            for message in ({"type": "ListHistory", "channel_id": "general"},
                            {"type": "ListTasks", "channel_id": "general"},
                            {"type": "SetState", "state": "Ready", "used": 0, "max": 5}):
                await self.ws.send(json.dumps(message))

    async def ask(self, message):
        """Sends `message` in a request and reads everything before its answer; gives the answer."""
        request_id = f"q{next(self.requests)}"
        await self.ws.send(json.dumps({"type": "Request", "request_id": request_id, "message": message}))
        answer = await self.until(lambda kind, text: kind == "CommandResult" and f'"request_id":"{request_id}"' in text)
        return json.loads(answer)["error"]


async def keep_writing(writer, stop):
    """Sends chat lines one after another until `stop` is set; every acknowledgement must come.
    Returns how many were acknowledged."""
    acknowledged = 0
    while not stop.is_set():
        error = await writer.ask({"type": "SendMessage", "channel_id": "general", "recipient_id": None,
                                  "conversation_id": "c1", "content": f"line {acknowledged}"})
        assert error is None, error
        acknowledged += 1
    return acknowledged


# One client looping on a long history made every writer of the server wait behind it; now the
# history is made off the workspace writer. The loopers see none of the direct messages, so their
# frames are small while each view still has to pass over the whole history.
LOOPERS = 60
# How much slower than alone the writer may be answered: a hang catcher, far above the benchmark's
# figure; a writer held behind the views is answered 20 to 40 times slower.
SLOWER = 10


def test_writers_are_answered_while_others_loop_on_a_long_history(tmp_path, capped_asan):
    data = tmp_path / "data"
    data.mkdir()
    (data / "workspace.json").write_text(workspace_text("archive", entries=5000, direct=True))
    with Server(data) as server:
        cap_memory(server)

        async def scenario():
            writer = await Participant.enter(server, "Wren", is_human=True)
            loopers = [await Participant.enter(server, f"Loop{i}", channel="archive") for i in range(LOOPERS)]

            async def answer_times(count):
                times = []
                for line in range(count):
                    began = asyncio.get_running_loop().time()
                    assert await asyncio.wait_for(writer.say(f"line {line}"), HANG) is None
                    times.append(asyncio.get_running_loop().time() - began)
                return sorted(times)

            alone = await answer_times(10)
            stop = asyncio.Event()
            views = [0] * LOOPERS

            async def loop(index, looper):
                while not stop.is_set():
                    assert await looper.ask({"type": "ListHistory", "channel_id": "archive"}) is None
                    await looper.next("History")
                    views[index] += 1

            looping = [asyncio.create_task(loop(i, looper)) for i, looper in enumerate(loopers)]
            # Every looper is on its way before the writer begins.
            while min(views) == 0:
                await asyncio.sleep(0.05)
            beside = await answer_times(20)
            stop.set()
            await asyncio.gather(*looping)
            return alone, beside

        alone, beside = run(scenario())
        beside, alone = beside[len(beside) // 2], alone[len(alone) // 2]
        assert beside <= SLOWER * alone, f"the writer is answered in {beside:.3f} s beside the loops, {alone:.3f} alone"
# (members, the workspace the server starts from, whether each member then asks for the history
# and the task list and reports its state, as the console client does on joining)
CROWDS = {
    "100 join a channel of 682 tasks": (100, dict(tasks=682), False),
    "150 rejoin a restarted server on a full workspace": (150, dict(tasks=682, entries=5000), True),
}


@pytest.mark.parametrize("crowd", list(CROWDS))
def test_a_crowd_joining_at_once_ends_no_member_that_reads(tmp_path, capped_asan, crowd):
    members, workspace, asks = CROWDS[crowd]
    data = tmp_path / "data"
    data.mkdir()
    (data / "workspace.json").write_text(workspace_text("general", **workspace))
    with Server(data) as server:
        cap_memory(server)

        async def scenario():
            writer = await Reader.connect(server)
            readers = []
            try:
                await writer.join("Wren", is_human=True)
                readers += [await Reader.connect(server) for _ in range(members)]
                await crowd_joins(writer, readers)
            finally:
                for reader in [writer] + readers:
                    reader.ws.transport.abort()

        async def crowd_joins(writer, readers):
            stop = asyncio.Event()
            writing = asyncio.create_task(keep_writing(writer, stop))

            async def join(index, reader):
                await reader.join(f"Member{index}", asks, role=("qa", "dev", "docs")[index % 3])
                assert await reader.ask({"type": "Typing", "channel_id": "general"}) is None

            joined = await asyncio.gather(*(join(i, r) for i, r in enumerate(readers)), return_exceptions=True)
            # Every frame a join pushed is queued now: once each member has read up to its answer
            # to a later request, the last task list it got is the newest.
            settled = await asyncio.gather(*(r.ask({"type": "Typing", "channel_id": "general"})
                                             for r in readers if r.ended is None), return_exceptions=True)
            stop.set()
            acknowledged = (await asyncio.gather(writing, return_exceptions=True))[0]
            failures = [repr(x) for x in joined + settled + [acknowledged]
                        if isinstance(x, BaseException) and not isinstance(x, websockets.ConnectionClosed)]
            assert failures == [], failures[:3]
            ended = [i for i, r in enumerate(readers) if r.ended is not None]
            writer_ended = ", and the writer" if writer.ended is not None else ""
            assert ended == [] and not writer_ended, \
                f"{len(ended)} of {members} members that read were ended{writer_ended}"
            assert acknowledged > 0
            assert all(r.histories >= 1 for r in readers) or not asks
            assert await writer.ask({"type": "ListTasks", "channel_id": "general"}) is None
            newest = json.loads(writer.last_list)
            assert len(newest["tasks"]) == workspace["tasks"]
            seen = {r.last_list for r in readers}
            assert len(seen) == 1 and json.loads(seen.pop()) == newest, "a member ends with an older task list"

        run(scenario())
