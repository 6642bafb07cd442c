"""Members that read slowly, or not at all, or that wait on their own blocking send: the server
holds a sender back only while that is fair, never ends a member that reads or that is blocked in
its own send, judges a member that takes nothing within about a second, and never keeps the
sender's lines to members that keep up waiting behind a slow one's backlog.

Every participant here is a plain blocking socket (a simple bot's shape), each driven by a thread
of its own, so that what a participant has not read stays in its own small receive buffer."""

import json
import socket
import threading
import time

import pytest

from server_harness import Server, raw_websocket, text_frame


class Member:
    """A websocket participant over a raw socket: frames are sent with blocking writes and read
    only when asked."""

    def __init__(self, port, name, receive_buffer=131072, channels=("general",)):
        self.sock = raw_websocket(port, receive_buffer)
        self.name = name
        self.user_id = None
        self.pending = bytearray()
        self.ended = False  # the server closed or reset the connection
        self.frames_seen = 0
        # Per sender name: the numbers of its chat messages, in the order they arrived.
        self.messages = {}
        self.answers = {}   # request id -> error (None for success)
        self.left = set()   # names seen leaving
        self.send({"type": "RegisterAgent", "name": name})
        for channel in channels:
            self.request(f"join {channel}", {"type": "JoinChannel", "channel_id": channel})
        joins = [f"join {channel}" for channel in channels]
        self.read_until(lambda: all(join in self.answers for join in joins), 120)
        assert [self.answers.get(join, "missing") for join in joins] == [None] * len(joins)

    def send(self, frame):
        self.send_bytes(text_frame(json.dumps(frame)))

    def send_bytes(self, data):
        if self.ended:
            return
        try:
            self.sock.sendall(data)
        except OSError:
            self.ended = True

    def request(self, request_id, message):
        self.send({"type": "Request", "request_id": request_id, "message": message})

    @staticmethod
    def chat_request(request_id, number, size, channel="general", recipient=None):
        """A Request-wrapped chat line of `size` bytes that starts with its number."""
        content = f"{number:06d} " + "m" * (size - 7)
        return {"type": "Request", "request_id": request_id,
                "message": {"type": "SendMessage", "channel_id": channel, "recipient_id": recipient,
                            "conversation_id": "load", "content": content}}

    def say(self, request_id, number, size):
        self.send(self.chat_request(request_id, number, size))

    def _take(self, frame):
        self.frames_seen += 1
        if frame["type"] == "Welcome":
            self.user_id = frame["user_id"]
        elif frame["type"] == "CommandResult":
            self.answers[frame["request_id"]] = frame["error"]
        elif frame["type"] == "Message":
            self.messages.setdefault(frame["sender_name"], []).append(int(frame["content"][:6]))
        elif frame["type"] == "UserLeft":
            self.left.add(frame["name"])

    def _parse(self):
        data = self.pending
        while len(data) >= 2:
            opcode, length, at = data[0] & 0x0F, data[1] & 0x7F, 2
            if length == 126:
                if len(data) < 4:
                    return
                length, at = int.from_bytes(data[2:4], "big"), 4
            elif length == 127:
                if len(data) < 10:
                    return
                length, at = int.from_bytes(data[2:10], "big"), 10
            if len(data) < at + length:
                return
            payload = bytes(data[at:at + length])
            del data[:at + length]
            if opcode == 0x8:
                self.ended = True
            elif opcode == 0x1:
                self._take(json.loads(payload))

    def _recv(self, limit):
        try:
            chunk = self.sock.recv(limit)
        except (BlockingIOError, socket.timeout):
            return None
        except OSError:
            chunk = b""
        if not chunk:
            self.ended = True
            return b""
        self.pending += chunk
        self._parse()
        return chunk

    def read_available(self, limit=None):
        """Reads whatever has arrived, without waiting; with `limit`, one read of at most that many
        bytes."""
        self.sock.setblocking(False)
        try:
            if limit:
                self._recv(limit)
                return
            while not self.ended and self._recv(1 << 20):
                pass
        finally:
            self.sock.setblocking(True)

    def read_until(self, done, timeout, rate=None):
        """Reads until `done()` holds, the connection ends or `timeout` seconds pass; with `rate`,
        at most that many bytes a second."""
        start = time.monotonic()
        taken = 0
        while not done() and not self.ended:
            left = start + timeout - time.monotonic()
            if left <= 0:
                return
            self.sock.settimeout(min(left, 0.5))
            chunk = self._recv(1024 if rate else 1 << 20)
            if chunk and rate:
                taken += len(chunk)
                ahead = start + taken / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        self.sock.settimeout(None)

    def read_on(self):
        """Reads everything that arrives, each read waiting as long as it takes, until the
        connection ends: a thread's work beside another that writes (a time-out would be the
        socket's, and cut that thread's writes short too)."""
        self.sock.settimeout(None)
        while not self.ended:
            self._recv(1 << 20)

    def close(self):
        self.sock.close()


