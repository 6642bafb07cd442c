#!/usr/bin/env python3
"""The cost of one workspace rewrite, side by side for several built `server` programs in one run.

Usage: bench/workspace_rewrite.py NAME=SERVER_PROGRAM... [--quick]
The first program is the one measured; the others' figures are printed as its ratios to them.

For each workspace size (2 MB and 16 MB of history, seeded once and copied into a fresh data
directory for every measurement, on disk in the temporary folder), each program in turn, three
rounds with the order of the programs turned each round:
  serial:    one client sends 40 Request-wrapped messages one after the other; each waits for its
             answer, so each is one whole rewrite (write, two syncs, renames): the median and p90
             time from sending to the answer;
  pipelined: four clients keep 8 messages each in flight for 3 s: acknowledged messages a second
             (rewrites then carry several messages each).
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
"""

import asyncio
import pathlib
import shutil
import statistics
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


def main():
    quick = "--quick" in sys.argv
    targets = [a.split("=", 1) for a in sys.argv[1:] if "=" in a]
    if not targets:
        sys.exit(__doc__)
    root = pathlib.Path(tempfile.mkdtemp(prefix="qm-workspace-rewrite-"))
    sizes = [2] if quick else [2, 16]
    rounds = 1 if quick else 3
    try:
        for megabytes in sizes:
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
            print(f"workspace {size / 1e6:.1f} MB, {rounds} rounds:")
            first = targets[0][0]
            for name, _ in targets:
                t = sorted(figures[name]["serial"])
                p50, p90 = statistics.median(t), t[int(len(t) * 0.9) - 1]
                rate = statistics.median(figures[name]["pipelined"])
                line = f"  {name:>8}: serial rewrite p50 {p50:7.2f} ms, p90 {p90:7.2f} ms; pipelined {rate:8.1f} acks/s"
                if name != first:
                    f = figures[first]
                    line += (f"  ({first}/{name}: p50 {statistics.median(f['serial']) / p50:.2f}x,"
                             f" acks/s {statistics.median(f['pipelined']) / rate:.2f}x)")
                print(line, flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
