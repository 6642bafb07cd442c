"""One fast sender against members that read slower than it sends: the server stops reading the
sender while the members it sends to are too far behind, so members that read get every message
in order and are never cut off, while members that read nothing at all hold the channel back for
about a second only: they are left to their own backlogs, which the server-wide bound ends."""

import asyncio
import bisect
import json
import os
import socket
import subprocess
import sys
import threading
import time

import websockets

from hub_support import Participant, run
from server_harness import Server, raw_websocket, text_frame

# The burst, in bytes of chat text; the benchmark sends 72 MB at full speed.
BURST_BYTES = 36_000_000
# Each reading member sits on a link of this many bytes a second: slower than the sender, as a
# member on a slower machine or link is.
LINK_RATE = 2_000_000
# Every queue together may hold this much (counted per member); the server's memory must grow by
# less than it too.
QUEUE_CAP = 256 << 20
NEVER_READING = 50
READING = 5
# Left to their backlogs, the members that never read are ended by the server-wide bound until
# the rest fit under it; at most this many bursts do. What a connection's send buffer holds (up to
# the kernel's largest, as it grows) has left the server's queue and is not counted there.
with open("/proc/sys/net/ipv4/tcp_wmem") as _wmem:
    SEND_BUFFER_MAX = int(_wmem.read().split()[2])
MAY_STAY = QUEUE_CAP // (BURST_BYTES - SEND_BUFFER_MAX)
# How far the sender may get ahead of the slowest reading member: the members' marks, the
# socket buffers between them and a frame or two, and what the others take while a member that
# pauses is left to its backlog (it holds the sender only briefly while they keep up); never the
# burst (a server without sender holds runs more than 22 MB ahead).
MAX_LEAD = 16_000_000

TOO_LONG = "Message must contain text and be smaller than 512 KB."


def message_sizes(total):
    """Chat lines of 64 to 256 KB, adding up to `total` bytes."""
    sizes, sent, i = [], 0, 0
    while sent < total:
        size = 65_536 + (i * 37_813) % 196_608
        sizes.append(size)
        sent += size
        i += 1
    return sizes


def chat(**fields):
    return {"type": "SendMessage", "channel_id": "general", "conversation_id": "burst", **fields}


# Refused requests mixed into the burst, each with the answer its sender must get; the members get
# nothing of them.
BAD_REQUESTS = [
    (chat(content="x" * 524_289), TOO_LONG),
    (chat(content=" \n\t "), TOO_LONG),
    (chat(channel_id="elsewhere", content="hello"), "Join 'elsewhere' first."),
    (chat(recipient_id="user-nobody", content="hello"), "Recipient is not in this channel."),
    ({"type": "Request", "request_id": "inner", "message": chat(content="hello")}, "Nested requests are not allowed."),
]
# A message sent again under an id already answered: answered again, delivered never.
REPLAYED = 999_999


