#!/usr/bin/env python3
"""The cost of workspace rewrites, side by side for several built `server` programs in one run.

Usage: bench/workspace_rewrite.py NAME=SERVER_PROGRAM... [--quick] [--only=TEXT] [--profile]
  TMPDIR=dir   the folder of the on-disk runs (default: the temporary folder); the tmpfs runs
               go to /dev/shm
The first program is the one measured; the others' figures are printed as its ratios to them.
--only=TEXT runs only the rows whose name holds TEXT ("16 MB, tmpfs", "200 members").

For each place (on disk, on tmpfs) and workspace size (2 MB and 16 MB of history, seeded once and
copied into a fresh data directory for every measurement), each program in turn, three rounds
with the order of the programs turned each round:
  serial:    one client sends 40 Request-wrapped messages one after the other; each waits for its
             answer, so each is one whole rewrite (write, two syncs, renames): the median and p90
             time from sending to the answer;
  pipelined: four clients keep 8 messages each in flight for 3 s: acknowledged messages a second
             (rewrites then carry several messages each).
Then, on disk, 200 members in one channel (a fresh data directory), 10 of them sending 20
Request-wrapped messages a second in all for 10 s, every member reading everything: the time
from sending to the answer (p50 over every answer of the three rounds, and each round's).
With --profile, each program also runs the pipelined load on the largest workspace of each place
under `perf record -e cpu-clock -g`, and the share of the server's samples (with what they call)
in rename, unlink, link, close, fsync, writev, page allocation and the freeing of a removed file
is printed by thread ("reclaimer" is the thread that removes the older backups set aside).
Every process started here is ended by its own id.

Figures from two runs on the shared 15-core machine (ext4 on the shared disk), "new" the server
whose rewrite writes a fresh file every time and keeps the backup through a staged link, "head"
the one that wrote each new version over the older backup's file (77d29fc), same run:
  2.0 MB:  serial rewrite p50 14.9 / 16.9 ms against 9.5 / 10.3 ms (1.57x, 1.64x);
           pipelined 275 / 245 against 429 / 258 acks/s (0.64x, 0.95x)
  16.0 MB: serial rewrite p50 161 / 171 ms against 94 / 97 ms (1.72x, 1.77x);
           pipelined 86 / 160 against 181 / 160 acks/s (0.47x, 1.00x)
The price is the new file's blocks, allocated (and the older backup's freed) on every rewrite,
as before the older backup's file was reused; group commit hides most of it under load, and the
pipelined figures move with the shared disk from run to run.
Then the older backup was set aside under another name before the rename that replaces it and
removed on a thread of its own ("mine"), beside the server before that ("now", 4fee01a) and
77d29fc ("before"), one run, three rounds, load average 10-14 (and this run's own test build):
  16 MB, tmpfs: serial p50 20.4 / 22.6 / 9.7 ms (mine 0.90x now's, 2.10x before's); pipelined
                769 / 685 / 1164 acks/s (1.12x, 0.66x)
  16 MB, disk:  serial p50 40.7 / 48.1 / 24.0 ms (0.85x, 1.70x); pipelined 331 / 256 / 517
                acks/s (1.29x, 0.64x)
  2 MB:         tmpfs 1.02x now's serial p50, 2.05x before's; disk 0.63x, 1.10x (the disk swung)
  profile, 16 MB pipelined, share of the server's samples: rename 0.08% (tmpfs) and 0.19% (disk)
                against now's 13.1% and 5.2% (before 0.24%, 0.39%); the freeing moved to the
                reclaimer thread (16.8%, 9.2%); what is left above before's is the new file's
                page allocation inside writev, 15.9% and 11.3% (before 0.2%, 0.1%).
  200 members at 20/s on disk (another run, load average 76): ack p50 39.6 / 38.1 / 38.8 ms
                (1.04x now's, 1.02x before's; p99 184 / 153 / 165 ms): the load, not the
                rewrite of a small workspace, sets this row.
What bounds it: no file that held a version is written into, so every version takes new pages
(tmpfs) or new blocks and page cache (disk), and each is given back again two rewrites later;
on tmpfs taking and giving back 16 MB costs about twice copying it, which is all before's
rewrite does. Taking them ahead of time on the reclaimer's thread (an unnamed file fallocated
after each rewrite) was tried: the thread then needs as long per rewrite as the writer, so a
serial writer found the file ready only every other time (1.95x and 2.42x before's in two runs),
and the space taken ahead would decide which write meets a full disk; it was left out.
"""

import asyncio
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import server_harness  # noqa: E402
from server_harness import Client, Server  # noqa: E402

CHANNEL = "rewrite"
BIG = 500_000


def program_server(program, data_dir):
    server_harness.SERVER = pathlib.Path(program)
    return Server(data_dir)


