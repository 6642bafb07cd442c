#!/usr/bin/env python3
"""Side-by-side load run of chat servers and the plain websocket relay, with one load client.

Usage: bench/relay_compare.py RELAY_DIR NAME=SERVER_PROGRAM... [--quick] [--only=TEXT]
RELAY_DIR is a copy of the fan-out peer with `npm ci` done (it holds relay.js and load.js).
TMPDIR=dir picks the folder of the on-disk runs (default /tmp); no other variables.
Every scenario runs against every target in turn, in one run, on fresh data directories, on disk
(the temporary folder) and on tmpfs (/dev/shm); the figures of each server are also printed as
ratios of the relay's. Loopback only; every process started here is ended by its own id.

Figures from one run on the shared 15-core machine (2,000 messages of 200 B per saturated
scenario; "before" is the server before group commit, "after" with it; ratio = deliveries/s
against the relay's in the same run):
  saturation 20 clients, 4 senders, empty:          before 0.10x, after 0.79x
  saturation 20 clients, 16 senders, empty:         before 0.10x, after 1.24x
  saturation 20 clients, 4 senders, 5,000 history:  before 0.04x, after 0.57x
  saturation 20 clients, 16 senders, 5,000 history: before 0.06x, after 1.32x (tmpfs 0.07x, 1.12x)
  paced 500/s, 20 clients, 5,000 history, on disk:  before p99 2,846 ms and behind the offered
                                                    rate; after all delivered at the rate, p99 11 ms
  paced 20/s, 200 clients: p99 before 2.3x the relay's, after 2.2x
  bytes written per message, 16 senders, 5,000 history (workspace 2.0 MB): before 2.03 MB,
                                                    after 56 KB
Later, with gathered writes, the older backup's file written over and chat messages handled on
the connection's strand (measured with a one-hop writer wake-up since taken back, as its handler
outlived a stopped runtime; "before" now the server with group commit alone, same run): saturation 4 senders 0.56x -> 0.94x (empty), 0.52x -> 0.90x (5,000
history); 16 senders 0.95x -> 0.99x, 1.15x -> 1.10x, tmpfs 0.84x -> 0.97x; 200 clients at 20/s:
p99 12.1x -> 1.7x the relay's (tmpfs, by hand: 16-20 ms -> 13-14 ms against 7 ms); paced 500/s on
disk: p99 between 54 and 210 ms for both, bound by the shared disk's sync times that day.
Then the workspace writer queued a batch's frames and handed their wake-ups to one runtime thread
(deferred, so the runtime's threads pass them on), where it had woken each of 200 recipients'
threads in turn: 4.05 ms of fan-out per message on the writer's thread became 0.20 ms (the
rewrite with its two syncs 1.7 ms on disk, 0.34 ms on tmpfs). 200 clients at 20/s, three runs
each, p99 as ratios to the relay in the same run: before 2.1x, 2.6x, 2.8x (12.0-18.9 ms); after
1.6x, 1.5x, 1.7x (8.8-11.4 ms). Paced 500/s, 5,000 history: p99 13.2-17.2 ms -> 7.5-12.0 ms,
with smaller batches (1.2-1.7 MB written per message instead of 0.8-1.1 MB); saturation with 16
senders at 5,000 history unchanged (1.28x -> 1.39x of the relay's deliveries/s, 34 KB/message).
"""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("target did not accept connections")