def burst_plan():
    """The sender's requests ([request id, frame], a chat line given as [number, size]), the
    answers it must get, and the numbers the reading members must get, in order."""
    plan, answers, numbers = [], [], []
    for i, size in enumerate(message_sizes(BURST_BYTES)):
        plan.append([f"m{i}", [i, size]])
        answers.append([f"m{i}", None])
        numbers.append(i)
        if i % 16 == 15:
            frame, error = BAD_REQUESTS[(i // 16) % len(BAD_REQUESTS)]
            plan.append([f"bad{i}", frame])
            answers.append([f"bad{i}", error])
        if i % 64 == 63:
            plan.append([f"m{i}", [REPLAYED, 70_000]])
            answers.append([f"m{i}", None])
    return plan, answers, numbers


def rss_bytes(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class PeakMemory:
    """Samples the server's resident memory while it lives."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, rss_bytes(self.pid))
            except (OSError, AssertionError):
                return
            time.sleep(0.02)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def never_reading_member(port, name):
    """A member on a plain socket with a small receive buffer that it never reads."""
    sock = raw_websocket(port)
    sock.sendall(text_frame(json.dumps({"type": "RegisterAgent", "name": name})) +
                 text_frame(json.dumps({"type": "JoinChannel", "channel_id": "general"})))
    return sock


async def reading_member(server, name):
    """A member whose client keeps little of what it has not read yet (a small receive buffer,
    one frame in the library), so that what it has read is what the server sent it."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.connect(("127.0.0.1", server.port))
    sock.setblocking(False)
    ws = await websockets.connect(server.ws_url(), sock=sock, max_size=None, max_queue=1, ping_interval=None)
    member = Participant(ws)
    Participant.opened.append(member)
    member.channel, member.name, member.frames = "general", name, []
    assert json.loads(await ws.recv())["type"] == "Welcome"
    assert await member.ask({"type": "RegisterAgent", "name": name}) is None
    await member.join("general")
    return member


# The sender runs in a process of its own, so that it sends as fast as the server takes its
# frames. It sends every request of the plan (on standard input) at once, reads everything the
# server sends it, and prints one JSON line: the answers in their order, each with the time it
# came (the clock is the one every process of the machine shares).
SENDER = r"""
import asyncio, json, sys, time
import websockets

def content(number, size):
    return f"{number:06d} " + "m" * (size - 7)

async def main(url, plan):
    frames = []
    for request_id, frame in plan:
        if isinstance(frame, list):
            frame = {"type": "SendMessage", "channel_id": "general", "conversation_id": "burst",
                     "content": content(*frame)}
        frames.append(json.dumps({"type": "Request", "request_id": request_id, "message": frame}))
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        await ws.recv()  # Welcome
        await ws.send(json.dumps({"type": "RegisterAgent", "name": "Flood"}))
        await ws.send(json.dumps({"type": "JoinChannel", "channel_id": "general"}))
        answers = []
        async def read():
            async for text in ws:
                if text.startswith('{"type":"CommandResult"'):
                    frame = json.loads(text)
                    answers.append([frame["request_id"], frame["error"], time.monotonic()])
                    if len(answers) == len(frames):
                        return
        reader = asyncio.create_task(read())
        for frame in frames:
            await ws.send(frame)
        await asyncio.wait_for(reader, 300)
        print(json.dumps(answers), flush=True)

asyncio.run(main(sys.argv[1], json.load(sys.stdin)))
"""


def start_sender(server, plan):
    proc = subprocess.Popen([sys.executable, "-c", SENDER, server.ws_url()], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    proc.stdin.write(json.dumps(plan))
    proc.stdin.close()
    return proc


def sender_answers(proc):
    out = proc.stdout.read()
    assert proc.wait() == 0
    return json.loads(out)


async def read_burst(member, count, leaving, pause_after=None, pause=0):
    """What `member` receives of Flood's burst at LINK_RATE: the numbers of its messages in order,
    with the time each was read, and the names of the members it saw leave. Stops once it has
    `count` messages and saw all of `leaving` leave, or when the server ends the connection. With
    `pause_after`, it reads nothing for `pause` seconds after that many messages."""
    numbers, times, left = [], [], set()
    started, taken = None, 0
    try:
        while len(numbers) < count or len(left & leaving) < len(leaving) - MAY_STAY:
            # The members that never read are ended soon after falling behind; the time limit
            # only catches a hang.
            text = await asyncio.wait_for(member.ws.recv(), 120)
            if text.startswith('{"type":"UserLeft"'):
                left.add(json.loads(text)["name"])
            elif text.startswith('{"type":"Message"'):
                frame = json.loads(text)
                if frame["sender_name"] != "Flood":
                    continue
                numbers.append(int(frame["content"][:6]))
                times.append(time.monotonic())
                # The link takes its time for each frame.
                started = started or time.monotonic()
                taken += len(text)
                ahead = started + taken / LINK_RATE - time.monotonic()
                if ahead > 0:
                    await asyncio.sleep(ahead)
                if len(numbers) == pause_after:
                    await asyncio.sleep(pause)
                    started, taken = time.monotonic(), 0
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    return numbers, times, left


def largest_lead(answers, reads):
    """The most bytes of chat that the sender had seen acknowledged, at any answer, beyond what the
    slowest reading member had read by then."""
    sizes = message_sizes(BURST_BYTES)
    unacked = {f"m{i}": size for i, size in enumerate(sizes)}  # a replayed id counts once
    read_bytes = []
    for numbers, times in reads:
        total, running = 0, []
        for number in numbers:
            total += sizes[number]
            running.append(total)
        read_bytes.append((times, running))
    acked, lead = 0, 0
    for request_id, error, at in answers:
        if error is None and request_id in unacked:
            acked += unacked.pop(request_id)
            for times, running in read_bytes:
                got = bisect.bisect_right(times, at)
                lead = max(lead, acked - (running[got - 1] if got else 0))
    return lead


def test_one_fast_sender_reaches_every_reading_member_while_members_that_never_read_are_ended(
        tmp_path, monkeypatch):
    monkeypatch.setenv("TARNWELL_MAX_QUEUED_BYTES", str(QUEUE_CAP))
    # The sanitizer's quarantine of freed memory would count as the server's own.
    monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16")
    plan, expected_answers, expected_numbers = burst_plan()
    names = {f"Stalled{i}" for i in range(NEVER_READING)}
    with Server(tmp_path) as server:
        baseline = rss_bytes(server.proc.pid)
        memory = PeakMemory(server.proc.pid)

        async def scenario():
            readers = [await reading_member(server, f"Reader{i}") for i in range(READING)]
            stalled = [never_reading_member(server.port, name) for name in sorted(names)]
            for reader in readers:
                joined = set()
                while joined != names:
                    joined.add((await reader.next("UserJoined", lambda f: f["name"] in names))["name"])
            sender = start_sender(server, plan)
            # One member also stops for two seconds in the middle: slow, but reading.
            results = await asyncio.gather(*[
                read_burst(reader, len(expected_numbers), names,
                           pause_after=len(expected_numbers) // 3 if i == 0 else None, pause=2)
                for i, reader in enumerate(readers)])
            answers = await asyncio.get_running_loop().run_in_executor(None, sender_answers, sender)
            for sock in stalled:
                sock.close()
            return results, answers

        results, answers = run(scenario())
        growth = memory.end() - baseline

    # Every request was answered, in order, the refused ones with their own sentence.
    assert [answer[:2] for answer in answers] == expected_answers
    for i, (numbers, _, left) in enumerate(results):
        # Every reading member received every message once, in order, and was never cut off.
        assert numbers == expected_numbers, (i, len(numbers), len(expected_numbers))
        # The members that never read were ended, all but the few whose backlogs fit the bound.
        assert len(left & names) >= NEVER_READING - MAY_STAY, (i, sorted(names - left)[:10])
    # The sender was held back: it never got far ahead of the slowest reading member.
    lead = largest_lead(answers, [(numbers, times) for numbers, times, _ in results])
    assert lead < MAX_LEAD, lead
    assert growth < QUEUE_CAP, growth >> 20