async def answer(client, request_id):
    while True:
        frame = await client.recv(timeout=60)
        if frame["type"] == "CommandResult" and frame["request_id"] == request_id:
            assert frame["error"] is None, frame
            return


async def send(client, request_id, content):
    await client.request(request_id, {"type": "SendMessage", "channel_id": CHANNEL, "conversation_id": "c",
                                      "content": content})


async def seed(server, megabytes):
    c = await Client.connect(server.ws_url())
    await c.register("seed")
    await c.join(CHANNEL)
    for n in range(megabytes * 2):
        await send(c, f"s{n}", f"{n:06d}" + "x" * BIG)
        await answer(c, f"s{n}")
    await c.close()


async def serial(server, count):
    c = await Client.connect(server.ws_url())
    await c.register("serial")
    await c.join(CHANNEL)
    times = []
    for n in range(count):
        start = time.perf_counter()
        await send(c, f"m{n}", f"serial {n}")
        await answer(c, f"m{n}")
        times.append((time.perf_counter() - start) * 1000)
    await c.close()
    return times


async def pipelined(server, seconds, writers=4, window=8):
    done = []
    stop = asyncio.Event()

    async def writer(index):
        c = await Client.connect(server.ws_url())
        await c.register(f"writer-{index}")
        await c.join(CHANNEL)
        in_flight = set()
        n = 0
        while not stop.is_set() or in_flight:
            while not stop.is_set() and len(in_flight) < window:
                await send(c, f"w{n}", f"pipelined {index}-{n}")
                in_flight.add(f"w{n}")
                n += 1
            frame = await c.recv(timeout=60)
            if frame["type"] == "CommandResult":
                assert frame["error"] is None, frame
                in_flight.discard(frame["request_id"])
                if not stop.is_set():
                    done.append(1)
        await c.close()

    tasks = [asyncio.create_task(writer(i)) for i in range(writers)]
    await asyncio.sleep(seconds)
    stop.set()
    await asyncio.gather(*tasks)
    return len(done) / seconds


async def paced(server, members=200, senders=10, rate=20.0, seconds=10.0):
    """`members` in one channel, `senders` of them sending Request-wrapped messages at `rate` a
    second in all; every member reads everything from its join on. The times from sending to the
    answer, in ms."""
    times = []
    sent = {}
    stop = asyncio.Event()

    async def drain(index, c):
        while True:
            try:
                frame = await c.recv(timeout=0.5)
            except asyncio.TimeoutError:
                if stop.is_set() and not any(k[0] == index for k in sent):
                    return
                continue
            if frame["type"] == "CommandResult":
                assert frame["error"] is None, frame
                started = sent.pop((index, frame["request_id"]), None)
                if started is not None:
                    times.append((time.perf_counter() - started) * 1000)

    clients, readers = [], []
    for index in range(members):
        c = await Client.connect(server.ws_url())
        await c.register(f"member-{index}")
        await c.join(CHANNEL)
        clients.append(c)
        readers.append(asyncio.create_task(drain(index, c)))

    async def sender(index, c):
        interval = senders / rate
        n = 0
        next_at = time.perf_counter() + interval * index / senders
        end = time.perf_counter() + seconds
        while next_at < end:
            await asyncio.sleep(max(0.0, next_at - time.perf_counter()))
            sent[(index, f"p{n}")] = time.perf_counter()
            await send(c, f"p{n}", f"paced {index}-{n}")
            n += 1
            next_at += interval

    await asyncio.gather(*(sender(i, clients[i]) for i in range(senders)))
    stop.set()
    await asyncio.wait_for(asyncio.gather(*readers), 120)
    # All at once: each departure is a rewrite and a roster to everyone left.
    await asyncio.gather(*(c.close() for c in clients))
    return times


# Kernel functions whose share of a server's samples a profile reports (with what they call).
PROFILED = {"__se_sys_rename": "rename", "__se_sys_unlink": "unlink", "__se_sys_close": "close",
            "__x64_sys_fsync": "fsync", "__se_sys_link": "link", "do_writev": "writev",
            "alloc_pages_mpol": "page allocation", "evict": "freeing a removed file"}


