"""A console client's memory levels off under a channel's lasting traffic.

A person's console client sits in a channel where members keep joining and leaving (each time
the whole roster comes again) while another member posts large messages. What the client keeps
is the roster and the task list, so its anonymous resident memory, read from /proc, must stay
near what it was right after joining, and stop growing once the traffic has run a while.
"""

import asyncio
import os
import subprocess
import threading
import time

import pytest

from server_harness import Client, Server

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
CLIENT = os.path.join(BUILD, "client")

# Each round: this many members join and leave, and the poster sends messages of these sizes.
MEMBERS_PER_ROUND = 8
POSTS = (480_000, 240_000, 160_000, 120_000, 96_000)
WARM_UP_ROUNDS, MEASURED_ROUNDS = 10, 30
# Above what the client had right after joining, and from the end of the warm-up to the end.
# A client that keeps the pages of every large frame it parsed grows by about 10 MB here.
GROWTH_LIMIT_MB = 4.0
LATE_GROWTH_LIMIT_MB = 1.5
# Every wait is for something the client showed; this only catches a client that hangs.
HANG = 120


def anonymous_rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no RssAnon line")


async def drain(member):
    try:
        while True:
            await member.ws.recv()
    except Exception:
        pass


async def joined_member(url, name):
    member = await Client.connect(url)
    await member.register(name)
    await member.join("general")
    member.reading = asyncio.create_task(drain(member))
    return member


async def shown(proc, lines, test):
    """Waits until the client has shown a line for which `test` holds."""
    deadline = time.monotonic() + HANG
    while not any(test(line) for line in lines):
        assert time.monotonic() < deadline and proc.poll() is None, lines[-5:]
        await asyncio.sleep(0.05)


async def settled(proc, lines, poster, number):
    """Posts a marker after what was sent before it and waits until the client has shown it:
    the client has then handled everything that came before."""
    marker = f"settled {number}"
    await poster.request(f"marker-{number}", {
        "type": "SendMessage", "channel_id": "general", "recipient_id": None,
        "conversation_id": f"marker-{number}", "content": marker, "origin": "Desktop"})
    await shown(proc, lines, lambda line: line == f"poster: {marker}\n")


async def one_round(url, poster, number):
    for size, post in zip(POSTS, range(len(POSTS))):
        await poster.request(f"r{number}-{post}", {
            "type": "SendMessage", "channel_id": "general", "recipient_id": None,
            "conversation_id": f"c{number}-{post}", "content": "y" * size, "origin": "Desktop"})
    members = [await joined_member(url, f"visitor{number}-{i}") for i in range(MEMBERS_PER_ROUND)]
    for member in members:
        member.reading.cancel()
        member.ws.transport.abort()


def console_client(url):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
    proc = subprocess.Popen([CLIENT, "--human", "--name", "Watcher", "--url", url], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    shown = []
    for stream, keep in ((proc.stdout, shown), (proc.stderr, None)):
        threading.Thread(target=lambda s=stream, k=keep: [k.append(x) if k is not None else None for x in s],
                         daemon=True).start()
    return proc, shown


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return "libasan" in maps.read()


def test_memory_levels_off_under_lasting_churn_and_traffic(tmp_path):
    with Server(tmp_path / "data") as server:
        url = server.ws_url()

        async def scenario():
            poster = await joined_member(url, "poster")
            proc, shown_lines = console_client(url)
            try:
                await shown(proc, shown_lines, lambda line: line.startswith("Ready"))
                await settled(proc, shown_lines, poster, "joined")
                joined = anonymous_rss_mb(proc.pid)
                for number in range(WARM_UP_ROUNDS):
                    await one_round(url, poster, number)
                await settled(proc, shown_lines, poster, "warm")
                warm = anonymous_rss_mb(proc.pid)
                peak = warm
                for number in range(WARM_UP_ROUNDS, WARM_UP_ROUNDS + MEASURED_ROUNDS):
                    await one_round(url, poster, number)
                    peak = max(peak, anonymous_rss_mb(proc.pid))
                await settled(proc, shown_lines, poster, "end")
                end = anonymous_rss_mb(proc.pid)
                assert proc.poll() is None, "the client ended under the traffic"
                # The client did see the traffic: the last visitors are in a roster it showed.
                last = f"visitor{WARM_UP_ROUNDS + MEASURED_ROUNDS - 1}-{MEMBERS_PER_ROUND - 1}"
                assert any(line.startswith(last + " (") for line in shown_lines)
                return joined, warm, peak, end, sanitized(proc.pid)
            finally:
                proc.kill()
                proc.wait()

        joined, warm, peak, end, under_sanitizer = asyncio.run(scenario())
    figures = f"joined {joined:.1f} MB, warm {warm:.1f} MB, peak {peak:.1f} MB, end {end:.1f} MB"
    print(figures)
    if under_sanitizer:
        # The sanitizer's allocator replaces the C library's, holds freed blocks back and caches
        # per thread: its footprint says nothing of what the client keeps. The release build's
        # run of this test judges the figures.
        pytest.skip("memory figures are judged on an unsanitized build: " + figures)
    assert end - joined <= GROWTH_LIMIT_MB, figures
    assert end - warm <= LATE_GROWTH_LIMIT_MB, figures
