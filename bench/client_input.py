#!/usr/bin/env python3
"""How the console client takes what it is given and how it ends, side by side for several built
clients in one run.

Usage: bench/client_input.py NAME=BUILD_DIR... [--runs N] [--rows ROW,...]
Each BUILD_DIR is a release build folder with its `client`; the first one's `server` serves
every client, so that the figures compare the clients alone. Each row runs N times (default 3)
for each client, the clients taking turns. Rows:
  script:  65,536 short lines piped into a live server after the client is ready, then the end
           of input: lines stored, exit status, seconds from the end of input to the exit and
           from the first line to the exit, peak memory;
  paste:   the same with 66,666 lines of 3 KB (200 MB);
  stuck:   a peer that plays the join and then reads nothing, 3,000 lines of 3 KB pasted:
           seconds from Ctrl-C, from the end of input and from "/quit" to the exit (counted
           from when the client took the whole paste and its ending, or stopped taking it);
           a client still running after 30 s is ended and shown as "hangs";
  closing: the real server, one line typed: seconds from "/quit" to the exit (the server
           answers the close frame at once);
  stopped: 200 MB of 3 KB lines into a server stopped with SIGSTOP; once the client takes no
           more input (nothing read for 2 s), Ctrl-C: peak memory, seconds to the exit;
  line:    one line of 64 MB given to a --events client: seconds from its first byte to the
           client's answer (the line is not a record, so the answer is an Error event).
Peak memory is the client's maximum resident set (from its rusage). Every process started
here is ended by its own id.

Figures from one run on the shared 15-core machine under the other engineers' load (load
average 70-75), release builds, medians of 3 runs with their range; "new" the client that holds
early lines, waits while the server takes data and writes no faster than its answers, "base"
77d29fc, "head" 4fee01a, all against the new build's server:
  script:  new stores 65,536 of 65,536 every run, 10.9 s in all [9.8-14.2], 8.5 s after the end
           of input; base 65,536, 10.4 s [10.2-10.7], 1.2 s after the end of input (it reads no
           line ahead, so its input ends with the work nearly done); head 22,836-61,013, ends
           2.1-2.3 s after the end of input. Peak memory 16.7 / 12.9 / 16.5 MiB.
  paste:   new 66,666 stored, status 0, 22.7 s [22.5-25.8], peak 20.8 MiB; base reset by the
           server (status 1) with 42,191-47,832 stored; head reset with 33,565-34,461 stored.
  stuck:   new 2.02 s after Ctrl-C, 2.02-2.12 s after the end of input, 2.02-2.22 s after
           "/quit"; base still running after 30 s in all three; head 2.02 s.
  closing: 0.06 / 0.07 / 0.07 s.
  stopped: peak memory new 20.1 MiB (it read 9.4 MB ahead), base 12.5 MiB (3.1 MB; Ctrl-C does
           not end it), head 78.0 MiB (70 MB); Ctrl-C ends new in 2.02 s, head in 2.07 s.
  line:    new 0.45 s [0.43-0.53]; base 21.1 s [18.9-29.4]; head 26.2 s [20.2-28.5].
"""

import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import server_harness  # noqa: E402
from server_harness import Server  # noqa: E402
from test_client_shutdown import RawPeer, welcome  # noqa: E402

NAME = "Ada"
GIVE_UP = 30.0  # a client still running this long after it was asked to end is stopped
PASTE_LINES, PASTE_BYTES = 66666, 3000


