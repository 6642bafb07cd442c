"""Every line given to the client reaches the channel, or the client says that it did not.

A console client is fed the way people and scripts feed it (a pipe filled before the session is
ready, a file, a long script, a large paste), against the real server, healthy or stopped with
SIGSTOP and resumed once the client has gone. Once the server has logged the client's leaving,
the lines stored in the channel and the lines the client counted make up every line given: a
server that takes everything stores everything and nothing is counted; otherwise no line counted
as not sent is stored, and every line not counted is. A line counted as sent but not confirmed
reached the server, which may still store it after the client has gone (the client cannot know).
A desktop application's requests each end in a Delivery, or in the number of lines the client
says it never handled.
"""

import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from server_harness import Server

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
CLIENT = os.path.join(BUILD, "client")

# Only catches a hang: every wait below is for a state (an answer, an exit, a log line).
HANG = 240
NAME = "Ada"


class RunningClient:
    """A client whose standard output and error are read as they come: whether it said Ready,
    its short events (with --events) and every line of standard error."""

    def __init__(self, url, *args, stdin=subprocess.PIPE):
        self.events_mode = "--events" in args
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.proc = subprocess.Popen([CLIENT, "--human", "--name", NAME, "--url", url, *args], stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.ready = threading.Event()
        self.events, self.err = [], []
        self.readers = [threading.Thread(target=self._read_out, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_out(self):
        for line in self.proc.stdout:
            if line == b"Ready\n" or (b'"state":"Ready"' in line and b'"type":"State"' in line):
                self.ready.set()
            # Echoes of long lines are passed over; answers and errors are short.
            if self.events_mode and len(line) < 1000:
                event = json.loads(line)
                if event["type"] in ("Delivery", "Error"):
                    self.events.append(event)

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line.decode())

    def wait_ready(self):
        assert self.ready.wait(HANG), f"the client never became ready: {self.err}"

    def feed(self, data, close=True):
        """Writes `data` on a thread of its own (a client that stops reading must not stop the
        test) and closes the input after it when asked."""
        def write():
            try:
                self.proc.stdin.write(data)
                self.proc.stdin.flush()
                if close:
                    self.proc.stdin.close()
            except (BrokenPipeError, ValueError, OSError):
                pass
        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        return writer

    def wait(self):
        """The exit status, once the client has ended of its own accord."""
        try:
            code = self.proc.wait(HANG)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"the client did not end: {self.err[-3:]}")
        for reader in self.readers:
            reader.join(HANG)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def counted(err):
    """(not sent, sent but not confirmed) as the console client reported them on standard error."""
    lines = [line for line in err if "typed line" in line]
    assert len(lines) <= 1, lines
    if not lines:
        return 0, 0
    line = lines[0].rstrip("\n")
    both = re.fullmatch(r"Error: (\d+) typed lines were not sent or not confirmed: (\d+) (?:was|were) not sent "
                        r"and (\d+) got no answer before the session ended\.", line)
    if both:
        total, not_sent, unconfirmed = map(int, both.groups())
        assert total == not_sent + unconfirmed, line
        return not_sent, unconfirmed
    one = re.fullmatch(r"Error: (\d+) typed lines? (?:was|were) (not sent|sent but not confirmed): .*", line)
    assert one, line
    number = int(one[1])
    return (number, 0) if one[2] == "not sent" else (0, number)


def log_path(server):
    return server.data_dir / "logs" / "general.log"


def wait_for_leaving(server):
    """Waits until the server has logged the client's leaving: what it stores of the client's
    lines is all in the log by then."""
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline:
        if log_path(server).exists() and f"] * {NAME} left\n" in log_path(server).read_text():
            return
        time.sleep(0.05)
    raise AssertionError("the server never logged the client's leaving")


def stored(server):
    """The client's chat lines in the channel's log, in order."""
    prefix = re.compile(r"^\[[^\]]*\] " + NAME + ": (.*)$")
    return [m[1] for m in map(prefix.match, log_path(server).read_text().splitlines()) if m]


def numbered(count, size):
    """`count` distinct chat lines of `size` bytes each (at least 12), in order."""
    return [f"{i:06d} " + "x" * (size - 7) for i in range(count)]


def encode(lines):
    return "".join(line + "\n" for line in lines).encode()


def stop(server):
    os.kill(server.proc.pid, signal.SIGSTOP)


def resume(server):
    os.kill(server.proc.pid, signal.SIGCONT)


# --- console rows: each gives lines, says which of them are chat lines, and whether the server
# --- was stopped meanwhile.

def piped_before_ready(server):
    # As `printf 'hello\n/tasks\n' | client ...`: the input has ended before the session is up.
    client = RunningClient(server.ws_url())
    client.feed(b"hello\n/tasks\n")
    return client, ["hello"], client.wait()


def file_of_lines(server, tmp_path):
    # As `client ... < file`: every line is there before the session is ready.
    lines = numbered(1000, 40)
    path = tmp_path / "lines.txt"
    path.write_bytes(encode(lines))
    with open(path, "rb") as source:
        client = RunningClient(server.ws_url(), stdin=source)
        return client, lines, client.wait()


def script_after_ready(server):
    # As `(sleep 2; cat lines-32768.txt) | client ...`: the server takes the script as fast as
    # it can, well past two seconds after the end of input. (The benchmark sends 65,536 lines to
    # a release build; this many take even a release server more than two seconds.)
    lines = [f"line {i:05d}" for i in range(32768)]
    client = RunningClient(server.ws_url())
    client.wait_ready()
    client.feed(encode(lines))
    return client, lines, client.wait()


def paste_into_a_stopped_server(server):
    # The server stops taking anything; the client ends two seconds later, the server resumes
    # after that and reads what reached it.
    lines = numbered(3000, 3000)
    client = RunningClient(server.ws_url())
    client.wait_ready()
    stop(server)
    try:
        client.feed(encode(lines))
        code = client.wait()
    finally:
        resume(server)
    return client, lines, code


def large_paste_into_a_live_server(server):
    # A server that queues at most 20 MiB for its clients: a client that writes without reading
    # its echoes and answers passes that soon and is cut off.
    lines = numbered(15000, 3000)
    client = RunningClient(server.ws_url())
    client.wait_ready()
    client.feed(encode(lines))
    return client, lines, client.wait()


CONSOLE_ROWS = {
    "piped before ready": (piped_before_ready, False, {}),
    "a 1,000-line file": (file_of_lines, False, {}),
    "a 32,768-line script after ready": (script_after_ready, False, {}),
    "3,000 lines of 3 KB into a stopped server": (paste_into_a_stopped_server, True, {}),
    "45 MB of 3 KB lines into a live server": (large_paste_into_a_live_server, False,
                                                {"TARNWELL_MAX_QUEUED_BYTES": "20971520"}),
}


@pytest.mark.parametrize("row", CONSOLE_ROWS)
def test_every_console_line_is_stored_or_counted(row, tmp_path, monkeypatch):
    drive, stopped, settings = CONSOLE_ROWS[row]
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    with Server(tmp_path / "data") as server:
        client = None
        try:
            arguments = (server, tmp_path) if drive is file_of_lines else (server,)
            client, chat, code = drive(*arguments)
            wait_for_leaving(server)
            said = stored(server)
            not_sent, unconfirmed = counted(client.err)
            assert code == 0, client.err[-3:]
            # What reached the server is the first lines, whole and in order; the rest is counted.
            assert said == chat[:len(said)], (len(said), said[:3])
            assert len(chat) - not_sent - unconfirmed <= len(said) <= len(chat) - not_sent, \
                (len(said), not_sent, unconfirmed)
            if not stopped:
                # A server that takes everything gets everything, and every line is answered.
                assert (not_sent, unconfirmed) == (0, 0), client.err[-3:]
            else:
                assert not_sent > 0, "the server was stopped before it could take every line"
            assert not [line for line in client.err if "typed line" not in line], client.err[-3:]
        finally:
            if client:
                client.kill()


# --- a desktop application's rows: every request id ends in a Delivery, or is among the lines
# --- the client says it never handled.

def requests(count, size):
    return [{"request_id": f"r{i}", "text": text} for i, text in enumerate(numbered(count, size))]


def records(items):
    return "".join(json.dumps(item) + "\n" for item in items).encode()


EVENT_ROWS = {
    # The "/quit" comes behind requests a stopped server never takes; the input stays open.
    "/quit behind requests a stopped server does not take": True,
    # The input ends behind them.
    "end of input behind requests a stopped server does not take": False,
}


@pytest.mark.parametrize("row", EVENT_ROWS)
def test_every_host_request_ends_in_a_delivery_or_the_count(row, tmp_path):
    quit_record = EVENT_ROWS[row]
    sent = requests(3000, 3000)
    with Server(tmp_path / "data") as server:
        client = RunningClient(server.ws_url(), "--events")
        try:
            client.wait_ready()
            stop(server)
            try:
                payload = records(sent)
                if quit_record:
                    payload += records([{"request_id": "q", "text": "/quit"}])
                client.feed(payload, close=not quit_record)
                code = client.wait()
            finally:
                resume(server)
            wait_for_leaving(server)
            assert code == 0, client.err[-3:]

            deliveries = [e for e in client.events if e["type"] == "Delivery"]
            ids = [e["request_id"] for e in deliveries]
            assert len(ids) == len(set(ids)), "a request got two Deliveries"
            unhandled = [int(m[1]) for e in client.events if e["type"] == "Error"
                         for m in [re.fullmatch(r"(\d+) input lines? (?:was|were) not handled: the session ended "
                                                r"first\.", e["message"])] if m]
            assert len(unhandled) <= 1
            # The Deliveries are those of the first requests; the lines behind them are counted.
            assert set(ids) == {r["request_id"] for r in sent[:len(ids)]}
            assert len(ids) + sum(unhandled) == len(sent), (len(ids), unhandled)
            said = stored(server)
            answered = {e["request_id"] for e in deliveries if e["error"] is None}
            unconfirmed = [e for e in deliveries if e["error"] == "Not confirmed: the session ended before the "
                                                                  "server answered it."]
            not_sent = [e for e in deliveries if e["error"] == "Not sent: the session ended before the server "
                                                              "took it."]
            assert len(answered) + len(unconfirmed) + len(not_sent) == len(deliveries), deliveries[-3:]
            # What the server stored: every request answered, maybe some unconfirmed, none of the
            # others.
            assert said == [r["text"] for r in sent[:len(said)]]
            assert len(answered) <= len(said) <= len(answered) + len(unconfirmed), \
                (len(said), len(answered), len(unconfirmed))
            assert not_sent, "the server was stopped before it could take every request"
        finally:
            client.kill()