def in_threads(work, *items):
    """Runs `work(item)` for every item at once, each in a thread of its own."""
    errors = []

    def guarded(item):
        try:
            work(item)
        except Exception as error:  # reported below, in the test's own thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(item,), daemon=True) for item in items]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(180)
    assert not errors, errors


MESSAGES = 50
SYNC_SIZE = 400_000
# What a synchronous sender reads between two of its sends: one read call of what has arrived.
SYNC_READ = 64 << 10


@pytest.mark.parametrize("senders", [2, 3])
def test_synchronous_senders_that_read_only_between_their_sends_all_finish(tmp_path, senders):
    with Server(tmp_path) as server:
        members = [Member(server.port, f"Bot{i}") for i in range(senders)]
        names = [member.name for member in members]
        for member in members:
            member.read_until(lambda: False, 1)
        timings = {}

        def run(member):
            start = time.monotonic()
            for i in range(MESSAGES):
                member.say(f"s{i}", i, SYNC_SIZE)  # a blocking write of the whole frame
                member.read_available(SYNC_READ)  # one read of what has arrived
                if member.ended:
                    break
            own = [f"s{i}" for i in range(MESSAGES)]
            member.read_until(lambda: all(r in member.answers for r in own)
                              and all(len(member.messages.get(n, [])) >= MESSAGES for n in names), 240)
            timings[member.name] = time.monotonic() - start

        in_threads(run, *members)
        for member in members:
            member.close()

    for member in members:
        # Never ended, every request answered, and every sender's every message received in order.
        assert not member.ended, (member.name, len(member.answers), timings)
        assert [member.answers.get(f"s{i}", "missing") for i in range(MESSAGES)] == [None] * MESSAGES
        for name in names:
            assert member.messages.get(name) == list(range(MESSAGES)), (member.name, name)
    # Only a hang: how long they take is the backpressure benchmark's synchronous-senders row.
    assert max(timings.values()) < 300, timings


BURST = 24_000_000
BURST_SIZE = 100_000
NEVER_READING = 20
QUEUE_CAP = 96 << 20
# Left to their own backlogs, the members that never read are ended by the server-wide bound
# until the rest fit under it: at most four whole bursts do.
ENDED_AT_LEAST = NEVER_READING - QUEUE_CAP // BURST


def burst(sender, count):
    """Sends `count` messages of BURST_SIZE as fast as the server reads them, reading its answers
    between sends; returns the time each answer was first seen."""
    seen = {}
    for i in range(count):
        sender.say(f"b{i}", i, BURST_SIZE)
        sender.read_available()
        now = time.monotonic()
        for request_id in sender.answers:
            seen.setdefault(request_id, now)
    ids = [f"b{i}" for i in range(count)]

    def done():
        now = time.monotonic()
        for request_id in sender.answers:
            seen.setdefault(request_id, now)
        return all(r in sender.answers for r in ids)

    while not done() and not sender.ended:
        sender.read_until(lambda: False, 0.05)
    return [seen.get(r) for r in ids]


def test_members_that_never_read_are_judged_within_a_second_while_readers_keep_up(tmp_path, monkeypatch):
    monkeypatch.setenv("TARNWELL_MAX_QUEUED_BYTES", str(QUEUE_CAP))
    count = BURST // BURST_SIZE
    with Server(tmp_path) as server:
        readers = [Member(server.port, f"Reader{i}") for i in range(2)]
        never = [Member(server.port, f"Mute{i}", receive_buffer=4096) for i in range(NEVER_READING)]
        sender = Member(server.port, "Flood")
        for member in readers + [sender]:
            member.read_until(lambda: False, 1)
        answered = {}

        def work(role):
            if role == "sender":
                answered["at"] = burst(sender, count)
            else:
                reader = readers[role]
                reader.read_until(lambda: len(reader.messages.get("Flood", [])) >= count, 120)
                # Most of the members that never read are ended by the server-wide bound.
                reader.read_until(lambda: len(reader.left) >= ENDED_AT_LEAST, 20)

        in_threads(work, "sender", 0, 1)
        for member in readers + never + [sender]:
            member.close()

    at = answered["at"]
    assert None not in at and not sender.ended
    assert [sender.answers[f"b{i}"] for i in range(count)] == [None] * count
    for reader in readers:
        assert not reader.ended
        assert reader.messages["Flood"] == list(range(count))
        assert len(reader.left & {m.name for m in never}) >= ENDED_AT_LEAST, sorted(reader.left)
    # The sender was never held for long: the members that took nothing were judged quickly.
    longest = max(later - earlier for earlier, later in zip(at, at[1:]))
    assert longest < 2.5, longest