class Client:
    """A console client; its standard output is read (and mostly dropped) as it comes."""

    def __init__(self, program, url, *args):
        self.proc = subprocess.Popen([program, "--human", "--name", NAME, "--url", url, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.ready = threading.Event()
        self.marks = []  # (time, short line) of what it wrote
        self.err = []
        self.peak_kib = 0
        threading.Thread(target=self._out, daemon=True).start()
        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True).start()
        threading.Thread(target=self._watch_memory, daemon=True).start()

    def _watch_memory(self):
        # The high-water mark of the program's own memory (a child's rusage would count what it
        # shared with this process before it started the program).
        while self.proc.returncode is None:
            try:
                with open(f"/proc/{self.proc.pid}/status") as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            self.peak_kib = max(self.peak_kib, int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.02)

    def _out(self):
        for line in self.proc.stdout:
            if line == b"Ready\n" or (b'"state":"Ready"' in line):
                self.ready.set()
            if len(line) < 500:
                self.marks.append((time.monotonic(), line))

    def wait_ready(self):
        if not self.ready.wait(60):
            raise RuntimeError(f"client never ready: {self.err}")

    def exit_within(self, limit):
        """(exit status or None when it had to be ended, the moment it ended)."""
        try:
            code = self.proc.wait(limit)
            return code, time.monotonic()
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None, time.monotonic()

    def peak_mib(self):
        return self.peak_kib / 1024


def numbered(count, size):
    return [f"{i:06d} " + "x" * (size - 7) for i in range(count)]


def stored(server):
    log = server.data_dir / "logs" / "general.log"
    if not log.exists():
        return 0
    needle = f"] {NAME}: ".encode()
    with open(log, "rb") as f:
        return sum(1 for line in f if needle in line)


def left(server):
    log = server.data_dir / "logs" / "general.log"
    return log.exists() and f"] * {NAME} left\n".encode() in log.read_bytes()


def wait_left(server, limit=120):
    deadline = time.monotonic() + limit
    while not left(server) and time.monotonic() < deadline:
        time.sleep(0.05)


def give_and_end(client, data):
    """Writes `data` and closes the input; returns the moment the input was closed (None when
    the client stopped taking it and the write was abandoned)."""
    try:
        client.proc.stdin.write(data)
        client.proc.stdin.close()
        return time.monotonic()
    except (BrokenPipeError, OSError):
        return None


def give_and_wait(program, server_program, root, data, limit):
    """Gives `data` to a ready client of a live server, then the end of input; the figures of
    its end."""
    server_harness.SERVER = pathlib.Path(server_program)
    with Server(root / "data") as server:
        client = Client(program, server.ws_url())
        client.wait_ready()
        started = time.monotonic()
        ended = give_and_end(client, data)
        code, exited = client.exit_within(limit)
        wait_left(server)
        # A client that ended before it took the whole input never saw its end.
        after = "ended first" if ended is None else exited - ended if code is not None else None
        return {"stored": stored(server), "status": code, "after end of input": after,
                "in all": exited - started if code is not None else None, "peak MiB": client.peak_mib()}


def row_script(program, server_program, root):
    return give_and_wait(program, server_program, root,
                         "".join(f"line {i:05d}\n" for i in range(65536)).encode(), 600)


def row_paste(program, server_program, root):
    return give_and_wait(program, server_program, root,
                         "".join(line + "\n" for line in numbered(PASTE_LINES, PASTE_BYTES)).encode(), 900)


def row_stuck(program, server_program, root):
    paste = "".join(line + "\n" for line in numbered(3000, PASTE_BYTES)).encode()
    figures = {}
    for way in ("interrupt", "end of input", "quit"):
        peer = RawPeer()
        client = Client(program, peer.url)
        try:
            peer.accept()
            welcome(peer)
            client.wait_ready()
            # The paste and its ending, on a thread: a client that stops reading holds it up.
            ending = {"interrupt": b"", "end of input": None, "quit": b"/quit\n"}[way]
            given = threading.Event()

            def give():
                try:
                    client.proc.stdin.write(paste + (ending or b""))
                    client.proc.stdin.flush()
                    given.set()
                    if ending is None:
                        client.proc.stdin.close()
                except (BrokenPipeError, OSError, ValueError):
                    pass
            threading.Thread(target=give, daemon=True).start()
            # Asked when the whole paste was taken, or once the client stopped taking it.
            given.wait(10)
            asked = time.monotonic()
            if way == "interrupt":
                client.proc.send_signal(signal.SIGINT)
            code, exited = client.exit_within(GIVE_UP)
            figures[way] = exited - asked if code is not None else None
        finally:
            if client.proc.returncode is None:
                client.proc.kill()
                client.proc.wait()
            peer.close()
    return figures


def row_closing(program, server_program, root):
    server_harness.SERVER = pathlib.Path(server_program)
    with Server(root / "data") as server:
        client = Client(program, server.ws_url())
        client.wait_ready()
        client.proc.stdin.write(b"first words\n")
        client.proc.stdin.flush()
        deadline = time.monotonic() + 60
        while not any(b"Ada: first words" in line for _, line in client.marks) and time.monotonic() < deadline:
            time.sleep(0.01)
        asked = time.monotonic()
        client.proc.stdin.write(b"/quit\n")
        client.proc.stdin.flush()
        code, exited = client.exit_within(GIVE_UP)
        return {"seconds": exited - asked, "status": code}


def row_stopped(program, server_program, root):
    data = "".join(line + "\n" for line in numbered(PASTE_LINES, PASTE_BYTES)).encode()
    server_harness.SERVER = pathlib.Path(server_program)
    with Server(root / "data") as server:
        client = Client(program, server.ws_url())
        client.wait_ready()
        os.kill(server.proc.pid, signal.SIGSTOP)
        try:
            taken = [0, time.monotonic()]

            def feed():
                view = memoryview(data)
                try:
                    for at in range(0, len(data), 1 << 20):
                        client.proc.stdin.write(view[at:at + (1 << 20)])
                        client.proc.stdin.flush()
                        taken[:] = [at + (1 << 20), time.monotonic()]
                    client.proc.stdin.close()
                except (BrokenPipeError, OSError, ValueError):
                    pass
            threading.Thread(target=feed, daemon=True).start()
            while time.monotonic() - taken[1] < 2.0 and client.proc.poll() is None:
                time.sleep(0.05)
            asked = time.monotonic()
            client.proc.send_signal(signal.SIGINT)
            code, exited = client.exit_within(GIVE_UP)
        finally:
            os.kill(server.proc.pid, signal.SIGCONT)
        return {"peak MiB": client.peak_mib(), "read MB": taken[0] / 1e6,
                "seconds": exited - asked if code is not None else None}


def row_line(program, server_program, root):
    server_harness.SERVER = pathlib.Path(server_program)
    with Server(root / "data") as server:
        client = Client(program, server.ws_url(), "--events")
        client.wait_ready()
        line = b"x" * (64 << 20) + b"\n"
        started = time.monotonic()
        writer = threading.Thread(target=lambda: (client.proc.stdin.write(line), client.proc.stdin.flush()),
                                  daemon=True)
        writer.start()
        deadline = started + 600
        answered = None
        while answered is None and time.monotonic() < deadline and client.proc.poll() is None:
            for moment, out in list(client.marks):
                if b"Invalid input frame" in out:
                    answered = moment
            time.sleep(0.005)
        client.proc.stdin.close() if not writer.is_alive() else None
        client.proc.kill()
        client.proc.wait()
        return {"seconds": answered - started if answered else None}


ROWS = {"script": row_script, "paste": row_paste, "stuck": row_stuck, "closing": row_closing,
        "stopped": row_stopped, "line": row_line}


def show(value):
    if value is None:
        return "hangs"
    if isinstance(value, float):
        return f"{value:.2f}"
    return str(value)


def summary(results):
    """Per figure: the median and the range over the runs."""
    keys = results[0].keys()
    out = []
    for key in keys:
        values = [r[key] for r in results]
        numbers = [v for v in values if isinstance(v, (int, float)) and v is not None]
        if len(numbers) == len(values) and numbers:
            med = statistics.median(numbers)
            out.append(f"{key} {show(float(med)) if isinstance(med, float) else med}"
                       f" [{show(min(numbers))}-{show(max(numbers))}]")
        else:
            out.append(f"{key} " + "/".join(show(v) for v in values))
    return ", ".join(out)


def main():
    targets = [a.split("=", 1) for a in sys.argv[1:] if "=" in a and not a.startswith("--")]
    if not targets:
        sys.exit(__doc__)
    runs = 3
    rows = list(ROWS)
    for i, arg in enumerate(sys.argv):
        if arg == "--runs":
            runs = int(sys.argv[i + 1])
        if arg == "--rows":
            rows = sys.argv[i + 1].split(",")
    server_program = str(pathlib.Path(targets[0][1]) / "server")
    for row in rows:
        results = {name: [] for name, _ in targets}
        for run in range(runs):
            order = targets[run % len(targets):] + targets[:run % len(targets)]
            for name, build in order:
                with tempfile.TemporaryDirectory(prefix="qm-client-input-") as root:
                    results[name].append(ROWS[row](str(pathlib.Path(build) / "client"), server_program,
                                                   pathlib.Path(root)))
        print(f"{row}:", flush=True)
        for name, _ in targets:
            print(f"  {name:>8}: {summary(results[name])}", flush=True)
            for r in results[name]:
                print(f"            {json.dumps(r)}", flush=True)


if __name__ == "__main__":
    main()