def start(target, relay_dir, data_dir):
    port = free_port()
    if target == "relay":
        proc = subprocess.Popen(["node", str(relay_dir / "relay.js"), str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"ws://127.0.0.1:{port}/"
    else:
        proc = subprocess.Popen([target, "--bind", f"127.0.0.1:{port}", "--data-dir", str(data_dir)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"ws://127.0.0.1:{port}/ws"
    wait_port(port)
    return proc, url


def stop(proc):
    proc.kill()
    proc.wait()


def load(relay_dir, url, clients, senders, messages, rate):
    out = subprocess.run(["node", str(relay_dir / "load.js"), url, str(clients), str(senders), str(messages),
                          str(rate), "200"], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        return {"error": out.stderr.strip()}
    return json.loads(out.stdout.strip().splitlines()[-1])


def history_workspace(relay_dir, server, folder):
    """A workspace with 5,000 messages of 200 B in "general", grown from one real frame."""
    data = folder / "seed"
    proc, url = start(server, relay_dir, data)
    try:
        load(relay_dir, url, 1, 1, 1, 100)
    finally:
        stop(proc)
    store = json.loads((data / "workspace.json").read_text())
    frame = next(m for m in store["history"]["general"] if m["type"] == "Message")
    history = []
    for i in range(5000):
        copy = dict(frame)
        copy["message_id"] = f"{frame['message_id']}-seed-{i}"
        history.append(copy)
    store["history"]["general"] = history
    text = json.dumps(store, separators=(",", ":"))
    shutil.rmtree(data)
    return text


def main():
    relay_dir = pathlib.Path(sys.argv[1]).resolve()
    quick = "--quick" in sys.argv
    targets = [("relay", "relay")] + [tuple(a.split("=", 1)) for a in sys.argv[2:] if "=" in a and not a.startswith("--")]
    n = 1000 if quick else 2000
    scenarios = [
        # name, history, on tmpfs, clients, senders, messages, rate
        ("saturation 20c 4s", False, False, 20, 4, n, 1_000_000),
        ("saturation 20c 16s", False, False, 20, 16, n, 1_000_000),
        ("saturation 20c 4s, 5000 history", True, False, 20, 4, n, 1_000_000),
        ("saturation 20c 16s, 5000 history", True, False, 20, 16, n, 1_000_000),
        ("saturation 20c 16s, 5000 history, tmpfs", True, True, 20, 16, n, 1_000_000),
        ("paced 20c 5s 500/s, 5000 history", True, False, 20, 5, n, 500),
        ("paced 200c 10s 20/s", False, False, 200, 10, 200, 20),
    ]
    only = next((a.split("=", 1)[1] for a in sys.argv[2:] if a.startswith("--only=")), None)
    if only:
        scenarios = [s for s in scenarios if only in s[0]]
    disk = pathlib.Path(tempfile.mkdtemp(prefix="qm-relay-compare-"))
    shm = pathlib.Path(tempfile.mkdtemp(prefix="qm-relay-compare-", dir="/dev/shm"))
    try:
        seed = history_workspace(relay_dir, next(p for name, p in targets if p != "relay"), disk)
        results = {}
        for name, history, tmpfs, clients, senders, messages, rate in scenarios:
            for label, program in targets:
                data = (shm if tmpfs else disk) / f"{label}-{len(results)}"
                data.mkdir()
                if history and program != "relay":
                    (data / "workspace.json").write_text(seed)
                    os.chmod(data / "workspace.json", 0o600)
                written_before = None
                proc, url = start(program, relay_dir, data)
                try:
                    if program != "relay":
                        written_before = int(next(l for l in open(f"/proc/{proc.pid}/io") if l.startswith("write_bytes")).split()[1])
                    figures = load(relay_dir, url, clients, senders, messages, rate)
                    if written_before is not None:
                        after = int(next(l for l in open(f"/proc/{proc.pid}/io") if l.startswith("write_bytes")).split()[1])
                        figures["written_per_message"] = round(after / max(1, messages))
                        if history:
                            figures["workspace_bytes"] = len(seed)
                finally:
                    stop(proc)
                results[(name, label)] = figures
                print(f"{name:45} {label:8} {json.dumps(figures)}", flush=True)
        print()
        print("ratios to the relay (deliveries/s: higher is better; p99: lower is better)")
        for name, *_ in scenarios:
            relay = results[(name, "relay")]
            for label, program in targets[1:]:
                mine = results[(name, label)]
                if "error" in mine or "error" in relay:
                    print(f"{name:45} {label:8} error")
                    continue
                print(f"{name:45} {label:8} deliveries {mine['deliveries_per_s'] / max(1, relay['deliveries_per_s']):.2f}x"
                      f"  p99 {mine['p99_ms']:.1f} ms vs {relay['p99_ms']:.1f} ms"
                      f" ({mine['p99_ms'] / max(0.01, relay['p99_ms']):.1f}x)"
                      f"  delivered {mine['delivered']}/{mine['expected']}"
                      + (f"  written/message {mine.get('written_per_message')} B" if 'written_per_message' in mine else ""))
    finally:
        shutil.rmtree(disk, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