def test_a_reader_at_16_kib_a_second_is_never_ended(tmp_path, monkeypatch):
    monkeypatch.setenv("TARNWELL_MAX_QUEUED_BYTES", str(20 << 20))
    monkeypatch.setenv("TARNWELL_STALL_TIMEOUT_SECONDS", "1")
    count = 10_000_000 // BURST_SIZE
    with Server(tmp_path) as server:
        slow = Member(server.port, "Slow", receive_buffer=65536)
        sender = Member(server.port, "Flood")
        sender.read_until(lambda: False, 0.5)
        answered = {}

        def work(role):
            if role == "sender":
                answered["at"] = burst(sender, count)
            else:
                # Slow for a good while, far past every stall deadline, then at full speed.
                slow.read_until(lambda: False, 9, rate=16384)
                slow.read_until(lambda: len(slow.messages.get("Flood", [])) >= count, 60)

        in_threads(work, "sender", "slow")
        slow.close()
        sender.close()

    assert not slow.ended
    assert slow.messages["Flood"] == list(range(count))
    assert [sender.answers.get(f"b{i}") for i in range(count)] == [None] * count


def wait_for(condition, limit):
    """Waits until `condition()` holds, or at most `limit` seconds (a hang's bound); returns
    whether it holds."""
    deadline = time.monotonic() + limit
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


FLOOD = 100
FLOOD_SIZE = 400_000
LINE = 999_999
# A hang's bound only: the line comes as soon as the server has read the flood ahead of it, as
# fast as with no slow member at all (a second or two, 10-15 s in a sanitized build on a busy
# machine). A server that paces the sender to the slow member's rate keeps the line behind the
# whole 40 MB flood: 160 s at 250 KB/s, far longer below. (At 1 MB/s the paced flood would
# take about as long as a sanitized server's own on a busy machine: that rate is the
# benchmark's.)
LINE_LIMIT = 60


@pytest.mark.parametrize("where, rate", [
    ("the only other member of another channel", 24_000),
    ("the only other member of another channel", 40_000),
    ("the only other member of another channel", 250_000),
    ("the recipient of direct messages in the same channel", 40_000),
])
def test_a_slow_member_never_holds_the_senders_line_to_members_that_keep_up(tmp_path, where, rate):
    direct = where.startswith("the recipient")
    flooded = "general" if direct else "dm"
    with Server(tmp_path) as server:
        sender = Member(server.port, "Sender", channels=sorted({flooded, "general"}))
        # Slow through a small receive buffer, so what it has not read waits in the server.
        slow = Member(server.port, "Slow", receive_buffer=4096, channels=(flooded,))
        fast = Member(server.port, "Fast")
        flood = [text_frame(json.dumps(Member.chat_request(f"f{i}", i, FLOOD_SIZE, flooded,
                                                            slow.user_id if direct else None)))
                 for i in range(FLOOD)]
        line = text_frame(json.dumps(Member.chat_request("line", LINE, 100)))
        finished = threading.Event()

        def write():
            # In order, as one client's writes go: the line waits in the stream behind the flood.
            for frame in flood:
                sender.send_bytes(frame)
            sender.send_bytes(line)

        threads = [threading.Thread(target=work, daemon=True) for work in
                   (write, sender.read_on, lambda: slow.read_until(finished.is_set, 300, rate=rate))]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        fast.read_until(lambda: "Sender" in fast.messages, LINE_LIMIT)
        line_after = time.monotonic() - started
        ids = [f"f{i}" for i in range(FLOOD)] + ["line"]
        if "Sender" in fast.messages:
            # The line's own answer follows it.
            wait_for(lambda: all(r in sender.answers for r in ids), LINE_LIMIT)
        answers = [sender.answers.get(r, "missing") for r in ids]
        ended = {member.name: member.ended for member in (sender, slow, fast)}
        slow_got = list(slow.messages.get("Sender", []))
        finished.set()
    for thread in threads:
        thread.join(30)

    # The line reached the member that keeps up, and nothing of the flood did.
    assert fast.messages.get("Sender") == [LINE], (where, rate, line_after)
    assert line_after < LINE_LIMIT
    assert answers == [None] * len(ids), answers.count("missing")
    # Nobody was ended: the slow member is left to its own backlog and reads it in order.
    assert ended == {"Sender": False, "Slow": False, "Fast": False}
    assert slow_got == list(range(len(slow_got)))