def profile(program, template, root, name):
    """The share of the server's samples (perf, cpu-clock, with call graphs) in each of PROFILED,
    by thread, while four clients pipeline messages for 5 s into a copy of `template`."""
    data = root / f"profile-{name}"
    data.mkdir()
    shutil.copy(template / "workspace.json", data / "workspace.json")
    out = root / f"profile-{name}.data"
    with program_server(program, data) as s:
        # A first rewrite starts every thread the rewrites use, so that perf finds them all.
        asyncio.run(serial(s, 2))
        perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-g", "-p", str(s.proc.pid), "-o", str(out)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            asyncio.run(pipelined(s, 5))
        finally:
            perf.send_signal(signal.SIGINT)
            perf.wait()
    shutil.rmtree(data)
    report = subprocess.run(["perf", "report", "-i", str(out), "--stdio", "--children", "-g", "none", "--sort", "comm,sym"],
                            capture_output=True, text=True).stdout
    out.unlink(missing_ok=True)
    shares = {}
    for line in report.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0].endswith("%") and fields[-1] in PROFILED:
            key = (fields[2], PROFILED[fields[-1]])
            shares[key] = shares.get(key, 0.0) + float(fields[0].rstrip("%"))
    return shares


def main():
    quick = "--quick" in sys.argv
    only = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--only=")), None)
    targets = [a.split("=", 1) for a in sys.argv[1:] if "=" in a and not a.startswith("--")]
    if not targets:
        sys.exit(__doc__)
    places = {"disk": pathlib.Path(tempfile.mkdtemp(prefix="qm-workspace-rewrite-")),
              "tmpfs": pathlib.Path(tempfile.mkdtemp(prefix="qm-workspace-rewrite-", dir="/dev/shm"))}
    sizes = [2] if quick else [2, 16]
    rounds = 1 if quick else 3
    first = targets[0][0]

    try:
        for place, root in places.items():
            for megabytes in sizes:
                row = f"{megabytes} MB, {place}"
                if only and only not in row:
                    continue
                template = root / f"seed-{megabytes}"
                with program_server(targets[0][1], template) as s:
                    asyncio.run(seed(s, megabytes))
                size = (template / "workspace.json").stat().st_size
                figures = {name: {"serial": [], "pipelined": []} for name, _ in targets}
                for r in range(rounds):
                    order = targets[r % len(targets):] + targets[:r % len(targets)]
                    for name, program in order:
                        data = root / f"run-{megabytes}-{r}-{name}"
                        data.mkdir()
                        shutil.copy(template / "workspace.json", data / "workspace.json")
                        with program_server(program, data) as s:
                            figures[name]["serial"] += asyncio.run(serial(s, 40))
                            figures[name]["pipelined"].append(asyncio.run(pipelined(s, 3)))
                        shutil.rmtree(data)
                if "--profile" in sys.argv and megabytes == sizes[-1]:
                    for name, program in targets:
                        shares = profile(program, template, root, name)
                        print(f"  profile {name:>8}, {megabytes} MB on {place}, pipelined: "
                              + ", ".join(f"{what} {share:.2f}% ({thread})"
                                          for (thread, what), share in sorted(shares.items())), flush=True)
                shutil.rmtree(template)
                print(f"workspace {size / 1e6:.1f} MB on {place}, {rounds} rounds:")
                for name, _ in targets:
                    t = sorted(figures[name]["serial"])
                    p50, p90 = statistics.median(t), t[int(len(t) * 0.9) - 1]
                    rate = statistics.median(figures[name]["pipelined"])
                    line = (f"  {name:>8}: serial rewrite p50 {p50:7.2f} ms, p90 {p90:7.2f} ms;"
                            f" pipelined {rate:8.1f} acks/s (rounds: "
                            + ", ".join(f"{x:.0f}" for x in figures[name]["pipelined"]) + ")")
                    if name != first:
                        f = figures[first]
                        line += (f"  ({first}/{name}: p50 {statistics.median(f['serial']) / p50:.2f}x,"
                                 f" acks/s {statistics.median(f['pipelined']) / rate:.2f}x)")
                    print(line, flush=True)
        row = "200 members at 20/s, disk"
        if not only or only in row:
            figures = {name: [] for name, _ in targets}
            for r in range(rounds):
                order = targets[r % len(targets):] + targets[:r % len(targets)]
                for name, program in order:
                    data = places["disk"] / f"paced-{r}-{name}"
                    data.mkdir()
                    with program_server(program, data) as s:
                        figures[name].append(sorted(asyncio.run(paced(s, seconds=5 if quick else 10))))
                    shutil.rmtree(data)
            print(f"{row}, {rounds} rounds (ack time, ms):")
            for name, _ in targets:
                each = [statistics.median(t) for t in figures[name]]
                every = sorted(x for t in figures[name] for x in t)
                line = (f"  {name:>8}: p50 {statistics.median(every):6.2f}, p99 {every[int(len(every) * 0.99) - 1]:7.2f}"
                        f" ({len(every)} answers; p50 of each round " + ", ".join(f"{x:.2f}" for x in each) + ")")
                if name != first:
                    mine = sorted(x for t in figures[first] for x in t)
                    line += f"  ({first}/{name}: p50 {statistics.median(mine) / statistics.median(every):.2f}x)"
                print(line, flush=True)
    finally:
        for root in places.values():
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
