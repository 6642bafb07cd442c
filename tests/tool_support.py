"""Helpers for the tool server and relay end-to-end tests: the test-only tool harness, a scripted
fake tool server in Python, the relay run as an outside agent runs it, and raw socket clients."""

import json
import os
import pathlib
import socket
import subprocess
import threading
import time

BUILD = pathlib.Path(os.environ.get("QM_BUILD_DIR", pathlib.Path(__file__).resolve().parent.parent / "build" / "test"))
CLIENT = BUILD / "client"
HARNESS = BUILD / "support" / "tool_harness"

# flag, address variable, token variable, reply limit
RELAY_FLAGS = [
    ("--browser-tools", "QUILLMARSH_BROWSER_ADDRESS", "QUILLMARSH_BROWSER_TOKEN", 131072),
    ("--desktop-app-tools", "QUILLMARSH_DESKTOP_ADDRESS", "QUILLMARSH_DESKTOP_TOKEN", 5242880),
    ("--screenshot-tools", "QUILLMARSH_SCREENSHOT_ADDRESS", "QUILLMARSH_SCREENSHOT_TOKEN", 5242880),
    ("--plugin-tools", "QUILLMARSH_PLUGIN_ADDRESS", "QUILLMARSH_PLUGIN_TOKEN", 2097152),
    ("--team-tools", "QUILLMARSH_TEAM_ADDRESS", "QUILLMARSH_TEAM_TOKEN", 2097152),
]


def flag_row(flag):
    return next(row for row in RELAY_FLAGS if row[0] == flag)


def line(value):
    """A request as the relay writes it: compact, keys sorted, one line feed."""
    return (json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False) + "\n").encode()


def padded_request(size, request_id=1):
    """A ping request line of exactly `size` bytes, line feed included, already in the relay's
    own form (so the server receives the same bytes)."""
    bare = len(line({"id": request_id, "method": "ping", "pad": ""}))
    data = line({"id": request_id, "method": "ping", "pad": "x" * (size - bare)})
    assert len(data) == size
    return data


class Harness:
    """`tool_harness serve echo`: its address and token, and its process for memory readings."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen([str(HARNESS), "serve", "echo", *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pairs = [self.proc.stdout.readline().decode() for _ in range(2)]
        assert pairs[0].startswith("QUILLMARSH_PLUGIN_ADDRESS=127.0.0.1:"), pairs
        assert pairs[1].startswith("QUILLMARSH_PLUGIN_TOKEN=tools-"), pairs
        self.address = pairs[0].strip().split("=", 1)[1]
        self.token = pairs[1].strip().split("=", 1)[1]
        self.port = int(self.address.rsplit(":", 1)[1])

    def env(self, flag="--plugin-tools"):
        _, address_variable, token_variable, _ = flag_row(flag)
        return {address_variable: self.address, token_variable: self.token}

    def rss_kib(self):
        for entry in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if entry.startswith("VmRSS:"):
                return int(entry.split()[1])
        raise AssertionError("no VmRSS")

    def stop(self):
        """Ends the harness by closing its standard input; gives what it wrote after the pair."""
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        rest = self.proc.stdout.read(), self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rest

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def relay(flag, env, stdin=b"", timeout=60):
    """Runs `client FLAG` with only the given variables (plus PATH); gives the exit status, the
    standard output bytes and the standard error text."""
    full = {b"PATH": os.environb.get(b"PATH", b"/usr/bin:/bin")}
    for key, value in env.items():
        full[key.encode() if isinstance(key, str) else key] = value.encode() if isinstance(value, str) else value
    done = subprocess.run([str(CLIENT), flag], input=stdin, capture_output=True, env=full, timeout=timeout)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


def quoted_error(sentence):
    return 'Error: "' + sentence + '"\n'


class Raw:
    """A raw socket client of a tool server."""

    def __init__(self, port, host="127.0.0.1", timeout=60):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def hello(self, token):
        self.send(line({"token": token}))
        assert self.read_line() == b'{"ready":true}\n'

    def read_line(self):
        """The next line, or the bytes that came before the peer closed (b"" when nothing did)."""
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                rest, self.buffer = self.buffer, b""
                return rest
            self.buffer += chunk
        first, self.buffer = self.buffer.split(b"\n", 1)
        return first + b"\n"

    def ask(self, request):
        self.send(line(request))
        return json.loads(self.read_line())

    def closed_silently(self):
        """True when the server closes without writing anything more."""
        return self.read_line() == b""

    def close(self):
        self.sock.close()


class FakeToolServer:
    """A scripted tool server on a loopback address, serving one connection.

    `ready` is the handshake answer's bytes (None: close after the token line). `answer(line)`
    gives the bytes to write back for each request line received (b"": nothing), None to close
    the connection, or (bytes, "close") to write them and close. Every line received is kept in `received` with its arrival time."""

    def __init__(self, host="127.0.0.1", ready=b'{"ready":true}\n', answer=None, before_ready=0.0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.address = f"[{host}]:{self.port}" if family == socket.AF_INET6 else f"{host}:{self.port}"
        self.token = "tools-" + "0" * 32
        self.ready = ready
        self.answer = answer or (lambda data: None)
        self.before_ready = before_ready
        self.received = []
        self.replied = []
        self.connections = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def env(self, flag="--plugin-tools"):
        _, address_variable, token_variable, _ = flag_row(flag)
        return {address_variable: self.address, token_variable: self.token}

    def _serve(self):
        self.listener.settimeout(0.1)
        conn = None
        deadline = time.monotonic() + 60
        while conn is None and not self.stopping and time.monotonic() < deadline:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
        if conn is None:
            return
        conn.settimeout(None)
        self.connections += 1
        try:
            self._session(conn)
        except OSError:
            pass  # the relay ended the connection (a reset when it left bytes unread)

    def _session(self, conn):
        with conn:
            reader = conn.makefile("rb")
            token_line = reader.readline()
            self.received.append((time.monotonic(), token_line))
            if self.before_ready:
                time.sleep(self.before_ready)
            if self.ready is None:
                return
            conn.sendall(self.ready)
            while True:
                data = reader.readline()
                if not data:
                    return
                self.received.append((time.monotonic(), data))
                reply = self.answer(data)
                if reply is None:
                    return
                close_after = isinstance(reply, tuple)
                if close_after:
                    reply = reply[0]
                if reply:
                    conn.sendall(reply)
                    self.replied.append(time.monotonic())
                if close_after:
                    return

    def lines(self):
        return [data for _, data in self.received[1:]]

    def close(self):
        self.stopping = True
        self.thread.join(timeout=10)
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
